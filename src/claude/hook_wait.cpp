#include "claude/hook_wait.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/inbox.hpp"
#include "agent/inbox_watch.hpp"
#include "claude/hook_guard.hpp"
#include "claude/hook_input.hpp"
#include "claude/hook_nesting.hpp"
#include "claude/hook_pending.hpp"
#include "claude/next_look.hpp"
#include "claude/session_process.hpp"
#include "claude/wake_count.hpp"
#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/outcomes.hpp"
#include "common/process.hpp"
#include "common/system.hpp"

namespace kiv::claude {

namespace {

namespace fs = std::filesystem;
using agent::InboxWatch;

// The text `.waiter` holds for the waiter with process id `pid`.
std::string waiter_text(std::uint32_t pid) { return std::to_string(pid) + "\n"; }

// True while `.waiter` in `perch` names this waiter. A file that is gone or
// names another process: another waiter took over (or the perch was
// cleared), and this one steps aside.
bool still_the_waiter(const fs::path& perch, std::uint32_t own_pid) {
  const auto text = read_file(join(perch, kWaiterFile), 64);
  return text && *text == waiter_text(own_pid);
}

WaitOutcome silent() { return {}; }
WaitOutcome said(std::string text) { return {false, std::move(text)}; }

// Why the waiter steps aside at Claude Code's wake limit: nothing when the
// count was read (a normal end), a line when it could not be.
WaitOutcome at_wake_limit(const PlainId& id, bool unreadable) {
  if (!unreadable) return silent();
  return said("kiv hook: " + std::string(kWakesFile) +
              " in the perch cannot be read; counted as at Claude Code's limit of wakes in a row, not waiting: "
              "messages for " +
              json_string(id) + " stay pending for the next prompt");
}

WaitOutcome wait(const WaitEnvironment& env) {
  const HookEnvironment& hook = env.hook;
  const auto agent = hook_agent(hook);
  if (!agent) return said(agent.error());
  if (!*agent) return silent();
  const PlainId& id = **agent;
  const HookInput input = parse_hook_input(hook.input);
  if (!input.hook_event_name.empty() && input.hook_event_name != claude_name(HookEvent::Wait)) {
    return said("kiv hook: run as 'wait' for Claude Code's " + json_string(input.hook_event_name) +
                " event; not waiting");
  }
  const auto session = hook.session_pid ? hook.session_pid() : std::nullopt;
  if (!session) return said("kiv hook: cannot tell the session's process; not waiting");
  if (env.process_arguments) {
    if (const auto arguments = env.process_arguments(*session); arguments && is_print_mode(*arguments)) {
      return silent();
    }
  }
  const fs::path perch = join(kivery_dir(), id);
  const fs::path ready = join(perch, kReadyFile);
  // A closed perch: the session is not (or no longer) one of kiv's agents.
  if (!path_exists(ready)) return silent();
  if (runs_inside_recorded(id, session, hook)) return silent();

  // Watching starts before the claim and the first read: nothing that
  // happens after them is missed.
  InboxWatch watch(perch, true);
  watch.end_with(*session);
  if (auto claimed = write_file_atomically(join(perch, kWaiterFile), waiter_text(env.own_pid)); !claimed) {
    return said("kiv hook: cannot write " + json_string(path_text(join(perch, kWaiterFile))) + ": " +
                os_error_text(claimed.error()) + "; not waiting");
  }

  // Claude Code lets only so many wakes in a row through (wake_count.hpp):
  // at the cap this waiter steps aside, its claim made (an older waiter
  // ends too).
  const StopRun run{input.session_id, *session};
  if (const auto used = wakes_used(perch, run); !used || *used >= kWakeCap) return at_wake_limit(id, !used);

  const auto deadline = std::chrono::steady_clock::now() + env.limit;
  // Every pass, the lock's retries included, looks at the stop request, the
  // perch, the claim, the session and the time limit first.
  const auto must_end = [&] {
    return watch.stop_requested() || !path_exists(ready) || !still_the_waiter(perch, env.own_pid) ||
           !is_process_alive(*session);
  };
  for (;;) {
    if (must_end()) return silent();
    bool retry = false;
    if (agent::has_messages_marker(id)) {
      // Shown only by the waiter still in charge, only when no stop request
      // has come, only when at least one message can be shown whole (and so
      // marked), and only within the wake limit: the wake is counted before
      // it is written.
      std::optional<WaitOutcome> refused;
      const auto outcome = show_pending(
          id,
          [&](const Delivery& delivery) {
            if (delivery.shown_ids().empty() || must_end()) return false;
            const auto used = wakes_used(perch, run);
            if (!used || *used >= kWakeCap) {
              refused = at_wake_limit(id, !used);
              return false;
            }
            if (auto recorded = record_wake(perch, run); !recorded) {
              refused = said("kiv hook: " + recorded.error() + "; the messages stay pending");
              return false;
            }
            return true;
          },
          [&](std::string_view text) { return hook.write_output && hook.write_output(std::string(text) + "\n"); });
      if (outcome.written) return {true, outcome.diagnostic};
      if (refused) return *refused;
      // The output cannot be written (a closed or full standard error):
      // nothing will ever be shown from here.
      if (outcome.write_failed) return said(outcome.diagnostic);
      // Another reader held the lock too long: look again at once (taking
      // the lock waits by itself). Other failures end the wait.
      if (!outcome.busy && !outcome.diagnostic.empty()) return said(outcome.diagnostic);
      retry = outcome.busy;
    }
    if (!next_look(watch, deadline, retry)) return silent();
  }
}

}  // namespace

WaitOutcome run_wait(const WaitEnvironment& env) noexcept {
  return guarded_hook([&] { return wait(env); });
}

}  // namespace kiv::claude
