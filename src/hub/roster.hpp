// The roster: the agents of other hosts as the hub's presence bucket last
// showed them, kept by the bridge in <workspace>/hub/remote-agents.json
// (written atomically) so that send and list read a local file and never
// wait for the hub. The bridge drops an entry when its key is deleted or
// when it has not been refreshed within the presence age.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kiv::hub {

// One perch as its host publishes it (the presence value, JSON).
struct Presence {
  std::string id;
  std::string host;
  std::string state;
  std::int64_t pid = 0;
  std::string started;
  std::int64_t updated = 0;  // unix seconds, by the publishing host's clock
  // The publishing bridge's instance: random, fixed while it runs, so that
  // two bridges that use one host name tell each other apart.
  std::string instance;
};

// The key a bridge keeps in the presence bucket for its host name while it
// runs (value: host, instance, updated and the bridge's presence age, as
// JSON). No agent's key has a '.'.
std::string host_key(std::string_view host);
inline constexpr std::string_view kHostKeyPrefix = "host.";

std::string presence_json(const Presence& presence);
std::optional<Presence> parse_presence(std::string_view text);

// The roster file; empty when missing or malformed.
std::vector<Presence> read_roster();
Result<void, std::string> write_roster(const std::vector<Presence>& agents);

// The remote agent named `id`, when the roster knows one.
std::optional<Presence> remote_agent(std::string_view id);

}  // namespace kiv::hub
