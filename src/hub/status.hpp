// `kiv hub status`: the settings, whether the hub answers, the stream's
// state, what waits in the outbox and when the bridge last ran.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "hub/outbox.hpp"
#include "hub/settings.hpp"

namespace kiv::hub {

struct HubStatus {
  HubSettings settings;
  bool reached = false;
  std::string hub_error;                       // why it was not reached
  std::optional<std::uint64_t> stream_messages;  // messages not yet pulled
  std::optional<std::int64_t> consumers;
  std::int64_t outbox = 0;                     // waiting to be forwarded
  std::int64_t outbox_elsewhere = 0;           // held for another workspace
  std::vector<RefusedRow> refused;             // set aside: the hub refuses them
  // The largest message the hub takes, as the running bridge learnt it.
  std::optional<std::int64_t> max_payload;
  std::optional<std::int64_t> bridge_pid;      // of the last bridge
  bool bridge_running = false;
  // What the running bridge does: "connecting" (it has not reached the hub
  // yet), "running", "lost" (reconnecting), "silent" (linked, but the hub
  // did not answer the last round trip); empty when none runs.
  std::string bridge_state;
  // The running bridge saw another bridge use this host's name lately.
  bool host_conflict = false;
  std::string bridge_instance;  // the running bridge's instance
  std::optional<std::int64_t> bridge_last_run; // unix seconds
  std::size_t remote_agents = 0;
  // Agents open here that another host held first: that host receives
  // their messages (id, host), as the running bridge last saw it.
  std::vector<std::pair<std::string, std::string>> held_elsewhere;
};

// What the workspace's files tell (settings, outbox, roster, the bridge's
// state file), without asking the hub: `reached` is what the running
// bridge last saw (false when none runs). Fails only when the settings
// cannot be used (load_settings's text).
Result<HubStatus, std::string> local_hub_status();

// local_hub_status, then the hub asked directly: whether it answers and
// its stream's state. Needs NATS's client: only the kiv-hub program has it.
Result<HubStatus, std::string> hub_status();

std::string to_json(const HubStatus& status);

}  // namespace kiv::hub
