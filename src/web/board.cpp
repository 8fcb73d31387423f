/*
 * Builds the page's view of one perch from its directory and its agent's process, then writes that
 * view as JSON. read_perch narrows the ID in steps (a plain ID, an existing directory, a state
 * that may be shown) and only then fills in the agent's fields and recent messages. The to_json
 * functions turn the filled records into text through dump. Nothing is kept between calls.
 */
#include "web/board.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/inbox.hpp"
#include "common/kivery.hpp"
#include "common/plain_id.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "kiv/list.hpp"
#include "kiv/send.hpp"

namespace kiv::web {

namespace {

// Bytes that are not valid UTF-8 become the replacement character; the library's default handler
// would throw on them, and message text is not checked here.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view process_text(ProcessRun run) {
  switch (run) {
    case ProcessRun::Running:
      return "running";
    case ProcessRun::Ended:
      return "ended";
    case ProcessRun::NotRecorded:
      break;
  }
  return "none";
}

// States `kiv list` never shows.
bool hidden_state(std::string_view state) { return state == "tolm" || state == "ruvel" || state == "working"; }

std::string state_text(const std::optional<InfoJson>& info) {
  // "unknown" is not a hidden state, so a perch without a descriptor is still returned.
  if (!info) return "unknown";
  std::string text(file_name(info->state));
  return text;
}

}  // namespace

std::optional<PerchView> read_perch(std::string_view id) {
  // As kiv list reads a perch, except that nothing is made: a perch without
  // a spool has no messages (kiv list would create its spool to count them).
  const auto plain = PlainId::check(id);
  if (!plain) return std::nullopt;
  const auto dir = perch_dir(id);
  std::error_code ec;
  // With the error code, a failed lookup counts as no directory instead of throwing.
  if (!dir || !std::filesystem::is_directory(*dir, ec)) return std::nullopt;
  const auto perch = resolved_perch(kivery_dir(), *plain);
  const auto descriptor = read_descriptor(perch);
  const std::string state = state_text(descriptor);
  if (hidden_state(state)) return std::nullopt;
  PerchView view;
  AgentView& agent = view.agent;
  agent.id = std::string(id);
  agent.state = state;
  agent.online = perch_is_online(id);
  if (const auto pending = pending_count_in(perch)) agent.pending = *pending;
  const auto reach = perch_reach(id);
  agent.process = process_text(reach.process);
  agent.listener = reach.listener;
  // Being online decides first: a "listener" state gives "listener", any other gives "live".
  // Offline, only an ended process gives "dead"; a running or unrecorded one gives "offline".
  if (agent.online) {
    agent.condition = agent.state == "listener" ? "listener" : "live";
  } else {
    agent.condition = reach.process == ProcessRun::Ended ? "dead" : "offline";
  }
  {
    if (descriptor) {
      agent.session = descriptor->session_id;
      agent.started = descriptor->started;
      // std::get throws when the variant holds another type, so a pid that is not a number stays
      // unset and becomes null in the JSON.
      if (descriptor->pid.is_number()) agent.pid = std::get<std::uint32_t>(descriptor->pid.value);
    }
    auto messages = agent::recent_messages_in(perch, kMessagesPerPerch, kShownBodyBytes);
    if (!messages) {
      // The view is still returned, with the agent's fields filled, no messages and newest at 0.
      view.error = messages.error().text();
    } else {
      for (auto& row : *messages) {
        MessageView m;
        m.to = agent.id;
        m.id = row.message.id;
        m.from = std::move(row.message.from);
        m.created_at = row.message.created_at;
        m.delivered = row.delivered;
        // Taken from the row, not from the body's length, so the size is known even when the body
        // is left out.
        m.bytes = row.message.body_bytes;
        m.body = std::move(row.message.body);
        m.body_left_out = row.message.body_left_out;
        // The maximum makes the result independent of row order: times 5, 9, 7 give 9.
        agent.newest = std::max(agent.newest, m.created_at);
        view.messages.push_back(std::move(m));
      }
    }
  }
  return view;
}

std::string to_json(const AgentView& agent) {
  nlohmann::json value = {{"id", agent.id},
                          {"state", agent.state},
                          {"condition", agent.condition},
                          {"online", agent.online},
                          {"process", agent.process},
                          {"listener", agent.listener},
                          {"pid", agent.pid ? nlohmann::json(*agent.pid) : nlohmann::json(nullptr)},
                          {"session", agent.session},
                          {"started", agent.started},
                          {"pending", agent.pending},
                          {"newest", agent.newest},
                          {"host", agent.host}};
  return dump(value);
}

std::string to_json(const MessageView& message) {
  nlohmann::json value = {{"to", message.to},
                          {"id", message.id},
                          {"from", message.from},
                          {"created_at", message.created_at},
                          {"delivered", message.delivered},
                          {"bytes", message.bytes},
                          {"body", message.body},
                          {"body_left_out", message.body_left_out}};
  return dump(value);
}

}  // namespace kiv::web
