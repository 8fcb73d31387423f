// `kiv hub status`: the settings, whether the hub answers, the stream's
// state, what waits in the outbox and when the bridge last ran.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "hub/settings.hpp"

namespace kiv::hub {

struct HubStatus {
  HubSettings settings;
  bool reached = false;
  std::string hub_error;                       // why it was not reached
  std::optional<std::uint64_t> stream_messages;  // messages not yet pulled
  std::optional<std::int64_t> consumers;
  std::int64_t outbox = 0;                     // waiting to be forwarded
  std::optional<std::int64_t> bridge_pid;      // of the last bridge
  bool bridge_running = false;
  std::optional<std::int64_t> bridge_last_run; // unix seconds
  std::size_t remote_agents = 0;
};

// Fails only when the settings cannot be used (load_settings's text).
Result<HubStatus, std::string> hub_status();

std::string to_json(const HubStatus& status);

}  // namespace kiv::hub
