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
#include "claude/hook_input.hpp"
#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/outcomes.hpp"
#include "common/process.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"

namespace kiv::claude {

namespace {

// Delivers what is pending for perch `id`, whose `.has-messages` marker was
// found present.
std::string deliver(HookEvent event, const std::string& id, const HookInput& input, const HookEnvironment& env) {
  if (!input.hook_event_name.empty() && input.hook_event_name != claude_name(event)) {
    return fmt::format("kiv hook: run as '{}' for Claude Code's {} event; nothing delivered", cli_name(event),
                       json_string(input.hook_event_name));
  }
  if (event == HookEvent::Stop && input.stop_hook_active) return {};

  // Deliveries take turns with every other reader of the perch (the hooks
  // of tool calls that end together, kiv inbox), so that no two add the same
  // messages. Bounded: a reader that hangs delays this by two seconds.
  // The perch is resolved once: read and marked through one directory.
  auto resolved = agent::perch_of(id, kivery_dir());
  if (!resolved) return "kiv hook: cannot read the messages of " + json_string(id) + ": " + resolved.error().text();
  const std::filesystem::path& perch = *resolved;
  const DirectoryLock turn(perch);
  if (turn.busy()) {
    return "kiv hook: another reader of " + json_string(id) +
           " has held the inbox for over two seconds; the messages stay pending for the next prompt or tool use";
  }
  // Bodies too long to show are not even read: they are only announced.
  // Read past the messages shown: those too long to show are only announced
  // (their bodies are not read) and must not keep later ones back.
  auto pending = agent::pending_messages_within_in(perch, kMaxDeliveredRead, kMaxDeliveredBytes);
  if (!pending) return "kiv hook: cannot read the messages of " + json_string(id) + ": " + pending.error().text();
  if (pending->empty()) {
    // A marker left behind with nothing pending: settle it, so that the
    // next run takes the fast path again.
    auto settled = agent::mark_delivered_in(perch, {});
    if (!settled) return "kiv hook: " + settled.error().text();
    return {};
  }

  Delivery delivery = plan_delivery(std::move(*pending), delivery_line_budget(id));
  if (delivery.more_waiting > 0) {
    // The exact number beyond those read, when the spool tells it.
    if (const auto count = pending_count(id, kivery_dir()); count && *count > 0) {
      const auto all = static_cast<std::size_t>(*count);
      if (all > delivery.items.size()) delivery.more_waiting = std::max(delivery.more_waiting, all - delivery.items.size());
    }
  }
  const std::string output = hook_output(event, delivery_text(id, delivery)) + "\n";
  if (!env.write_output || !env.write_output(output)) {
    return "kiv hook: the output could not be written; the messages stay pending";
  }
  const auto ids = delivery.shown_ids();
  if (ids.empty()) return {};
  auto marked = agent::mark_delivered_in(perch, ids);
  if (!marked) {
    return "kiv hook: messages shown but not marked delivered (they will be shown again): " + marked.error().text();
  }
  return {};
}

std::optional<std::uint32_t> session_pid(const HookEnvironment& env) {
  return env.session_pid ? env.session_pid() : std::nullopt;
}

// The process the descriptor of perch `id` records, if any.
std::optional<std::uint32_t> recorded_session(const std::string& id) {
  return recorded_pid(join(kivery_dir(), id));
}

// Clocks may be set or slewed while a session runs: a process counts as
// started after the descriptor only by more than this.
constexpr auto kStartTimeSlack = std::chrono::minutes(1);

// True when process `pid`, recorded in perch `id`'s descriptor, started after
// the descriptor was last written: it is not the process recorded there, whose
// id it reuses.
bool started_after_descriptor(const std::string& id, std::uint32_t pid, const HookEnvironment& env) {
  if (!env.process_start_time) return false;
  const auto started = env.process_start_time(pid);
  if (!started) return false;
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(join(join(kivery_dir(), id), kInfoFile), ec);
  if (ec) return false;
  return *started > std::chrono::file_clock::to_sys(written) + kStartTimeSlack;
}

// True when session `session` runs inside the live session that open perch
// `id` records: it was started from that agent's own shell tool and
// inherited its $KIV. Such a session leaves the agent's perch and messages
// alone. A closed perch stands for no running session, whatever process it
// last recorded: that may be the shell a user opened it from by hand, which
// later sessions all run below.
bool runs_inside_recorded(const std::string& id, std::optional<std::uint32_t> session, const HookEnvironment& env) {
  if (!session) return false;
  if (!path_exists(join(join(kivery_dir(), id), kReadyFile))) return false;
  const auto recorded = recorded_session(id);
  if (!recorded || *recorded == *session) return false;
  const std::vector<std::uint32_t> ancestors =
      env.process_ancestors ? env.process_ancestors(*session) : std::vector<std::uint32_t>{};
  if (std::find(ancestors.begin(), ancestors.end(), *recorded) == ancestors.end()) return false;
  return is_process_alive(*recorded) && !started_after_descriptor(id, *recorded, env);
}

std::string run(HookEvent event, const HookEnvironment& env) {
  if (env.kiv_not_unicode) return "kiv hook: $KIV is not Unicode text; nothing done";
  if (!env.kiv) return {};
  const std::string& id = *env.kiv;
  if (!is_plain_id(id)) return "kiv hook: $KIV is not a usable agent id: " + json_string(id) + "; nothing done";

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
      // Messages that wait are left pending: Claude Code hands session-start's
      // context to the model only with the first prompt, and a session that
      // ends before one would take them along unseen. The first prompt's hook
      // shows them.
      return {};
    }
    case HookEvent::UserPromptSubmit:
    case HookEvent::PostToolUse:
    case HookEvent::Stop:
      // The fast path: without the marker, no database is opened and the
      // input is not even parsed.
      if (!agent::has_messages_marker(id)) return {};
      if (runs_inside_recorded(id, session_pid(env), env)) return {};
      return deliver(event, id, parse_hook_input(env.input), env);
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
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

std::string run_hook(HookEvent event, const HookEnvironment& env) noexcept {
  try {
    return one_line(run(event, env));
  } catch (const std::exception& e) {
    try {
      return one_line(std::string("kiv hook: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return "kiv hook: unexpected failure";
}

}  // namespace kiv::claude
