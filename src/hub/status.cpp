/*
 * Builds a status report from the workspace's local files and renders it as JSON. The settings
 * come first and are the one hard requirement, since their workspace name selects the outbox
 * counts; a count or list that cannot be read keeps its default and does not fail the report. The
 * bridge's state file comes last, and what it says of the connection counts only while the
 * recorded process is alive.
 */
#include "hub/status.hpp"

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/process.hpp"
#include "hub/outbox.hpp"
#include "hub/roster.hpp"

namespace kiv::hub {

using nlohmann::json;

Result<HubStatus, std::string> local_hub_status() {
  auto settings = load_settings();
  if (!settings) return unexpected(settings.error());
  HubStatus status;
  status.settings = *settings;
  if (auto n = outbox_count(status.settings.workspace)) status.outbox = *n;
  if (auto n = outbox_count_elsewhere(status.settings.workspace)) status.outbox_elsewhere = *n;
  if (auto r = outbox_refused()) status.refused = std::move(*r);
  status.remote_agents = read_roster().size();
  if (const auto text = read_file(bridge_state_path())) {
    const json j = json::parse(*text, nullptr, false);
    if (j.is_object()) {
      if (j.contains("pid") && j["pid"].is_number_integer()) {
        status.bridge_pid = j["pid"].get<std::int64_t>();
        // The pid is reported even when its process is gone. A pid of zero or below counts as not
        // running, and the fields below that depend on bridge_running then keep their defaults.
        status.bridge_running = *status.bridge_pid > 0 && is_process_alive(static_cast<Pid>(*status.bridge_pid));
      }
      if (j.contains("last_run") && j["last_run"].is_number_integer()) {
        status.bridge_last_run = j["last_run"].get<std::int64_t>();
      }
      // The file can outlive its bridge and still say connected, so the flag counts only while the
      // process lives.
      status.reached = status.bridge_running && j.value("connected", false);
      if (status.bridge_running && j.contains("held_elsewhere") && j["held_elsewhere"].is_array()) {
        for (const auto& h : j["held_elsewhere"]) {
          if (h.is_object() && h.value("id", "") != "") {
            status.held_elsewhere.emplace_back(h.value("id", ""), h.value("host", ""));
          }
        }
      }
      // Zero, a negative number or a non-integer counts as unknown and leaves max_payload unset.
      if (status.bridge_running && j.contains("max_payload") && j["max_payload"].is_number_integer() &&
          j["max_payload"].get<std::int64_t>() > 0) {
        status.max_payload = j["max_payload"].get<std::int64_t>();
      }
      if (status.bridge_running) {
        status.host_conflict = j.value("host_conflict", false);
        status.bridge_instance = j.value("instance", "");
      }
      // Without a state member the connected flag decides: true gives "running", false gives
      // "lost".
      if (status.bridge_running) status.bridge_state = j.value("state", status.reached ? "running" : "lost");
      if (!status.reached) {
        // Tested in order: no live bridge comes first, then the two named states; any other state,
        // "lost" included, gets the last text.
        status.hub_error = !status.bridge_running                ? "no bridge runs on this host"
                           : status.bridge_state == "connecting" ? "connecting: the bridge has not reached the hub yet"
                           : status.bridge_state == "silent"
                               ? "the hub does not answer the bridge (a hung hub or a dead link)"
                               : "the bridge has lost the hub";
      }
    }
  } else {
    status.hub_error = "no bridge runs on this host";
  }
  return status;
}

std::string to_json(const HubStatus& s) {
  json j = {{"url", s.settings.url},
            {"host", s.settings.host},
            {"workspace", s.settings.workspace},
            {"reached", s.reached},
            {"outbox", s.outbox},
            {"bridge_running", s.bridge_running},
            {"bridge_state", s.bridge_state},
            {"remote_agents", s.remote_agents}};
  if (!s.hub_error.empty()) j["hub_error"] = s.hub_error;
  // Unset optionals become null and are not left out, so a reader finds the member either way. The
  // two stream figures are null after local_hub_status alone, which does not set them.
  j["stream_messages"] = s.stream_messages ? json(*s.stream_messages) : json(nullptr);
  j["consumers"] = s.consumers ? json(*s.consumers) : json(nullptr);
  j["bridge_pid"] = s.bridge_pid ? json(*s.bridge_pid) : json(nullptr);
  j["bridge_last_run"] = s.bridge_last_run ? json(*s.bridge_last_run) : json(nullptr);
  json held = json::array();
  for (const auto& [id, host] : s.held_elsewhere) held.push_back({{"id", id}, {"host", host}});
  j["held_elsewhere"] = std::move(held);
  j["outbox_other_workspaces"] = s.outbox_elsewhere;
  j["host_conflict"] = s.host_conflict;
  json refused = json::array();
  for (const auto& r : s.refused) {
    refused.push_back(
        {{"to", r.target}, {"from", r.from_id}, {"bytes", r.bytes}, {"refused_at", r.refused_at}, {"reason", r.reason}});
  }
  j["refused"] = std::move(refused);
  j["max_payload"] = s.max_payload ? json(*s.max_payload) : json(nullptr);
  return j.dump();
}

}  // namespace kiv::hub
