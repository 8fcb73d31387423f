#include "claude/hook_worker.hpp"

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "agent/inbox.hpp"
#include "agent/inbox_watch.hpp"
#include "claude/hook_delivery.hpp"
#include "claude/hook_guard.hpp"
#include "claude/hook_input.hpp"
#include "claude/hook_nesting.hpp"
#include "claude/hook_pending.hpp"
#include "claude/next_look.hpp"
#include "claude/stop_blocks.hpp"
#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/outcomes.hpp"
#include "common/process.hpp"

namespace kiv::claude {

namespace {

namespace fs = std::filesystem;
using agent::InboxWatch;

WorkerOutcome silent() { return {}; }
WorkerOutcome said(std::string text) { return {false, std::move(text)}; }

std::string cap_reached(const PlainId& id, int cap) {
  return fmt::format(
      "kiv hook: this run's Stop hooks have kept it going {} times, the most Claude Code allows in print mode "
      "(raise it with CLAUDE_CODE_STOP_HOOK_BLOCK_CAP); not waiting: messages for {} stay pending",
      cap, json_string(id));
}

std::string count_unreadable(const PlainId& id) {
  return fmt::format(
      "kiv hook: {} in the perch cannot be read; counted as at the cap, not waiting: messages for {} stay pending",
      kStopBlocksFile, json_string(id));
}

WorkerOutcome work(const WorkerEnvironment& env) {
  const HookEnvironment& hook = env.hook;
  const auto agent = hook_agent(hook);
  if (!agent) return said(agent.error());
  if (!*agent) return silent();
  const PlainId& id = **agent;
  const HookInput input = parse_hook_input(hook.input);
  if (!input.hook_event_name.empty() && input.hook_event_name != claude_name(HookEvent::Stop)) {
    return said("kiv hook: run as 'stop' for Claude Code's " + json_string(input.hook_event_name) +
                " event; nothing delivered");
  }
  const auto session = hook.session_pid ? hook.session_pid() : std::nullopt;
  if (runs_inside_recorded(id, session, hook)) return silent();

  const fs::path perch = join(kivery_dir(), id);
  const StopRun run{input.session_id, session.value_or(0)};
  const int cap = stop_block_cap(env.block_cap);
  if (const auto used = stop_blocks_used(perch, run); !used) {
    return said(count_unreadable(id));
  } else if (*used >= cap) {
    return said(cap_reached(id, cap));
  }

  // Watching starts before the first read: nothing that happens after it is
  // missed.
  InboxWatch watch(perch, true);
  if (session) watch.end_with(*session);
  const auto deadline = std::chrono::steady_clock::now() + env.limit;
  for (;;) {
    // A stop request ends the worker before anything more is shown.
    if (watch.stop_requested()) return silent();
    bool retry = false;
    if (agent::has_messages_marker(id)) {
      std::string refused;
      const auto outcome = show_pending(
          id,
          [&](const Delivery& delivery) {
            // Only a block that shows a message whole, only while no stop
            // request has come, and only within the run's cap: counted
            // before it is written.
            if (delivery.shown_ids().empty() || watch.stop_requested()) return false;
            const auto used = stop_blocks_used(perch, run);
            if (!used || *used >= cap) {
              refused = used ? cap_reached(id, cap) : count_unreadable(id);
              return false;
            }
            auto recorded = record_stop_block(perch, run);
            if (!recorded) {
              refused = "kiv hook: " + recorded.error() + "; the messages stay pending";
              return false;
            }
            return true;
          },
          [&](std::string_view text) {
            return hook.write_output && hook.write_output(hook_output(HookEvent::Stop, text) + "\n");
          });
      if (outcome.written) return {true, outcome.diagnostic};
      if (!refused.empty()) return said(refused);
      if (outcome.write_failed) return said(outcome.diagnostic);
      if (!outcome.busy && !outcome.diagnostic.empty()) return said(outcome.diagnostic);
      // Another reader held the lock too long: look again at once, after
      // the checks below (taking the lock waits by itself).
      retry = outcome.busy;
    }
    // Only an open perch is waited on: a closed one means that the session
    // ends (SessionEnd) or was stopped.
    if (!path_exists(join(perch, kReadyFile))) return silent();
    if (session && !is_process_alive(*session)) return silent();
    if (watch.stop_requested()) return silent();
    if (!next_look(watch, deadline, retry)) return silent();
  }
}

}  // namespace

WorkerOutcome run_worker_stop(const WorkerEnvironment& env) noexcept {
  return guarded_hook([&] { return work(env); });
}

}  // namespace kiv::claude
