#include "common/spool.hpp"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "common/fatal_error.hpp"
#include "common/files.hpp"
#include "common/store.hpp"
#include "common/kivery.hpp"
#include "common/system.hpp"

namespace kiv {

namespace fs = std::filesystem;

const char* const kMessagesTableSql =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0\n"
    "        )";

namespace {

// Spools created before `delivered` existed get it here; on a current spool
// the statement fails (duplicate column) and that is expected.
constexpr const char* kAddDeliveredSql = "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";

constexpr const char* kInsertSql =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kPendingSql =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr const char* kRowCountSql = "SELECT COUNT(*) FROM messages";
constexpr const char* kBodyCharsSql = "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages";

StorageError plain_error(std::string context, std::string message) {
  StorageError e;
  e.context = std::move(context);
  e.message = std::move(message);
  return e;
}

// Runs a statement that yields one integer in column 0 of its single row.
Result<std::int64_t, StorageError> single_int(Statement& stmt, std::string_view context) {
  auto step = stmt.step();
  if (!step) return unexpected(std::move(step).error());
  if (*step != Statement::Step::Row) return unexpected(plain_error(std::string(context), "query returned no row"));
  return stmt.column_int64(0);
}

Result<std::int64_t, StorageError> query_int(Database& db, const char* sql, std::string_view context) {
  auto stmt = db.prepare(sql, context);
  if (!stmt) return unexpected(std::move(stmt).error());
  return single_int(*stmt, context);
}

}  // namespace

namespace detail {

std::int64_t seconds_since_epoch(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) {
    const auto behind = std::chrono::duration_cast<std::chrono::nanoseconds>(-since).count();
    throw FatalError("System clock before UNIX epoch",
                     fmt::format("{}.{:09} s before 1970-01-01 00:00:00 UTC", behind / 1000000000,
                                 behind % 1000000000));
  }
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

}  // namespace detail

std::int64_t unix_now() { return detail::seconds_since_epoch(std::chrono::system_clock::now()); }

namespace {

// The table as the statement creates it, and the migration of spools made
// before `delivered` existed; the probe compiles exactly when the table has
// `delivered`. open_store runs the two statements only when the probe fails:
// on a current spool the CREATE TABLE IF NOT EXISTS would do nothing and the
// ALTER TABLE would fail (duplicate column) and be ignored.
const StoreSchema kSpoolSchema{"messages", kMessagesTableSql, "SELECT delivered FROM messages", kAddDeliveredSql};

// The spool file of perch `id`, its directory made when missing; opened
// through open_store (store.hpp), which explains how.
Result<fs::path, StorageError> spool_file_in(const fs::path& perch);

Result<fs::path, StorageError> spool_file_for(const PlainId& id, const fs::path& kivery) {
  return spool_file_in(join(kivery, id));
}

// What a text form answers for an id that is not plain.
StorageError not_plain(std::string_view id) {
  return plain_error(fmt::format("open spool of \"{}\"", id), "the id is not a plain id");
}

// The text forms: `id` checked once, then `with_id` (the PlainId form).
template <class Call>
auto checked(std::string_view id, Call&& with_id) -> decltype(with_id(std::declval<const PlainId&>())) {
  const auto plain = PlainId::check(id);
  if (!plain) return unexpected(not_plain(id));
  return with_id(*plain);
}

Result<fs::path, StorageError> spool_file_in(const fs::path& perch) {

  // The directory is made before the file is opened. (Opening first and
  // making the directory only when the open fails would save a look at the
  // file system, but when another process makes the directory and the file
  // between SQLite's two tries, read and write and then read only, the
  // connection ends up reading only.)
  std::error_code ec;
  if (!fs::is_directory(perch, ec)) {
    ec = create_private_directories(perch);
    // Another process may have created it meanwhile; only a missing directory is a failure.
    std::error_code probe;
    if (ec && !fs::is_directory(perch, probe)) {
      StorageError e;
      e.context = fmt::format("create perch directory {}", path_text(perch));
      e.message = ec.message();
      e.os_error = ec;
      return unexpected(std::move(e));
    }
  }
  // Made here, owner-only, before SQLite makes it with its own mode.
  fs::path file = join(perch, kSpoolFile);
  (void)create_private_file(file);
  return file;
}

Result<Database, StorageError> open_spool_for(const PlainId& id, const fs::path& kivery, StoreAccess access,
                                             StoreWork work) {
  auto file = spool_file_for(id, kivery);
  if (!file) return unexpected(std::move(file).error());
  return open_store(*file, kSpoolSchema, access, work);
}

}  // namespace

fs::path resolved_perch(const fs::path& kivery, const PlainId& id) {
  const fs::path perch = join(kivery, id);
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(perch, ec);
  return ec || resolved.empty() ? perch : resolved;
}

Result<Database, StorageError> open_spool_in(const fs::path& perch, StoreAccess access, StoreWork work) {
  auto file = spool_file_in(perch);
  if (!file) return unexpected(std::move(file).error());
  return open_store(*file, kSpoolSchema, access, work);
}

Result<PreparedStore, StorageError> open_spool_in_to_read(const fs::path& perch, const char* sql,
                                                          std::string_view context) {
  auto file = spool_file_in(perch);
  if (!file) return unexpected(std::move(file).error());
  return open_store_prepared(*file, kSpoolSchema, StoreAccess::AloneIfFree, StoreWork::Read, sql, context);
}

Result<Database, StorageError> open_spool(const PlainId& id, const fs::path& kivery) {
  return open_spool_for(id, kivery, StoreAccess::Shared, StoreWork::Write);
}

Result<Database, StorageError> open_spool(std::string_view id, const fs::path& kivery) {
  return checked(id, [&](const PlainId& plain) { return open_spool(plain, kivery); });
}

Result<Database, StorageError> open_spool_briefly(std::string_view id, const fs::path& kivery, StoreWork work) {
  return checked(id, [&](const PlainId& plain) {
    return open_spool_for(plain, kivery, StoreAccess::AloneIfFree, work);
  });
}

Result<PreparedStore, StorageError> open_spool_to_read(std::string_view id, const fs::path& kivery, const char* sql,
                                                       std::string_view context) {
  return checked(id, [&](const PlainId& plain) -> Result<PreparedStore, StorageError> {
    auto file = spool_file_for(plain, kivery);
    if (!file) return unexpected(std::move(file).error());
    return open_store_prepared(*file, kSpoolSchema, StoreAccess::AloneIfFree, StoreWork::Read, sql, context);
  });
}

Result<void, StorageError> enqueue(const PlainId& id, std::string_view from_id, std::string_view body,
                                   const fs::path& kivery) {
  const SpoolMessage message{from_id, body};
  return enqueue_all(id, std::span(&message, 1), kivery);
}

Result<void, StorageError> enqueue(std::string_view id, std::string_view from_id, std::string_view body,
                                   const fs::path& kivery) {
  return checked(id, [&](const PlainId& plain) { return enqueue(plain, from_id, body, kivery); });
}

Result<void, StorageError> enqueue_all(std::string_view id, std::span<const SpoolMessage> messages,
                                       const fs::path& kivery) {
  if (messages.empty()) return {};
  return checked(id, [&](const PlainId& plain) { return enqueue_all(plain, messages, kivery); });
}

Result<void, StorageError> enqueue_all(const PlainId& id, std::span<const SpoolMessage> messages,
                                       const fs::path& kivery) {
  if (messages.empty()) return {};
  // The perch is resolved once, and the spool and the marker are both taken
  // from that one directory: a perch that is a link may be re-pointed while
  // the send runs, and the marker must go beside the spool that holds the
  // messages, not into whatever the link leads to by then.
  const fs::path perch = resolved_perch(kivery, id);
  const fs::path marker = join(perch, kHasMessagesFile);
  // Alone when the file is free: a send to an offline agent usually finds
  // nobody else in its spool, and a connection of its own spares it the
  // shared-memory index. It then holds the file for the one commit.
  {
    auto db = open_spool_in(perch, StoreAccess::AloneIfFree, StoreWork::Write);
    if (!db) return unexpected(std::move(db).error());
    if (detail::after_spool_opened) detail::after_spool_opened();
    const std::int64_t now = unix_now();

    // The steps' error contexts name the perch; they are put together only
    // when a step fails.
    const auto failed = [&](StorageError e, const char* step) {
      e.context = fmt::format("{} spool of \"{}\"", step, id.str());
      return unexpected(std::move(e));
    };
    constexpr const char* kInsertStep = "insert message into";
    auto stmt = db->prepare(kInsertSql, kInsertStep);
    if (!stmt) return failed(std::move(stmt).error(), kInsertStep);
    // One transaction for all, rolled back when any of them fails. It holds
    // the write lock from the start, which the marker below relies on. (For
    // one message, where the lock is all the transaction adds, a failure to
    // get it is told as the insert's.)
    WriteTransaction tx(*db);
    if (auto r = tx.begin("begin"); !r) {
      return failed(std::move(r).error(), messages.size() == 1 ? kInsertStep : "begin inserting into");
    }
    // An empty view may have no characters behind it at all (a default
    // constructed one), which SQLite would store as NULL: both columns
    // take text, so such a view is bound as the empty text.
    const auto text = [](std::string_view v) { return v.data() == nullptr ? std::string_view("") : v; };
    for (const SpoolMessage& message : messages) {
      stmt->reset();
      stmt->bind(1, text(message.from_id)).bind(2, text(message.body)).bind(3, now).bind(4, std::int64_t{0});
      if (auto r = stmt->run(); !r) return failed(std::move(r).error(), kInsertStep);
    }
    // The marker is written before the commit, while the write lock is
    // held: a reader removes it only under that lock and only when it finds
    // nothing pending, so once the rows are committed they are never
    // pending without it, not even when this process is killed in the
    // middle of the commit or right after it (were the marker written only
    // after the commit, such a kill would leave them pending unmarked, and
    // every hook's fast path would pass them over). Killed before the
    // commit, it leaves a marker over nothing, which the next read clears.
    // A marker that is there already stays while the lock is held, and is
    // touched only after the commit: the lock is held no longer than needed.
    if (!path_exists(marker)) (void)write_marker(marker);
    if (auto r = tx.commit("commit"); !r) return failed(std::move(r).error(), "commit messages into");
  }

  // Touched again now that the rows can be read: a watcher (a follower)
  // woken by the write above may have read the spool before the commit.
  if (!write_marker(marker) && !path_exists(perch)) {
    // The perch was taken away while the rows were stored (kiv prune or
    // kiv forget moves a perch out of reach before it looks at it a last
    // time): they went with it, and may be removed with it.
    return unexpected(plain_error(fmt::format("store into spool of \"{}\"", id.str()),
                                  "the perch was removed while the message was being stored; it may be lost"));
  }
  return {};
}

Result<std::int64_t, StorageError> pending_count(std::string_view id, const fs::path& kivery) {
  return checked(id, [&](const PlainId& plain) { return pending_count(plain, kivery); });
}

Result<std::int64_t, StorageError> pending_count(const PlainId& id, const fs::path& kivery) {
  auto file = spool_file_for(id, kivery);
  if (!file) return unexpected(std::move(file).error());
  // The count names `delivered`, so it compiles exactly when the probe
  // would, and serves as the schema check (one compile instead of two: a
  // list counts every perch).
  const std::string context = fmt::format("count pending messages of \"{}\"", id.str());
  auto store = open_store_prepared(*file, kSpoolSchema, StoreAccess::AloneIfFree, StoreWork::Read, kPendingSql, context);
  if (!store) return unexpected(std::move(store).error());
  store->statement.bind(1, unix_now());
  return single_int(store->statement, context);
}

Result<std::int64_t, StorageError> pending_count_in(const fs::path& perch) {
  const fs::path file = join(perch, kSpoolFile);
  if (!path_exists(file)) return std::int64_t{0};
  const std::string context = fmt::format("count pending messages in {}", path_text(perch));
  auto store = open_store_prepared(file, kSpoolSchema, StoreAccess::AloneIfFree, StoreWork::Read, kPendingSql, context);
  if (!store) return unexpected(std::move(store).error());
  store->statement.bind(1, unix_now());
  return single_int(store->statement, context);
}

Result<SpoolTotals, StorageError> spool_totals(std::string_view id, const fs::path& kivery) {
  return checked(id, [&](const PlainId& plain) { return spool_totals(plain, kivery); });
}

Result<SpoolTotals, StorageError> spool_totals(const PlainId& id, const fs::path& kivery) {
  auto db = open_spool_for(id, kivery, StoreAccess::AloneIfFree, StoreWork::Read);
  if (!db) return unexpected(std::move(db).error());

  auto rows = query_int(*db, kRowCountSql, fmt::format("count messages of \"{}\"", id.str()));
  if (!rows) return unexpected(std::move(rows).error());
  auto chars = query_int(*db, kBodyCharsSql, fmt::format("sum body lengths of \"{}\"", id.str()));
  if (!chars) return unexpected(std::move(chars).error());
  return SpoolTotals{*rows, *chars};
}

void mark_has_messages(const PlainId& id) { (void)write_marker(join(perch_dir(id), kHasMessagesFile)); }

void mark_has_messages(std::string_view id) {
  if (const auto plain = PlainId::check(id)) mark_has_messages(*plain);
}

}  // namespace kiv
