// The agent id a command of the agent's side acts on.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "common/plain_id.hpp"

namespace kiv::cli {

// ID when the option was given, else $KIV. When there is none, or it is not
// a plain id, the reason goes to standard error ("kiv <command>: ...") and
// nullopt comes back (a usage error for the caller).
std::optional<PlainId> resolve_agent_id(const CLI::Option* option, const std::string& given,
                                            std::string_view command);

}  // namespace kiv::cli
