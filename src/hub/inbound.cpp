/*
 * Writes a batch of hub messages into the spool of one local agent, recording each message's place
 * in the stream in the same transaction. store_inbound checks the id and the perch, skips places
 * already recorded, inserts the rest and sees to the perch's marker both before and after the
 * commit. That shared commit is what lets a caller acknowledge afterwards: a batch delivered again
 * adds nothing.
 */
#include "hub/inbound.hpp"

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"

namespace kiv::hub {

namespace fs = std::filesystem;

namespace {

// The sequence alone is not enough: a stream deleted and made again counts from 1 once more, and
// its new creation time keeps those messages from passing for old ones.
constexpr const char* kReceivedTableSql =
    "CREATE TABLE IF NOT EXISTS hub_received (\n"
    "  stream_created INTEGER NOT NULL,\n"
    "  stream_seq INTEGER NOT NULL,\n"
    "  message_id INTEGER NOT NULL,\n"
    "  PRIMARY KEY (stream_created, stream_seq)\n"
    ") WITHOUT ROWID";

}  // namespace

Result<InboundStored, StorageError> store_inbound(std::string_view id, std::span<const InboundMessage> messages,
                                                  const fs::path& kivery) {
  if (messages.empty()) return InboundStored{};
  const auto plain = PlainId::check(id);
  if (!plain) {
    StorageError e;
    e.context = fmt::format("store hub messages for \"{}\"", id);
    e.message = "the id is not a plain id";
    return unexpected(std::move(e));
  }
  const fs::path perch = resolved_perch(kivery, *plain);
  // A perch that was forgotten is not made again by a message from the hub.
  std::error_code ec;
  // A check that fails also ends here as no perch, since `ec` takes the error instead of an
  // exception.
  if (!fs::is_directory(perch, ec)) return InboundStored{0, true};
  const fs::path marker = join(perch, kHasMessagesFile);
  std::size_t added = 0;
  {
    auto db = open_spool_in(perch, StoreAccess::Shared, StoreWork::Write);
    if (!db) return unexpected(std::move(db).error());
    if (auto r = db->exec(kReceivedTableSql, "create hub_received"); !r) return unexpected(std::move(r).error());
    auto seen = db->prepare("SELECT 1 FROM hub_received WHERE stream_created = ?1 AND stream_seq = ?2",
                            "look up hub message");
    if (!seen) return unexpected(std::move(seen).error());
    auto insert = db->prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, 0)",
        "insert hub message");
    if (!insert) return unexpected(std::move(insert).error());
    // last_insert_rowid() is the row `insert` has just added on this connection, so no other
    // insert may come between the two.
    auto record = db->prepare(
        "INSERT INTO hub_received (stream_created, stream_seq, message_id) VALUES (?1, ?2, last_insert_rowid())",
        "record hub message");
    if (!record) return unexpected(std::move(record).error());

    WriteTransaction tx(*db);
    if (auto r = tx.begin("begin storing hub messages"); !r) return unexpected(std::move(r).error());
    const std::int64_t now = unix_now();
    for (const auto& m : messages) {
      seen->reset();
      seen->bind(1, m.stream_created).bind(2, static_cast<std::int64_t>(m.stream_seq));
      // Places recorded earlier in this transaction are seen too, so a batch holding sequence 7
      // twice stores it once.
      auto found = seen->step();
      if (!found) return unexpected(std::move(found).error());
      if (*found == Statement::Step::Row) continue;
      insert->reset();
      insert->bind(1, std::string_view(m.from_id)).bind(2, std::string_view(m.body)).bind(3, now);
      if (auto r = insert->run(); !r) return unexpected(std::move(r).error());
      record->reset();
      record->bind(1, m.stream_created).bind(2, static_cast<std::int64_t>(m.stream_seq));
      if (auto r = record->run(); !r) return unexpected(std::move(r).error());
      ++added;
    }
    // As a send does: the marker under the write lock, before the commit,
    // so committed rows are never pending unmarked.
    if (added > 0 && !path_exists(marker)) (void)write_marker(marker);
    if (auto r = tx.commit("commit hub messages"); !r) return unexpected(std::move(r).error());
  }
  // Done without the existence check, so it also restores a marker cleared while the transaction
  // was open. A failure is ignored, as the rows are already committed.
  if (added > 0) (void)write_marker(marker);
  return InboundStored{added, false};
}

}  // namespace kiv::hub
