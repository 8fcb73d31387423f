// The bridge: one per host, `kiv hub run`. It
//   - publishes presence for this host's open perches into the workspace's
//     key-value bucket (refreshed every third of the presence age, deleted
//     when a perch closes or the bridge stops; the bucket's TTL ages out the
//     keys of a host whose bridge died);
//   - keeps the roster of other hosts' agents (hub/roster.hpp) from a watch
//     on that bucket, dropping entries not refreshed within the age;
//   - pulls the messages of each perch open here (and held by no other
//     host), once the watch has read the whole bucket, from its durable
//     consumer and stores them exactly once (hub/inbound.hpp), acknowledging after the
//     commit;
//   - forwards the outbox (hub/outbox.hpp) with the publish acknowledgement
//     and a message id (host and row id) for the hub's de-duplication,
//     removing a row only once it is acknowledged.
// It sleeps on file-system notifications and NATS's own waits between.
// Nothing here prints: what happens is told through `log`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "hub/settings.hpp"

namespace kiv::hub {

struct BridgeOptions {
  HubSettings settings;
  int presence_age_seconds = 30;
  int replicas = 1;
  std::optional<std::uint32_t> until_pid;
  std::function<void(const std::string&)> log;
};

// Runs until a termination request (SIGINT/SIGTERM) or until `until_pid`
// ends. Fails at once when the hub refuses the credentials or the stream or
// bucket cannot be had; a hub that cannot be reached is waited for.
Result<void, std::string> run_bridge(const BridgeOptions& options);

}  // namespace kiv::hub
