/*
 * Turns presence records into JSON and back, and keeps the roster file as one JSON array of them.
 * The same pair of converters serves single presence values and the file's entries, so both accept
 * and reject the same shapes. Reading reports no error: a missing or malformed file gives an empty
 * list, and a bad entry is skipped while its neighbours stay.
 */
#include "hub/roster.hpp"

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "hub/settings.hpp"

namespace kiv::hub {

using nlohmann::json;

namespace {

json to_object(const Presence& p) {
  json j = {{"id", p.id},   {"host", p.host},       {"state", p.state},
            {"pid", p.pid}, {"started", p.started}, {"updated", p.updated}};
  // Left out when empty; from_object reads the missing member back as an empty string.
  if (!p.instance.empty()) j["instance"] = p.instance;
  return j;
}

std::optional<Presence> from_object(const json& j) {
  if (!j.is_object()) return std::nullopt;
  Presence p;
  try {
    p.id = j.at("id").get<std::string>();
    p.host = j.at("host").get<std::string>();
    // value() supplies the default only for a missing member; one of the wrong type throws, so a
    // pid given as text rejects the whole entry.
    p.state = j.value("state", std::string());
    p.pid = j.value("pid", std::int64_t{0});
    p.started = j.value("started", std::string());
    p.updated = j.value("updated", std::int64_t{0});
    p.instance = j.value("instance", std::string());
  } catch (const json::exception&) {
    return std::nullopt;
  }
  if (p.id.empty() || p.host.empty()) return std::nullopt;
  return p;
}

}  // namespace

std::string host_key(std::string_view host) { return std::string(kHostKeyPrefix) + std::string(host); }

std::string presence_json(const Presence& presence) { return to_object(presence).dump(); }

std::optional<Presence> parse_presence(std::string_view text) {
  // With exceptions off, bad JSON parses to a discarded value, which is not an object and so
  // becomes nullopt.
  return from_object(json::parse(text, nullptr, false));
}

std::vector<Presence> read_roster() {
  std::vector<Presence> agents;
  const auto text = read_file(roster_path());
  if (!text) return agents;
  const json j = json::parse(*text, nullptr, false);
  if (!j.is_array()) return agents;
  for (const auto& item : j) {
    if (auto p = from_object(item)) agents.push_back(std::move(*p));
  }
  return agents;
}

Result<void, std::string> write_roster(const std::vector<Presence>& agents) {
  json j = json::array();
  for (const auto& p : agents) j.push_back(to_object(p));
  (void)create_private_directories(hub_dir());
  if (auto r = write_file_atomically(roster_path(), j.dump() + "\n"); !r) return unexpected(r.error().message());
  return {};
}

std::optional<Presence> remote_agent(std::string_view id) {
  for (auto& p : read_roster()) {
    if (p.id == id) return std::move(p);
  }
  return std::nullopt;
}

}  // namespace kiv::hub
