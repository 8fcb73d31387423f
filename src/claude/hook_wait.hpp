// `kiv hook wait`: the background waiter that wakes an idle Claude Code
// session when a message arrives.
//
// Claude Code runs it on Stop as an async hook with asyncRewake: it runs in
// the background while the session waits for its user, and when it exits
// with status 2 its standard error is given to the model and an idle session
// starts a new turn with it.
//
// The waiter watches the session's own perch ($KIV) with the change watch
// (inbox_watch.hpp: no polling). When messages are pending it writes the
// same text as the other hooks (the preamble and one JSON line per message,
// within the same budget) through `write_output`, and marks what it showed
// delivered only after the write and its flush succeeded, under the same
// perch lock as the synchronous hooks: no message is shown by both. It then
// reports a wake (the CLI exits 2). Claude Code lets only so many wakes in
// a row through (wake_count.hpp): at that cap, or when the count cannot be
// read, the waiter steps aside without showing or marking anything. It shows only when at least one message
// can be shown whole: a message too long for any hook stays pending for
// `kiv inbox` and never wakes the session by itself (it would wake it again
// after every turn).
//
// It ends silently, without a wake, at once when: the session's process
// ends; the perch is closed (`ready` removed) or not open; another waiter
// has taken over (`.waiter` in the perch names another process: each waiter
// writes its own process id there, atomically, when it starts, so a new
// turn's waiter replaces the last one); the time limit passes; or a
// termination request comes. It does not wait at all when: $KIV is unset or
// not a usable id, the session runs inside the agent's own session (the
// nesting rule of hook_run.hpp), the session's process cannot be told, or
// the session is in print mode (`claude -p`, recognised by its command line:
// session_process.hpp): print mode ends with its turn, never wakes from a
// background hook, and would wait up to 30 s for the waiter before exiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "claude/hook_run.hpp"

namespace kiv::claude {

// The time-out `kiv hook install` gives the waiter's entry, in seconds. No
// upper bound is documented for a hook's time-out and none was measured
// here: an hour, so that a session left idle stays wakeable that long after
// its last turn (each turn starts a new waiter).
inline constexpr int kWaitTimeoutSeconds = 3600;
// The waiter's own limit: it ends by itself, silently, before Claude Code
// would end it.
inline constexpr std::chrono::seconds kWaitLimit{kWaitTimeoutSeconds - 30};

struct WaitEnvironment {
  // $KIV, the input, the session's process and its ancestors, as for the
  // other hooks; write_output writes the wake's text (to standard error).
  HookEnvironment hook;
  // The command line of a process (session_process.hpp); nullopt when it
  // cannot be told (the session is then taken for an interactive one).
  std::function<std::optional<std::vector<std::string>>(std::uint32_t)> process_arguments;
  std::uint32_t own_pid = 0;        // this waiter's process id, written to `.waiter`
  std::chrono::milliseconds limit{};  // the longest wait
};

struct WaitOutcome {
  bool woke = false;       // messages were written: exit 2
  std::string diagnostic;  // one line, no line feed; empty when nothing to say
};

// Runs the waiter. Never throws.
WaitOutcome run_wait(const WaitEnvironment& env) noexcept;

}  // namespace kiv::claude
