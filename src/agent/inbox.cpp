#include "agent/inbox.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/store.hpp"

namespace kiv::agent {

namespace fs = std::filesystem;

namespace {

// Columns read as text whatever their stored type (another writer may have
// stored a blob); the bytes come back unchanged.
constexpr const char* kPendingSql =
    "SELECT id, CAST(from_id AS TEXT), CAST(body AS TEXT), created_at FROM messages "
    "WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id LIMIT ?2";
// The same with each body's size in bytes, and the body only when it is no
// longer than ?3 bytes: octet_length reads the size from the record's header
// without the body's pages, and CASE reads the body only in its branch.
constexpr const char* kPendingWithinSql =
    "SELECT id, CAST(from_id AS TEXT), CASE WHEN octet_length(body) <= ?3 THEN CAST(body AS TEXT) ELSE '' END, "
    "created_at, octet_length(body), octet_length(body) > ?3 FROM messages "
    "WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id LIMIT ?2";
constexpr const char* kMessageFromSql =
    "SELECT id, CAST(from_id AS TEXT), CAST(body AS TEXT), created_at, delivered <> 0 FROM messages "
    "WHERE (delivered <> 0 OR ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) AND from_id = ?2 AND id > ?3 "
    "ORDER BY id LIMIT 1";
// The newest ?2 messages, delivered or not (an expired pending one left
// out), newest first; bodies as in kPendingWithinSql.
constexpr const char* kRecentSql =
    "SELECT id, CAST(from_id AS TEXT), CASE WHEN octet_length(body) <= ?3 THEN CAST(body AS TEXT) ELSE '' END, "
    "created_at, octet_length(body), octet_length(body) > ?3, delivered <> 0 FROM messages "
    "WHERE delivered <> 0 OR ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1 ORDER BY id DESC LIMIT ?2";
// Names `delivered`, as every read does: the statement checks the schema.
constexpr const char* kNewestIdSql = "SELECT COALESCE(MAX(id), 0), MAX(delivered) FROM messages";
// The ids travel as one JSON array, so one statement marks them all.
constexpr const char* kMarkSql =
    "UPDATE messages SET delivered = 1 WHERE delivered = 0 AND id IN (SELECT value FROM json_each(?1))";
constexpr const char* kDrainDeliveredSql =
    "DELETE FROM messages WHERE delivered <> 0 AND id NOT IN "
    "(SELECT id FROM messages WHERE delivered <> 0 ORDER BY id DESC LIMIT ?1)";
constexpr const char* kDrainExpiredSql = "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr const char* kCountPendingSql =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

StorageError not_plain(std::string_view id) {
  StorageError e;
  e.context = fmt::format("open spool of \"{}\"", id);
  e.message = "the id is not a plain id";
  return e;
}

Result<std::vector<InboxMessage>, StorageError> read_rows(Statement& stmt) {
  std::vector<InboxMessage> messages;
  for (;;) {
    auto step = stmt.step();
    if (!step) return unexpected(std::move(step).error());
    if (*step == Statement::Step::Done) break;
    InboxMessage m;
    m.id = stmt.column_int64(0);
    m.from = stmt.column_text(1).value_or("");
    m.body = stmt.column_text(2).value_or("");
    m.created_at = stmt.column_int64(3);
    m.body_bytes = m.body.size();
    if (stmt.column_count() > 5) {
      m.body_bytes = static_cast<std::size_t>(std::max<std::int64_t>(stmt.column_int64(4), 0));
      m.body_left_out = stmt.column_int64(5) != 0;
    }
    messages.push_back(std::move(m));
  }
  return messages;
}

Result<void, StorageError> run_with(Database& db, const char* sql, std::string_view context, std::int64_t value) {
  auto stmt = db.prepare(sql, context);
  if (!stmt) return unexpected(std::move(stmt).error());
  stmt->bind(1, value);
  return stmt->run();
}

Result<std::int64_t, StorageError> count_pending(Database& db, std::int64_t now) {
  auto stmt = db.prepare(kCountPendingSql, "count pending messages");
  if (!stmt) return unexpected(std::move(stmt).error());
  stmt->bind(1, now);
  auto step = stmt->step();
  if (!step) return unexpected(std::move(step).error());
  return stmt->column_int64(0);
}

// Removes the marker when nothing is pending, after the marks were
// committed: a reader killed in between leaves a marker over nothing, which
// the next read clears, never a pending message without its marker (as a
// removal before the commit did, when the commit then never came). The
// count is taken again under the write lock, so no message is stored
// between the count and the removal; a message stored later writes the
// marker under that lock, before its commit (see enqueue_all). Nothing is
// written: the transaction rolls back. A failure leaves the marker, which
// is harmless.
//
// "Nothing pending" must also hold for the next connection that rebuilds
// its view from the log. A sender killed inside the flush of its commit
// leaves its frames in the log unlisted by the shared index this connection
// reads through: they show up for the first connection that opens the file
// after all have closed (or has it to itself), as a pending message. So the
// marker stays while the log may hold such a commit; the next commit writes
// over those frames, and the read after it decides again.
void remove_marker_if_nothing_pending(Database& db, const fs::path& marker) {
  WriteTransaction tx(db);
  if (!tx.begin("begin counting pending messages")) return;
  const auto pending = count_pending(db, unix_now());
  if (pending && *pending == 0 && !log_may_hold_unseen_commit(db)) (void)remove_file(marker);
}

// The pending messages in the spool of `perch` (none when it has no spool),
// read with `sql` (kPendingSql, or kPendingWithinSql with `max_body_bytes`).
// A short read: the connection has the file to itself when it is free and
// closes before the messages are shown. The query names `delivered`, so it
// checks the schema too.
Result<std::vector<InboxMessage>, StorageError> read_pending(const fs::path& perch, const char* sql,
                                                             std::size_t limit, std::size_t max_body_bytes) {
  auto exists = path_exists(join(perch, kSpoolFile));
  if (!exists) return std::vector<InboxMessage>{};
  auto store = open_spool_in_to_read(perch, sql, "read pending messages");
  if (!store) return unexpected(std::move(store).error());
  store->statement.bind(1, unix_now()).bind(2, limit == 0 ? std::int64_t{-1} : static_cast<std::int64_t>(limit));
  if (sql == kPendingWithinSql) store->statement.bind(3, static_cast<std::int64_t>(max_body_bytes));
  return read_rows(store->statement);
}

}  // namespace

fs::path perch_of(const PlainId& id, const fs::path& kivery) { return resolved_perch(kivery, id); }

Result<fs::path, StorageError> perch_of(std::string_view id, const fs::path& kivery) {
  const auto plain = PlainId::check(id);
  if (!plain) return unexpected(not_plain(id));
  return perch_of(*plain, kivery);
}

Result<std::vector<InboxMessage>, StorageError> pending_messages(std::string_view id, std::size_t limit) {
  const auto plain = PlainId::check(id);
  if (!plain) return unexpected(not_plain(id));
  return pending_messages_in(perch_of(*plain, kivery_dir()), limit);
}

Result<std::vector<InboxMessage>, StorageError> pending_messages(std::string_view id, std::size_t limit,
                                                                 const fs::path& kivery) {
  auto perch = perch_of(id, kivery);
  if (!perch) return unexpected(std::move(perch).error());
  return pending_messages_in(*perch, limit);
}

Result<std::vector<InboxMessage>, StorageError> pending_messages_in(const fs::path& perch, std::size_t limit) {
  return read_pending(perch, kPendingSql, limit, 0);
}

Result<std::vector<InboxMessage>, StorageError> pending_messages_within(std::string_view id, std::size_t limit,
                                                                        std::size_t max_body_bytes) {
  const auto plain = PlainId::check(id);
  if (!plain) return unexpected(not_plain(id));
  return pending_messages_within_in(perch_of(*plain, kivery_dir()), limit, max_body_bytes);
}

Result<std::vector<InboxMessage>, StorageError> pending_messages_within(std::string_view id, std::size_t limit,
                                                                        std::size_t max_body_bytes,
                                                                        const fs::path& kivery) {
  auto perch = perch_of(id, kivery);
  if (!perch) return unexpected(std::move(perch).error());
  return pending_messages_within_in(*perch, limit, max_body_bytes);
}

Result<std::vector<InboxMessage>, StorageError> pending_messages_within_in(const fs::path& perch, std::size_t limit,
                                                                           std::size_t max_body_bytes) {
  return read_pending(perch, kPendingWithinSql, limit, std::min<std::size_t>(max_body_bytes, INT64_MAX));
}

Result<std::vector<MessageFrom>, StorageError> recent_messages_in(const fs::path& perch, std::size_t limit,
                                                                  std::size_t max_body_bytes) {
  if (!path_exists(join(perch, kSpoolFile))) return std::vector<MessageFrom>{};
  auto store = open_spool_in_to_read(perch, kRecentSql, "read recent messages");
  if (!store) return unexpected(std::move(store).error());
  Statement& stmt = store->statement;
  stmt.bind(1, unix_now())
      .bind(2, limit == 0 ? std::int64_t{-1} : static_cast<std::int64_t>(limit))
      .bind(3, static_cast<std::int64_t>(std::min<std::size_t>(max_body_bytes, INT64_MAX)));
  std::vector<MessageFrom> messages;
  for (;;) {
    auto step = stmt.step();
    if (!step) return unexpected(std::move(step).error());
    if (*step == Statement::Step::Done) break;
    MessageFrom row;
    row.message.id = stmt.column_int64(0);
    row.message.from = stmt.column_text(1).value_or("");
    row.message.body = stmt.column_text(2).value_or("");
    row.message.created_at = stmt.column_int64(3);
    row.message.body_bytes = static_cast<std::size_t>(std::max<std::int64_t>(stmt.column_int64(4), 0));
    row.message.body_left_out = stmt.column_int64(5) != 0;
    row.delivered = stmt.column_int64(6) != 0;
    messages.push_back(std::move(row));
  }
  std::reverse(messages.begin(), messages.end());
  return messages;
}

Result<std::int64_t, StorageError> newest_message_id(std::string_view id, const fs::path& kivery) {
  auto perch = perch_of(id, kivery);
  if (!perch) return unexpected(std::move(perch).error());
  return newest_message_id_in(*perch);
}

Result<std::int64_t, StorageError> newest_message_id_in(const fs::path& perch) {
  if (!path_exists(join(perch, kSpoolFile))) return std::int64_t{0};
  auto store = open_spool_in_to_read(perch, kNewestIdSql, "read the newest message id");
  if (!store) return unexpected(std::move(store).error());
  auto step = store->statement.step();
  if (!step) return unexpected(std::move(step).error());
  return store->statement.column_int64(0);
}

Result<std::optional<MessageFrom>, StorageError> message_from(std::string_view id, std::string_view from,
                                                              std::int64_t after_id, const fs::path& kivery) {
  auto perch = perch_of(id, kivery);
  if (!perch) return unexpected(std::move(perch).error());
  return message_from_in(*perch, from, after_id);
}

Result<std::optional<MessageFrom>, StorageError> message_from_in(const fs::path& perch, std::string_view from,
                                                                 std::int64_t after_id) {
  if (!path_exists(join(perch, kSpoolFile))) return std::optional<MessageFrom>{};
  auto store = open_spool_in_to_read(perch, kMessageFromSql, "read messages");
  if (!store) return unexpected(std::move(store).error());
  Statement& stmt = store->statement;
  stmt.bind(1, unix_now()).bind(2, from).bind(3, after_id);
  auto step = stmt.step();
  if (!step) return unexpected(std::move(step).error());
  if (*step == Statement::Step::Done) return std::optional<MessageFrom>{};
  MessageFrom found;
  found.message.id = stmt.column_int64(0);
  found.message.from = stmt.column_text(1).value_or("");
  found.message.body = stmt.column_text(2).value_or("");
  found.message.created_at = stmt.column_int64(3);
  found.message.body_bytes = found.message.body.size();
  found.delivered = stmt.column_int64(4) != 0;
  return std::optional<MessageFrom>{std::move(found)};
}

Result<void, StorageError> mark_delivered(std::string_view id, const std::vector<std::int64_t>& ids) {
  const auto plain = PlainId::check(id);
  if (!plain) return unexpected(not_plain(id));
  return mark_delivered_in(perch_of(*plain, kivery_dir()), ids);
}

Result<void, StorageError> mark_delivered(std::string_view id, const std::vector<std::int64_t>& ids,
                                          const fs::path& kivery) {
  auto perch = perch_of(id, kivery);
  if (!perch) return unexpected(std::move(perch).error());
  return mark_delivered_in(*perch, ids);
}

Result<void, StorageError> mark_delivered_in(const fs::path& perch, const std::vector<std::int64_t>& ids) {
  const fs::path marker = join(perch, kHasMessagesFile);
  // A perch without a spool has nothing to mark and nothing pending: a
  // marker there is stale and goes. A sender makes the spool file before it
  // writes its marker, so when the spool is still missing after the removal,
  // no sender's marker was taken; when one appeared, the count below decides
  // (and writes the marker back over what is pending).
  if (!path_exists(join(perch, kSpoolFile))) {
    if (!path_exists(marker)) return {};
    (void)remove_file(marker);
    if (!path_exists(join(perch, kSpoolFile))) return {};
  }
  // One transaction and its flush: the connection has the file to itself
  // when it is free, as a send to an agent that is not running does.
  auto opened = open_spool_in(perch, StoreAccess::AloneIfFree, StoreWork::Write);
  if (!opened) return unexpected(std::move(opened).error());
  Database& db = *opened;

  std::int64_t left = 0;
  {
    WriteTransaction tx(db);
    if (auto r = tx.begin("begin marking messages delivered"); !r) return r;

    if (!ids.empty()) {
      auto mark = db.prepare(kMarkSql, "mark messages delivered");
      if (!mark) return unexpected(std::move(mark).error());
      mark->bind(1, fmt::format("[{}]", fmt::join(ids, ",")));
      if (auto r = mark->run(); !r) return r;
    }

    const std::int64_t now = unix_now();
    if (auto r = run_with(db, kDrainDeliveredSql, "drain delivered messages", kKeptDeliveredMessages); !r) return r;
    if (auto r = run_with(db, kDrainExpiredSql, "drain expired messages", now); !r) return r;

    auto pending = count_pending(db, now);
    if (!pending) return unexpected(std::move(pending).error());
    left = *pending;
    if (left > 0 && !path_exists(marker)) (void)write_marker(marker);

    if (auto r = tx.commit("commit marking messages delivered"); !r) return r;
  }
  if (detail::after_mark_commit) detail::after_mark_commit();
  if (left == 0 && path_exists(marker)) remove_marker_if_nothing_pending(db, marker);
  return {};
}

bool has_messages_marker(const PlainId& id) { return path_exists(join(perch_dir(id), kHasMessagesFile)); }

bool has_messages_marker(std::string_view id) {
  const auto plain = PlainId::check(id);
  return plain && has_messages_marker(*plain);
}

bool open_and_nothing_pending(const PlainId& id) {
  const fs::path perch = perch_dir(id);
  return path_exists(join(perch, kReadyFile)) && !path_exists(join(perch, kHasMessagesFile));
}

bool open_and_nothing_pending(std::string_view id) {
  const auto plain = PlainId::check(id);
  return plain && open_and_nothing_pending(*plain);
}

}  // namespace kiv::agent
