// What every hook run shares: the agent it acts on, taken from $KIV and
// checked once, and the guard that turns whatever goes wrong into the one
// line a hook may write to standard error.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "claude/hook_run.hpp"
#include "common/plain_id.hpp"
#include "common/result.hpp"

namespace kiv::claude {

// `text` with every line feed and carriage return turned into a blank.
std::string one_line(std::string text);

// The agent a hook run acts on: nullopt when $KIV is unset (the run then
// does nothing), an error (the run's diagnostic; nothing is done) when it is
// not Unicode text or not a plain id.
Result<std::optional<PlainId>, std::string> hook_agent(const HookEnvironment& env);

namespace detail {
inline std::string& diagnostic_of(std::string& text) { return text; }
template <class Outcome>
std::string& diagnostic_of(Outcome& outcome) {
  return outcome.diagnostic;
}
}  // namespace detail

// Runs `run` (returning a diagnostic text, or an outcome with a `diagnostic`)
// and gives back its result with the diagnostic on one line. An exception
// becomes the outcome "kiv hook: <what>" and nothing else: a hook never
// throws into Claude Code.
template <class Run>
auto guarded_hook(Run&& run) noexcept -> decltype(run()) {
  using Outcome = decltype(run());
  try {
    Outcome outcome = run();
    detail::diagnostic_of(outcome) = one_line(std::move(detail::diagnostic_of(outcome)));
    return outcome;
  } catch (const std::exception& e) {
    try {
      Outcome failed{};
      detail::diagnostic_of(failed) = one_line(std::string("kiv hook: ") + e.what());
      return failed;
    } catch (...) {
    }
  } catch (...) {
  }
  Outcome failed{};
  detail::diagnostic_of(failed) = "kiv hook: unexpected failure";
  return failed;
}

}  // namespace kiv::claude
