// The list command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/outcomes.hpp"

namespace kiv {

// Lists the perches of the kivery directory, sorted by the bytes of their
// names, split into online and offline. Never fails below the kivery
// directory; throws FatalError when the workspace cannot be resolved. A large
// kivery is looked at on up to four threads (the result is the same).
ListOutcome list_result(bool online_only, bool live_only, bool include_ondrel);

// The ids of all perches (every sub-directory of the kivery directory, links
// to directories included), sorted like list_result; empty when it cannot be
// listed. Reads nothing inside the perches.
std::vector<std::string> perch_ids();

// True when `id` is a plain id whose perch directory exists (a link to a
// directory counts).
bool perch_exists(std::string_view id);

}  // namespace kiv
