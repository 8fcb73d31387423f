// `kiv hook EVENT`: what one of Claude Code's hooks does for the agent named
// by $KIV.
//
//   session-start        opens the perch (pid: the session's process,
//                        session_id from the input) and, when Claude Code
//                        names one in $CLAUDE_ENV_FILE, appends
//                        `export KIV=...` and `export LIVE=...` to the
//                        session's environment file
//   user-prompt-submit,
//   post-tool-use        delivers
//   stop                 delivers unless the input's stop_hook_active is true
//                        (with --wait, a worker's Stop hook: its own run,
//                        hook_worker.hpp)
//   session-end          closes the perch
//   wait                 nothing here: the background waiter has its own
//                        run (hook_wait.hpp)
//
// A session started from within an agent's own session (its shell tool runs
// `claude`, which inherits $KIV) is not that agent: when the perch's
// recorded process is alive and is an ancestor of this session's process,
// every event does nothing and says nothing. A recorded process that started
// after the descriptor was written is not the session recorded there (that
// one ended and its id was reused; say, by the shell the next session starts
// from): it is no reason to stand aside. session-end closes the perch
// only for the session it records, or when the recorded process has ended or
// none is recorded: it never closes the perch of another live session that
// shares the id.
//
// Delivering: when the perch's `.has-messages` marker is absent nothing
// more is done (no database is opened). Otherwise the pending messages are
// read, a bounded share of them (hook_delivery.hpp) is written as the
// event's one JSON object, and those shown are marked delivered only after
// the write and its flush succeeded: a failed write leaves them pending.
//
// A hook never disturbs the session: run_hook does not throw, and every
// failure (no $KIV, an id that is not plain, storage errors, an input that
// names another event) ends with no output and at most one line of
// diagnostic. Without $KIV nothing is done and nothing said: the session is
// not one of kiv's agents.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "claude/hook_event.hpp"

namespace kiv::claude {

struct HookEnvironment {
  std::optional<std::string> kiv;  // $KIV: nullopt when unset
  bool kiv_not_unicode = false;     // $KIV is set but not Unicode text
  std::string input;                // the hook's standard input, whole
  // The session's process; nullopt when it cannot be told. Asked for by
  // session-start and session-end, and by the delivering events only when
  // something is pending.
  std::function<std::optional<std::uint32_t>()> session_pid;
  // The ancestors of a process, nearest first (session_process.hpp); empty
  // when they cannot be told.
  std::function<std::vector<std::uint32_t>(std::uint32_t)> process_ancestors;
  // When a process started (session_process.hpp); nullopt when it cannot be
  // told, and the recorded process is then taken for the recorded session.
  std::function<std::optional<std::chrono::system_clock::time_point>(std::uint32_t)> process_start_time;
  // $CLAUDE_ENV_FILE: session-start appends KIV and LIVE there for the
  // session's shells (session_env.hpp). nullopt when unset.
  std::optional<std::string> env_file;
  // Writes the output whole and flushes it; true when both worked. Called at
  // most once per run.
  std::function<bool(std::string_view)> write_output;
};

// Runs `event`. Returns the diagnostic for standard error (one line, no line
// feed), or the empty text when there is nothing to say.
std::string run_hook(HookEvent event, const HookEnvironment& env) noexcept;

}  // namespace kiv::claude
