#include "claude/hook_run.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/inbox.hpp"
#include "agent/perch.hpp"
#include "claude/hook_delivery.hpp"
#include "claude/hook_guard.hpp"
#include "claude/hook_nesting.hpp"
#include "claude/hook_pending.hpp"
#include "claude/hook_input.hpp"
#include "claude/session_env.hpp"
#include "claude/wake_count.hpp"
#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/outcomes.hpp"
#include "common/process.hpp"
#include "common/spool.hpp"
#include "common/system.hpp"
#include "common/types.hpp"

namespace kiv::claude {

namespace {

// Delivers what is pending for perch `id`, whose `.has-messages` marker was
// found present.
std::string deliver(HookEvent event, const PlainId& id, const HookInput& input, const HookEnvironment& env) {
  if (!input.hook_event_name.empty() && input.hook_event_name != claude_name(event)) {
    return fmt::format("kiv hook: run as '{}' for Claude Code's {} event; nothing delivered", cli_name(event),
                       json_string(input.hook_event_name));
  }
  if (event == HookEvent::Stop && input.stop_hook_active) return {};
  const auto outcome = show_pending(id, {}, [&](std::string_view text) {
    return env.write_output && env.write_output(hook_output(event, text) + "\n");
  });
  return outcome.diagnostic;
}

std::optional<std::uint32_t> session_pid(const HookEnvironment& env) {
  return env.session_pid ? env.session_pid() : std::nullopt;
}

// Sets the session's count of wakes back to 0 when the prompt came from a
// person; the error line when the count could not be written (it then
// stays as it was: the waiter may step aside too early, never too late).
std::string reset_wake_count(const PlainId& id, const HookEnvironment& env) {
  const HookInput input = parse_hook_input(env.input);
  if (!input.prompt_from_person) return {};
  const auto pid = session_pid(env);
  if (!pid) return {};
  const auto perch = join(kivery_dir(), id);
  const DirectoryLock turn(perch);
  if (!turn.held()) return {};
  auto reset = reset_wakes(perch, StopRun{input.session_id, *pid});
  if (!reset) return "kiv hook: " + reset.error();
  return {};
}

// The synchronous hooks' delivery. The fast path: without the marker, no
// database is opened and the input is not even parsed.
std::string show_if_pending(HookEvent event, const PlainId& id, const HookEnvironment& env) {
  if (!agent::has_messages_marker(id)) return {};
  if (runs_inside_recorded(id, session_pid(env), env)) return {};
  return deliver(event, id, parse_hook_input(env.input), env);
}

// The process the descriptor of perch `id` records, if any.
std::optional<std::uint32_t> recorded_session(const PlainId& id) {
  return recorded_pid(join(kivery_dir(), id));
}

std::string run(HookEvent event, const HookEnvironment& env) {
  const auto agent = hook_agent(env);
  if (!agent) return agent.error();
  if (!*agent) return {};
  const PlainId& id = **agent;

  switch (event) {
    case HookEvent::SessionStart: {
      const auto pid = session_pid(env);
      if (!pid) return "kiv hook: cannot tell the session's process; perch " + json_string(id) + " not opened";
      {
        // Takes turns with session-end, which decides on the descriptor it
        // read whether to close the perch: a session that ends meanwhile
        // never closes the perch this one opens.
        const DirectoryLock turn(join(kivery_dir(), id));
        if (runs_inside_recorded(id, pid, env)) return {};
        agent::PerchOptions options;
        options.pid = *pid;
        options.session_id = parse_hook_input(env.input).session_id;
        auto opened = agent::open_perch(id, options);
        if (!opened) return "kiv hook: cannot open perch " + json_string(id) + ": " + opened.error();
      }
      // The session's shells learn who they are: kiv run there needs no
      // --from, and kiv doctor finds KIV and LIVE set.
      if (env.env_file && !env.env_file->empty()) {
        const auto failed = append_session_env(text_path(*env.env_file), session_env_lines(id, *pid));
        if (!failed.empty()) return "kiv hook: perch " + json_string(id) + " open, but " + failed;
      }
      // Messages that wait are left pending: Claude Code hands session-start's
      // context to the model only with the first prompt, and a session that
      // ends before one would take them along unseen. The first prompt's hook
      // shows them.
      return {};
    }
    case HookEvent::UserPromptSubmit: {
      // A prompt a person gave starts Claude Code's count of wakes in a row
      // again: so does the waiter's (wake_count.hpp). Only where a count
      // is kept is the input read for it.
      std::string failed;
      if (path_exists(join(join(kivery_dir(), id), kWakesFile))) failed = reset_wake_count(id, env);
      std::string shown = show_if_pending(event, id, env);
      if (failed.empty()) return shown;
      return shown.empty() ? failed : failed + "; " + shown;
    }
    case HookEvent::PostToolUse:
    case HookEvent::Stop: return show_if_pending(event, id, env);
    case HookEvent::Wait:
      // The background waiter has its own run (hook_wait.hpp).
      return {};
    case HookEvent::SessionEnd: {
      // The perch is closed for the session it records, or when that
      // session has ended; never under another live session that shares
      // the id (one started inside it, or beside it). The check and the
      // close take their turn together (see session-start).
      const DirectoryLock turn(join(kivery_dir(), id));
      if (const auto recorded = recorded_session(id)) {
        const auto pid = session_pid(env);
        if (!(pid && *pid == *recorded) && is_process_alive(*recorded)) {
          if (pid) return {};
          return "kiv hook: cannot tell the session's process; perch " + json_string(id) + " left open";
        }
      }
      auto closed = agent::close_perch(id);
      if (!closed) return "kiv hook: cannot close perch " + json_string(id) + ": " + closed.error();
      return {};
    }
  }
  return {};
}

// A diagnostic is one line: line breaks inside it become blanks.
}  // namespace

std::string run_hook(HookEvent event, const HookEnvironment& env) noexcept {
  return guarded_hook([&] { return run(event, env); });
}

}  // namespace kiv::claude
