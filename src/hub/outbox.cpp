#include "hub/outbox.hpp"

#include <sqlite3.h>

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/store.hpp"
#include "hub/settings.hpp"

namespace kiv::hub {

namespace {

constexpr const char* kOutboxTableSql =
    "CREATE TABLE IF NOT EXISTS outbox (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  target TEXT NOT NULL,\n"
    "  from_id TEXT NOT NULL,\n"
    "  body TEXT NOT NULL,\n"
    "  created_at INTEGER NOT NULL,\n"
    // The message's id on the hub, for its de-duplication: random, so that
    // two hosts (even of one name) never give two messages the same id,
    // and the same for every retry of this row.
    "  uid TEXT NOT NULL DEFAULT (lower(hex(randomblob(16))))\n"
    ")";
const StoreSchema kOutboxSchema{"outbox", kOutboxTableSql, "SELECT uid FROM outbox", nullptr};

Result<Database, StorageError> open_outbox() {
  const auto dir = hub_dir();
  (void)create_private_directories(dir);
  (void)create_private_file(outbox_path());
  return open_store(outbox_path(), kOutboxSchema, StoreAccess::Shared, StoreWork::Write);
}

}  // namespace

Result<void, StorageError> outbox_enqueue(std::string_view target, std::string_view from_id, std::string_view body) {
  {
    auto db = open_outbox();
    if (!db) return unexpected(std::move(db).error());
    auto stmt = db->prepare("INSERT INTO outbox (target, from_id, body, created_at) VALUES (?1, ?2, ?3, ?4)",
                            "queue message in the hub outbox");
    if (!stmt) return unexpected(std::move(stmt).error());
    const auto text = [](std::string_view v) { return v.data() == nullptr ? std::string_view("") : v; };
    stmt->bind(1, text(target)).bind(2, text(from_id)).bind(3, text(body)).bind(4, unix_now());
    if (auto r = stmt->run(); !r) return unexpected(std::move(r).error());
  }
  (void)write_marker(join(hub_dir(), kHasMessagesFile));
  return {};
}

Result<std::vector<OutboxRow>, StorageError> outbox_oldest(int limit) {
  auto db = open_outbox();
  if (!db) return unexpected(std::move(db).error());
  auto stmt = db->prepare("SELECT id, target, from_id, body, uid FROM outbox ORDER BY id LIMIT ?1", "read hub outbox");
  if (!stmt) return unexpected(std::move(stmt).error());
  stmt->bind(1, std::int64_t{limit});
  std::vector<OutboxRow> rows;
  for (;;) {
    auto step = stmt->step();
    if (!step) return unexpected(std::move(step).error());
    if (*step == Statement::Step::Done) break;
    rows.push_back(OutboxRow{stmt->column_int64(0), stmt->column_text(1).value_or(""),
                             stmt->column_text(2).value_or(""), stmt->column_text(3).value_or(""),
                             stmt->column_text(4).value_or("")});
  }
  return rows;
}

Result<void, StorageError> outbox_remove(std::int64_t id) {
  auto db = open_outbox();
  if (!db) return unexpected(std::move(db).error());
  auto stmt = db->prepare("DELETE FROM outbox WHERE id = ?1", "remove forwarded message from hub outbox");
  if (!stmt) return unexpected(std::move(stmt).error());
  stmt->bind(1, id);
  return stmt->run();
}

Result<std::int64_t, StorageError> outbox_count() {
  auto db = open_outbox();
  if (!db) return unexpected(std::move(db).error());
  auto stmt = db->prepare("SELECT COUNT(*) FROM outbox", "count hub outbox");
  if (!stmt) return unexpected(std::move(stmt).error());
  auto step = stmt->step();
  if (!step) return unexpected(std::move(step).error());
  return stmt->column_int64(0);
}

Result<std::optional<std::int64_t>, StorageError> outbox_oldest_time() {
  auto db = open_outbox();
  if (!db) return unexpected(std::move(db).error());
  auto stmt = db->prepare("SELECT MIN(created_at) FROM outbox", "oldest in hub outbox");
  if (!stmt) return unexpected(std::move(stmt).error());
  auto step = stmt->step();
  if (!step) return unexpected(std::move(step).error());
  if (stmt->column_type(0) == SQLITE_NULL) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{stmt->column_int64(0)};
}

}  // namespace kiv::hub
