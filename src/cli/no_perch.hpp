// What to tell a person who named an agent that has no perch.
#pragma once

#include <string>
#include <string_view>

namespace kiv::cli {

// One line (without its line end) for standard error: the id is empty, or
// cannot be an agent id at all, or names no perch (then the nearest existing
// perch is suggested when one is close). `outcome` follows a colon, e.g.
// "nothing was sent". Reads the kivery directory's listing only.
std::string no_perch_text(std::string_view id, std::string_view outcome);

}  // namespace kiv::cli
