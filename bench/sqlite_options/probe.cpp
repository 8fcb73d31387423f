// One build of SQLite under test: the operations kiv's commands repeat, each
// timed on its own, printed as one JSON line of medians in microseconds.
//
//   probe DIR ROUNDS
//
// DIR is an empty directory for the probe's files. The operations:
//   open_count   open a spool, WAL, prepare the pending count, step, close
//                (what `kiv list` does per perch, and a hook with messages)
//   open_insert  open, WAL, synchronous OFF, insert one row, close (the
//                spool-path send without its flush, which would hide the CPU)
//   hot_insert   one INSERT on an open connection inside a transaction
//                (the statement machinery and allocator alone)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTable =
    "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
    "delivered INTEGER NOT NULL DEFAULT 0)";
constexpr const char* kInsert = "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, 0)";
constexpr const char* kPending =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

[[noreturn]] void fail(const char* what, sqlite3* db) {
  std::fprintf(stderr, "probe: %s: %s\n", what, db != nullptr ? sqlite3_errmsg(db) : "");
  std::exit(1);
}

sqlite3* open(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    fail("open", db);
  }
  sqlite3_busy_timeout(db, 5000);
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) fail("wal", db);
  return db;
}

void insert(sqlite3* db, sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_bind_text(stmt, 1, "alice", -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, "a message of a usual length, a line or two of text", -1, SQLITE_STATIC);
  sqlite3_bind_int64(stmt, 3, 1767225600);
  if (sqlite3_step(stmt) != SQLITE_DONE) fail("insert", db);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double time_us(int rounds, F&& f) {
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    const auto begin = Clock::now();
    f();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  return median(samples);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: probe DIR ROUNDS\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int rounds = std::max(1, std::atoi(argv[2]));
  const std::string spool = dir + "/spool.db";
  {
    sqlite3* db = open(spool);
    if (sqlite3_exec(db, kTable, nullptr, nullptr, nullptr) != SQLITE_OK) fail("schema", db);
    sqlite3_close_v2(db);
  }

  const double open_count = time_us(rounds, [&] {
    sqlite3* db = open(spool);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, kPending, -1, &stmt, nullptr) != SQLITE_OK) fail("prepare count", db);
    sqlite3_bind_int64(stmt, 1, 1767225600);
    if (sqlite3_step(stmt) != SQLITE_ROW) fail("count", db);
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
  });

  const double open_insert = time_us(rounds, [&] {
    sqlite3* db = open(spool);
    sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr) != SQLITE_OK) fail("prepare insert", db);
    insert(db, stmt);
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
  });

  sqlite3* db = open(spool);
  sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr) != SQLITE_OK) fail("prepare insert", db);
  const double hot_insert = time_us(rounds * 20, [&] { insert(db, stmt); });
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);

  std::printf("{\"open_count\":%.2f,\"open_insert\":%.2f,\"hot_insert\":%.3f}\n", open_count, open_insert, hot_insert);
  return 0;
}
