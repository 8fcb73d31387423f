#include "web/board.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/inbox.hpp"
#include "common/kivery.hpp"
#include "common/types.hpp"
#include "kiv/list.hpp"

namespace kiv::web {

namespace {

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

}  // namespace

std::optional<PerchView> read_perch(std::string_view id) {
  if (!is_plain_id(id)) return std::nullopt;
  auto info = perch_info(id);
  if (!info || hidden_state(info->state)) return std::nullopt;
  PerchView view;
  AgentView& agent = view.agent;
  agent.id = info->id;
  agent.state = info->state;
  agent.online = info->online;
  agent.pending = static_cast<std::int64_t>(info->pending);
  const auto reach = perch_reach(id);
  agent.process = process_text(reach.process);
  agent.listener = reach.listener;
  if (agent.online) {
    agent.condition = agent.state == "listener" ? "listener" : "live";
  } else {
    agent.condition = reach.process == ProcessRun::Ended ? "dead" : "offline";
  }
  const auto perch = perch_dir(id);
  if (perch) {
    if (const auto descriptor = read_descriptor(*perch)) {
      agent.session = descriptor->session_id;
      agent.started = descriptor->started;
      if (descriptor->pid.is_number()) agent.pid = std::get<std::uint32_t>(descriptor->pid.value);
    }
    auto messages = agent::recent_messages_in(*perch, kMessagesPerPerch, kShownBodyBytes);
    if (!messages) {
      view.error = messages.error().text();
    } else {
      for (auto& row : *messages) {
        MessageView m;
        m.to = agent.id;
        m.id = row.message.id;
        m.from = std::move(row.message.from);
        m.created_at = row.message.created_at;
        m.delivered = row.delivered;
        m.bytes = row.message.body_bytes;
        m.body = std::move(row.message.body);
        m.body_left_out = row.message.body_left_out;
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
