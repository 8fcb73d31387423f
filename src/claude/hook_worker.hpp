// `kiv hook stop --wait SECONDS`: the Stop hook of a worker, a headless
// session (`claude -p`) that keeps serving messages instead of ending with
// its turn.
//
// When the agent is about to stop, the hook waits on the agent's perch
// ($KIV) with the change watch (inbox_watch.hpp: no polling) until a message
// is pending or `limit` has passed. With a message it writes the usual text
// as {"decision":"block","reason":...} to standard output, so that the
// session goes on with the messages as its next instruction, and marks what
// it showed delivered only after the write and its flush succeeded, under the
// perch's lock (hook_pending.hpp). It does so every time the session stops
// with a message pending or arriving, stop_hook_active or not: it never
// blocks without a message, which is what ends the loop. At the limit, when
// the perch is closed (SessionEnd, `kiv stop`) or when the session's process
// ends, it ends with no output: the session stops.
//
// Print mode honours only so many Stop blocks per run (stop_blocks.hpp).
// Each block is counted in the perch before it is written; when the run has
// used them all the hook does not wait and does not block: the messages stay
// pending (for the next session, or `kiv inbox`) and the diagnostic says so.
//
// A session running inside the agent's own session (the nesting rule of
// hook_run.hpp) does nothing and says nothing; so does a session without
// $KIV. A perch that is not open is not waited on: only what is pending
// already is shown.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "claude/hook_run.hpp"

namespace kiv::claude {

struct WorkerEnvironment {
  // $KIV, the input, the session's process and its ancestors, as for the
  // other hooks; write_output writes the block to standard output.
  HookEnvironment hook;
  std::chrono::milliseconds limit{};  // the longest wait
  // $CLAUDE_CODE_STOP_HOOK_BLOCK_CAP as Claude Code gives it to its hooks;
  // nullopt when unset.
  std::optional<std::string> block_cap;
};

struct WorkerOutcome {
  bool blocked = false;    // messages were written as a block
  std::string diagnostic;  // one line, no line feed; empty when nothing to say
};

// Runs the worker's Stop hook. Never throws.
WorkerOutcome run_worker_stop(const WorkerEnvironment& env) noexcept;

}  // namespace kiv::claude
