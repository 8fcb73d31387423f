/*
 * Holds messages for the hub in a local SQLite store until they are forwarded or refused.
 * outbox_enqueue adds a row, outbox_oldest reads rows in queue order and leaves them in place, and
 * the caller then ends each with outbox_remove or outbox_set_aside; after a crash in between, the
 * row is read again with the same uid. Each call opens the store afresh, so nothing is shared in
 * memory between calls. Rows with an empty workspace count as belonging to whichever workspace is
 * asked for.
 */
#include "hub/outbox.hpp"

#include <sqlite3.h>

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/store.hpp"
#include "hub/settings.hpp"

namespace kiv::hub {

namespace {

// AUTOINCREMENT never hands out an id twice, even after its row is deleted. Id order is therefore
// queue order, and a row moved to `refused` can keep its id without clashing with a later one.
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
    "  uid TEXT NOT NULL DEFAULT (lower(hex(randomblob(16)))),\n"
    // The hub workspace the row was queued for ('': queued before rows
    // recorded it; forwarded to whichever workspace is joined).
    "  workspace TEXT NOT NULL DEFAULT ''\n"
    ")";
// The query names the `workspace` column, and the ALTER adds it to a table that lacks it, giving
// the old rows ''.
const StoreSchema kOutboxSchema{"outbox", kOutboxTableSql, "SELECT workspace FROM outbox",
                                "ALTER TABLE outbox ADD COLUMN workspace TEXT NOT NULL DEFAULT ''"};

constexpr const char* kRefusedTableSql =
    "CREATE TABLE IF NOT EXISTS refused (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  target TEXT NOT NULL,\n"
    "  from_id TEXT NOT NULL,\n"
    "  body TEXT NOT NULL,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  uid TEXT NOT NULL,\n"
    "  workspace TEXT NOT NULL,\n"
    "  refused_at INTEGER NOT NULL,\n"
    "  reason TEXT NOT NULL\n"
    ")";
const StoreSchema kRefusedSchema{"refused", kRefusedTableSql, "SELECT reason FROM refused", nullptr};

// The results of making the directory and the file are dropped; only the opening of the store
// decides success.
Result<Database, StorageError> open_outbox(const StoreSchema& schema = kOutboxSchema) {
  const auto dir = hub_dir();
  (void)create_private_directories(dir);
  (void)create_private_file(outbox_path());
  return open_store(outbox_path(), schema, StoreAccess::Shared, StoreWork::Write);
}

// `sql` must be a COUNT with the workspace as its only parameter: a count yields one row even for
// an empty table, so column 0 is read without asking whether a row came.
Result<std::int64_t, StorageError> count_of(const char* sql, std::string_view workspace, std::string_view context) {
  auto db = open_outbox();
  if (!db) return unexpected(std::move(db).error());
  auto stmt = db->prepare(sql, context);
  if (!stmt) return unexpected(std::move(stmt).error());
  stmt->bind(1, workspace);
  auto step = stmt->step();
  if (!step) return unexpected(std::move(step).error());
  return stmt->column_int64(0);
}

}  // namespace

Result<void, StorageError> outbox_enqueue(std::string_view target, std::string_view from_id, std::string_view body,
                                          std::string_view workspace) {
  {
    auto db = open_outbox();
    if (!db) return unexpected(std::move(db).error());
    auto stmt = db->prepare(
        "INSERT INTO outbox (target, from_id, body, created_at, workspace) VALUES (?1, ?2, ?3, ?4, ?5)",
        "queue message in the hub outbox");
    if (!stmt) return unexpected(std::move(stmt).error());
    // A default-made view has a null pointer, which SQLite takes as NULL, and the NOT NULL columns
    // would refuse the row. An empty text is stored instead.
    const auto text = [](std::string_view v) { return v.data() == nullptr ? std::string_view("") : v; };
    stmt->bind(1, text(target)).bind(2, text(from_id)).bind(3, text(body)).bind(4, unix_now()).bind(5, text(workspace));
    if (auto r = stmt->run(); !r) return unexpected(std::move(r).error());
  }
  (void)write_marker(join(hub_dir(), kHasMessagesFile));
  return {};
}

// With row 1 queued for '', row 2 for 'a' and row 3 for 'b', asking for 'a' gives rows 1 and 2;
// row 3 waits until 'b' is asked for.
Result<std::vector<OutboxRow>, StorageError> outbox_oldest(int limit, std::string_view workspace) {
  auto db = open_outbox();
  if (!db) return unexpected(std::move(db).error());
  auto stmt = db->prepare(
      "SELECT id, target, from_id, body, uid FROM outbox WHERE workspace IN ('', ?2) ORDER BY id LIMIT ?1",
      "read hub outbox");
  if (!stmt) return unexpected(std::move(stmt).error());
  stmt->bind(1, std::int64_t{limit}).bind(2, workspace);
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

// Removing an id that is not there succeeds and changes nothing.
Result<void, StorageError> outbox_remove(std::int64_t id) {
  auto db = open_outbox();
  if (!db) return unexpected(std::move(db).error());
  auto stmt = db->prepare("DELETE FROM outbox WHERE id = ?1", "remove forwarded message from hub outbox");
  if (!stmt) return unexpected(std::move(stmt).error());
  stmt->bind(1, id);
  return stmt->run();
}

Result<std::int64_t, StorageError> outbox_count(std::string_view workspace) {
  return count_of("SELECT COUNT(*) FROM outbox WHERE workspace IN ('', ?1)", workspace, "count hub outbox");
}

// The exact complement of outbox_count: for one workspace the two add up to the whole table, if
// nothing changes between the calls.
Result<std::int64_t, StorageError> outbox_count_elsewhere(std::string_view workspace) {
  return count_of("SELECT COUNT(*) FROM outbox WHERE workspace NOT IN ('', ?1)", workspace,
                  "count hub outbox of other workspaces");
}

Result<std::optional<std::int64_t>, StorageError> outbox_oldest_time(std::string_view workspace) {
  auto db = open_outbox();
  if (!db) return unexpected(std::move(db).error());
  auto stmt = db->prepare("SELECT MIN(created_at) FROM outbox WHERE workspace IN ('', ?1)", "oldest in hub outbox");
  if (!stmt) return unexpected(std::move(stmt).error());
  stmt->bind(1, workspace);
  auto step = stmt->step();
  if (!step) return unexpected(std::move(step).error());
  // MIN over no rows still yields a row, holding NULL. Read as an integer that would be 0, a time
  // in 1970, so an empty outbox is told apart by the column's type.
  if (stmt->column_type(0) == SQLITE_NULL) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{stmt->column_int64(0)};
}

// Moves the row in one transaction, so it is neither committed to both tables nor lost between
// them. An unknown id copies and deletes nothing and still succeeds.
Result<void, StorageError> outbox_set_aside(std::int64_t id, std::string_view reason) {
  // The outbox table first (brought up to date), then the refused one.
  if (auto db = open_outbox(); !db) return unexpected(std::move(db).error());
  auto db = open_outbox(kRefusedSchema);
  if (!db) return unexpected(std::move(db).error());
  WriteTransaction tx(*db);
  if (auto r = tx.begin("set aside a refused hub message"); !r) return r;
  auto copy = db->prepare(
      "INSERT INTO refused (id, target, from_id, body, created_at, uid, workspace, refused_at, reason) "
      "SELECT id, target, from_id, body, created_at, uid, workspace, ?2, ?3 FROM outbox WHERE id = ?1",
      "set aside a refused hub message");
  if (!copy) return unexpected(std::move(copy).error());
  copy->bind(1, id).bind(2, unix_now()).bind(3, reason);
  if (auto r = copy->run(); !r) return r;
  // Must follow the copy, which reads the row deleted here.
  auto remove = db->prepare("DELETE FROM outbox WHERE id = ?1", "set aside a refused hub message");
  if (!remove) return unexpected(std::move(remove).error());
  remove->bind(1, id);
  if (auto r = remove->run(); !r) return r;
  return tx.commit("set aside a refused hub message");
}

Result<std::vector<RefusedRow>, StorageError> outbox_refused() {
  auto db = open_outbox(kRefusedSchema);
  if (!db) return unexpected(std::move(db).error());
  // length() of a text counts characters; the cast makes it count bytes, so "é" in UTF-8 gives 2,
  // not 1.
  auto stmt = db->prepare("SELECT target, from_id, length(CAST(body AS BLOB)), refused_at, reason FROM refused "
                          "WHERE id > ?1 ORDER BY id",
                          "read refused hub messages");
  if (!stmt) return unexpected(std::move(stmt).error());
  // Ids come from the outbox, where they start at 1, so this bound lets all refused rows through.
  stmt->bind(1, std::int64_t{0});
  std::vector<RefusedRow> rows;
  for (;;) {
    auto step = stmt->step();
    if (!step) return unexpected(std::move(step).error());
    if (*step == Statement::Step::Done) break;
    rows.push_back(RefusedRow{stmt->column_text(0).value_or(""), stmt->column_text(1).value_or(""),
                              stmt->column_int64(2), stmt->column_int64(3), stmt->column_text(4).value_or("")});
  }
  return rows;
}

}  // namespace kiv::hub
