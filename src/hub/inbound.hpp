// Messages from the hub into a local agent's spool, exactly once.
//
// Each message carries its place in the hub's stream (the stream's creation
// time and the message's sequence in it). The spool keeps those places in
// a table of its own, `hub_received`, written in the same transaction as the
// message's row: a message whose place is there already (a redelivery after
// the bridge died between the commit and the acknowledgement) is skipped,
// and the caller acknowledges it all the same. The messages table is not
// touched otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/storage_error.hpp"

namespace kiv::hub {

struct InboundMessage {
  std::int64_t stream_created = 0;
  std::uint64_t stream_seq = 0;
  std::string from_id;
  std::string body;
};

struct InboundStored {
  std::size_t added = 0;
  // `id` has no perch here (forgotten, or never made): nothing was stored
  // and nothing made; the messages belong to a later perch of `id`.
  bool no_perch = false;
};

// Stores the messages not stored before into the spool of `id`, in one
// transaction, and marks the perch (`.has-messages`) like a send does.
// Tells how many rows were added. On error nothing was stored. A perch is
// never made here.
Result<InboundStored, StorageError> store_inbound(std::string_view id, std::span<const InboundMessage> messages,
                                                  const std::filesystem::path& kivery);

}  // namespace kiv::hub
