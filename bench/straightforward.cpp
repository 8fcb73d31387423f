#include "straightforward.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"

namespace kiv::bench {

namespace {

// An owned handle, closed with SQLite's default close.
struct Connection {
  sqlite3* db = nullptr;
  explicit Connection(const std::filesystem::path& file) {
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

// open, the two pragmas, the schema statements.
bool open_spool_plainly(const Connection& c) {
  return c.db != nullptr && c.exec("PRAGMA journal_mode=WAL") && c.exec("PRAGMA busy_timeout=5000") &&
         c.exec(kMessagesTableSql) &&
         (c.exec("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0"), true);
}

}  // namespace

bool straightforward_enqueue(const std::filesystem::path& spool, std::string_view from, std::string_view body) {
  Connection c(spool);
  if (!open_spool_plainly(c)) return false;
  Stmt s(c, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4)");
  if (s.stmt == nullptr) return false;
  sqlite3_bind_text(s.stmt, 1, from.data(), static_cast<int>(from.size()), SQLITE_STATIC);
  sqlite3_bind_text(s.stmt, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
  sqlite3_bind_int64(s.stmt, 3, unix_now());
  sqlite3_bind_int64(s.stmt, 4, 0);
  return sqlite3_step(s.stmt) == SQLITE_DONE;
}

std::int64_t straightforward_pending_count(const std::filesystem::path& spool) {
  Connection c(spool);
  if (!open_spool_plainly(c)) return -1;
  Stmt s(c,
         "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)");
  if (s.stmt == nullptr) return -1;
  sqlite3_bind_int64(s.stmt, 1, unix_now());
  if (sqlite3_step(s.stmt) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(s.stmt, 0);
}

std::optional<std::string> straightforward_registered_address(const std::filesystem::path& registry,
                                                              std::string_view id) {
  Connection c(registry);
  if (c.db == nullptr || !c.exec("PRAGMA journal_mode=WAL") || !c.exec("PRAGMA busy_timeout=5000") ||
      !c.exec(kAgentsTableSql)) {
    return std::nullopt;
  }
  Stmt s(c, "SELECT address FROM agents WHERE id = ?1");
  if (s.stmt == nullptr) return std::nullopt;
  sqlite3_bind_text(s.stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  if (sqlite3_step(s.stmt) != SQLITE_ROW || sqlite3_column_type(s.stmt, 0) != SQLITE_TEXT) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 0)),
                     static_cast<std::size_t>(sqlite3_column_bytes(s.stmt, 0)));
}

bool bare_deliver(std::uint16_t port, std::string_view from, std::string_view body) {
  const std::string payload = format_message(from, body);
  std::string frame(4, '\0');
  const std::uint32_t length = htonl(static_cast<std::uint32_t>(payload.size()));
  std::memcpy(frame.data(), &length, 4);
  frame += payload;

  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ok = ok && ::write(sock, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
  ::close(sock);
  return ok;
}

}  // namespace kiv::bench
