// The send command.
#pragma once

#include <string>
#include <string_view>

#include "common/outcomes.hpp"
#include "common/result.hpp"

namespace kiv {

// True when the perch of `id` has its `ready` marker and its recorded process
// (or, failing that, its recorded parent process) runs; a `ready` marker with
// no recorded process id counts as online.
bool perch_is_online(std::string_view id);

// Delivers `message` (trimmed) from `from` to `target`: directly over TCP when
// the target is registered and reachable, otherwise into its spool.
// Returns the outcome, or an error text when the message could be neither
// handed over nor stored (it was not delivered).
// Throws FatalError when the workspace cannot be resolved.
Result<SendOutcome, std::string> send_result(std::string_view target, std::string_view from,
                                             std::string_view message);

// `text` without leading and trailing Unicode White_Space.
std::string trim_white_space(std::string_view text);

}  // namespace kiv
