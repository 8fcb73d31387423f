/*
 * Wraps SQLite's C handles in move-only owners and turns failed calls into StorageError values. A
 * Database hands out Statements, which keep their own copy of the raw connection pointer to fetch
 * error messages. WriteTransaction drives its connection through exec and remembers in open_
 * whether a rollback is still owed. SQLite keeps its message per connection, so an error is
 * captured before the next call can replace it.
 */
#include "common/sqlite.hpp"

#include <sqlite3.h>

#include <string_view>

#include <fmt/format.h>

#include "common/system.hpp"

namespace kiv {

std::string StorageError::text() const {
  if (sqlite_code != 0) return fmt::format("{}: {} (SQLite code {})", context, message, sqlite_code);
  if (os_error) return fmt::format("{}: {}", context, os_error_text(os_error));
  return fmt::format("{}: {}", context, message);
}

bool StorageError::busy() const noexcept {
  // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY.
  const int primary = sqlite_code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Statements already prepared stay usable after a move, since they hold the raw handle and not a
// pointer to this object.
Database::Database(Database&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Database::~Database() {
  // With statements still unfinalized, close_v2 defers the real close until the last one is
  // finalized, so a Statement may outlive its Database.
  if (db_) sqlite3_close_v2(db_);
}

StorageError Database::error(std::string_view context, int code) const {
  StorageError e;
  e.context = std::string(context);
  e.sqlite_code = code;
  // Without a handle there is no connection to ask, so the code's generic text is used.
  e.message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
  return e;
}

Result<Database, StorageError> Database::open(const std::filesystem::path& path, int busy_timeout_ms) {
  sqlite3* raw = nullptr;
  const std::string utf8 = path_text(path);
  const int rc = sqlite3_open_v2(utf8.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Database db(raw);  // owns the handle even when the open failed
  if (rc != SQLITE_OK) {
    StorageError e = db.error(fmt::format("open {}", utf8), rc);
    return unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, busy_timeout_ms);
  return db;
}

Result<void, StorageError> Database::exec(const char* sql, std::string_view context) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return unexpected(error(context, rc));
  return {};
}

Result<Statement, StorageError> Database::prepare(const char* sql, std::string_view context) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in `sql` is compiled; the null last argument drops where the rest
  // begins.
  const int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return unexpected(error(context, rc));
  }
  return Statement(stmt, db_, std::string(context));
}

Statement Database::adopt_statement(sqlite3_stmt* stmt, std::string_view context) const {
  return Statement(stmt, db_, std::string(context));
}

WriteTransaction::~WriteTransaction() {
  if (open_) (void)db_.exec("ROLLBACK", "roll back");
}

Result<void, StorageError> WriteTransaction::begin(std::string_view context) {
  auto r = db_.exec("BEGIN IMMEDIATE", context);
  // Stays false when BEGIN fails, so the destructor does not roll back a transaction this guard
  // never started.
  open_ = r.has_value();
  return r;
}

Result<void, StorageError> WriteTransaction::commit(std::string_view context) {
  // The result already holds its own copy of COMMIT's message, so the ROLLBACK below cannot
  // overwrite what the caller sees.
  auto r = db_.exec("COMMIT", context);
  if (r) {
    open_ = false;
  } else {
    // A failed COMMIT may leave the transaction open: it is ended here.
    (void)db_.exec("ROLLBACK", "roll back");
    open_ = false;
  }
  return r;
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(other.stmt_), db_(other.db_), context_(std::move(other.context_)) {
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    db_ = other.db_;
    context_ = std::move(other.context_);
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` may go away before step(). After a
  // step, reset() must come before binding again.
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Result<Statement::Step, StorageError> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  StorageError e;
  e.context = context_;
  e.sqlite_code = rc;
  e.message = sqlite3_errmsg(db_);
  return unexpected(std::move(e));
}

Result<void, StorageError> Statement::run() {
  for (;;) {
    auto s = step();
    if (!s) return unexpected(std::move(s).error());
    if (*s == Step::Done) return {};
  }
}

// sqlite3_reset repeats the last step's error, which step() already returned, so it is dropped.
void Statement::reset() noexcept { (void)sqlite3_reset(stmt_); }

int Statement::column_count() const noexcept { return sqlite3_column_count(stmt_); }

int Statement::column_type(int column) const noexcept { return sqlite3_column_type(stmt_, column); }

std::int64_t Statement::column_int64(int column) const noexcept { return sqlite3_column_int64(stmt_, column); }

std::optional<std::string> Statement::column_text(int column) const {
  // Checked first because sqlite3_column_text would convert a number to text.
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked after the text call, so it counts that UTF-8 form; using the length keeps embedded NULs.
  const int n = sqlite3_column_bytes(stmt_, column);
  return std::string(p ? p : "", static_cast<std::size_t>(n));
}

std::optional<std::uint32_t> Statement::column_u32(int column) const noexcept {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
  const std::int64_t v = sqlite3_column_int64(stmt_, column);
  // 4294967295 passes, while 4294967296 is refused here instead of being cut to 0 by the cast.
  if (v < 0 || v > 0xFFFFFFFFLL) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace kiv
