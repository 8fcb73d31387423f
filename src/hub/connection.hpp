// A connection to the hub: the NATS connection, its JetStream context and
// the workspace's stream and presence bucket, each owned here and released
// in the right order. Only hub/*.cpp see NATS's types.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "hub/settings.hpp"

struct __natsConnection;
struct __jsCtx;
struct __kvStore;

namespace kiv::hub {

struct ConnectOptions {
  // Once connected, reconnect for ever when the link is lost. The first
  // connection is tried once either way (within timeout_ms per server): a
  // caller that waits for the hub tries again in a loop of its own.
  bool keep_trying = false;
  int timeout_ms = 2000;
  // Called (from NATS's thread) when the connection is lost and regained.
  std::function<void(bool connected)> on_link_change;
};

class HubConnection {
 public:
  HubConnection();
  ~HubConnection();
  HubConnection(const HubConnection&) = delete;
  HubConnection& operator=(const HubConnection&) = delete;

  __natsConnection* nats() const noexcept;
  __jsCtx* jetstream() const noexcept;

  struct State;
  std::unique_ptr<State> state;
};

// Connects with the settings' URL, credentials and TLS; the error text says
// what failed (not reached, credentials refused, no JetStream) in words.
// `not_reached`, when given, tells whether it failed only because no server
// answered (worth trying again) rather than for good.
Result<std::unique_ptr<HubConnection>, std::string> connect_hub(const HubSettings& settings,
                                                              const ConnectOptions& options,
                                                              bool* not_reached = nullptr);

// Makes sure the workspace's stream exists (work-queue retention, file
// storage, `replicas` copies); returns its creation time (ns since epoch).
Result<std::int64_t, std::string> ensure_stream(HubConnection& hub, const HubSettings& settings, int replicas);

// The instance of the bridge that keeps `settings.host` on the hub now (its
// host key in the workspace's presence bucket), if any.
std::optional<std::string> host_name_holder(HubConnection& hub, const HubSettings& settings);

struct StreamState {
  std::uint64_t messages = 0;
  std::int64_t consumers = 0;
};
Result<StreamState, std::string> stream_state(HubConnection& hub, const HubSettings& settings);

// Releases what NATS's client holds for the whole process (its threads,
// its memory); called once at the program's end, after every connection
// is gone.
void release_client();

// The last error NATS recorded on this thread, with the status's text.
std::string nats_error_text(int status);

}  // namespace kiv::hub
