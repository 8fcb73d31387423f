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
// What a hub's smaller max_payload leaves for the message's headers (its
// de-duplication id) when a send checks against it.
inline constexpr std::int64_t kHubHeaderRoomBytes = 256;

struct OutboxRow {
  std::int64_t id = 0;
  std::string target;
  std::string from_id;
  std::string body;
  std::string uid;  // the message's id on the hub (random, fixed for the row)
};

// Each row records the hub workspace it was queued for; a bridge forwards
// only its own workspace's rows (and those queued before rows recorded
// one), so that joining another workspace does not carry them there.
Result<void, StorageError> outbox_enqueue(std::string_view target, std::string_view from_id, std::string_view body,
                                          std::string_view workspace);

// The oldest `limit` rows of `workspace`, in order.
Result<std::vector<OutboxRow>, StorageError> outbox_oldest(int limit, std::string_view workspace);

// Removes the row (once the hub acknowledged it).
Result<void, StorageError> outbox_remove(std::int64_t id);

// Rows waiting for `workspace`, and rows held for other workspaces.
Result<std::int64_t, StorageError> outbox_count(std::string_view workspace);
Result<std::int64_t, StorageError> outbox_count_elsewhere(std::string_view workspace);

// When the oldest row of `workspace` was queued (unix seconds); nullopt
// when there is none.
Result<std::optional<std::int64_t>, StorageError> outbox_oldest_time(std::string_view workspace);

// A row the hub refused for good (a message over the hub's max_payload):
// moved out of the outbox, in one transaction, into the table `refused`
// of the same file, with the reason, so that it holds back nothing else
// and is not lost.
struct RefusedRow {
  std::string target;
  std::string from_id;
  std::int64_t bytes = 0;  // the body's length
  std::int64_t refused_at = 0;
  std::string reason;
};
Result<void, StorageError> outbox_set_aside(std::int64_t id, std::string_view reason);
Result<std::vector<RefusedRow>, StorageError> outbox_refused();

}  // namespace kiv::hub
