#include "system_sqlite.hpp"

#include <sqlite3.h>

namespace kiv::bench {

namespace {

// An owned handle, closed with SQLite's default close.
struct Connection {
  sqlite3* db = nullptr;
  explicit Connection(const std::string& file) {
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db);
      db = nullptr;
    }
  }
  ~Connection() { sqlite3_close_v2(db); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool exec(const char* sql) const { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
};

struct Stmt {
  sqlite3_stmt* stmt = nullptr;
  Stmt(const Connection& c, const char* sql) { sqlite3_prepare_v2(c.db, sql, -1, &stmt, nullptr); }
  ~Stmt() { sqlite3_finalize(stmt); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
};

// open, the two pragmas, the schema statement.
bool open_plainly(const Connection& c, const char* schema_sql) {
  return c.db != nullptr && c.exec("PRAGMA journal_mode=WAL") && c.exec("PRAGMA busy_timeout=5000") &&
         c.exec(schema_sql);
}

// The messages table as the straightforward program keeps it up to date: the
// column added since the first spools, its failure ignored.
bool open_spool_plainly(const Connection& c, const char* schema_sql) {
  return open_plainly(c, schema_sql) &&
         (c.exec("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0"), true);
}

}  // namespace

std::string system_sqlite_version() { return std::string(sqlite3_libversion()) + " " + sqlite3_sourceid(); }

bool system_sqlite_enqueue(const std::string& file, const char* schema_sql, std::string_view from,
                           std::string_view body, std::int64_t now) {
  Connection c(file);
  if (!open_spool_plainly(c, schema_sql)) return false;
  Stmt s(c, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4)");
  if (s.stmt == nullptr) return false;
  sqlite3_bind_text(s.stmt, 1, from.data(), static_cast<int>(from.size()), SQLITE_STATIC);
  sqlite3_bind_text(s.stmt, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
  sqlite3_bind_int64(s.stmt, 3, now);
  sqlite3_bind_int64(s.stmt, 4, 0);
  return sqlite3_step(s.stmt) == SQLITE_DONE;
}

std::int64_t system_sqlite_pending_count(const std::string& file, const char* schema_sql, std::int64_t now) {
  Connection c(file);
  if (!open_spool_plainly(c, schema_sql)) return -1;
  Stmt s(c,
         "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)");
  if (s.stmt == nullptr) return -1;
  sqlite3_bind_int64(s.stmt, 1, now);
  if (sqlite3_step(s.stmt) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(s.stmt, 0);
}

std::optional<std::string> system_sqlite_registered_address(const std::string& file, const char* schema_sql,
                                                            std::string_view id) {
  Connection c(file);
  if (!open_plainly(c, schema_sql)) return std::nullopt;
  Stmt s(c, "SELECT address FROM agents WHERE id = ?1");
  if (s.stmt == nullptr) return std::nullopt;
  sqlite3_bind_text(s.stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  if (sqlite3_step(s.stmt) != SQLITE_ROW || sqlite3_column_type(s.stmt, 0) != SQLITE_TEXT) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 0)),
                     static_cast<std::size_t>(sqlite3_column_bytes(s.stmt, 0)));
}

}  // namespace kiv::bench
