// The outbox: what local senders queued for agents on other hosts,
// <workspace>/hub/outbox.db (table `outbox`), until the bridge has it
// acknowledged by the hub. A store of its own, opened like the spools
// (common/store.hpp); each enqueue is one commit, after which the hub
// directory's `.has-messages` marker wakes the bridge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/storage_error.hpp"

namespace kiv::hub {

// The largest message, as the JSON the bridge publishes, that the outbox
// takes: below NATS's default max_payload (1 MiB, headers included), which a
// hub refuses past, so that no queued message can be one the hub never takes.
inline constexpr std::size_t kHubMaxPayloadBytes = 1000000;

struct OutboxRow {
  std::int64_t id = 0;
  std::string target;
  std::string from_id;
  std::string body;
  std::string uid;  // the message's id on the hub (random, fixed for the row)
};

Result<void, StorageError> outbox_enqueue(std::string_view target, std::string_view from_id, std::string_view body);

// The oldest `limit` rows, in order.
Result<std::vector<OutboxRow>, StorageError> outbox_oldest(int limit);

// Removes the row (once the hub acknowledged it).
Result<void, StorageError> outbox_remove(std::int64_t id);

Result<std::int64_t, StorageError> outbox_count();

// When the oldest row was queued (unix seconds); nullopt when it is empty.
Result<std::optional<std::int64_t>, StorageError> outbox_oldest_time();

}  // namespace kiv::hub
