// The baselines' storage, done the way a user's straightforward program would
// do it: Debian's libsqlite3 with SQLite's defaults. This code is built into a
// shared library of its own (kiv_bench_system_sqlite) that links the system's
// libsqlite3, so its calls reach that library while kiv's code in the same
// process uses kiv's own SQLite (whose symbols the benchmark program does not
// export). system_sqlite_version() tells which library answered.
//
// Every function opens its file, sets journal_mode=WAL and busy_timeout=5000,
// runs `schema_sql` (CREATE TABLE IF NOT EXISTS ...), does its work and
// closes, so the last connection to close checkpoints and deletes -wal/-shm.
// Failures come back as false, -1 or nullopt; nothing is printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::bench {

// sqlite3_libversion() and sqlite3_sourceid() of the library these functions use.
std::string system_sqlite_version();

// One INSERT into the messages table, with created_at `now` and no expiry.
bool system_sqlite_enqueue(const std::string& file, const char* schema_sql, std::string_view from,
                           std::string_view body, std::int64_t now);

// The pending count (not delivered and not expired at `now`); -1 on any error.
std::int64_t system_sqlite_pending_count(const std::string& file, const char* schema_sql, std::int64_t now);

// The address stored for `id` in the agents table.
std::optional<std::string> system_sqlite_registered_address(const std::string& file, const char* schema_sql,
                                                            std::string_view id);

}  // namespace kiv::bench
