/*
 * Takes the local status and replaces the bridge's view of the hub with the result of connecting
 * now; if that fails, the local figures stay beside the error.
 */
#include "hub/connection.hpp"
#include "hub/status.hpp"

namespace kiv::hub {

Result<HubStatus, std::string> hub_status() {
  auto status = local_hub_status();
  if (!status) return status;
  status->reached = false;
  status->hub_error.clear();
  auto hub = connect_hub(status->settings, ConnectOptions{});
  if (!hub) {
    status->hub_error = hub.error();
    return status;
  }
  status->reached = true;
  if (auto state = stream_state(**hub, status->settings)) {
    status->stream_messages = state->messages;
    status->consumers = state->consumers;
  }
  return status;
}

}  // namespace kiv::hub
