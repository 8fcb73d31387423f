// The table statements as SQLite keeps them in sqlite_master: the creating
// statements without "IF NOT EXISTS". Written out here, not taken from the
// code under test, so that the tests compare against the exact text.
#pragma once

namespace kiv::test {

inline constexpr const char* kStoredMessagesSql =
    "CREATE TABLE messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0\n"
    "        )";

inline constexpr const char* kStoredAgentsSql =
    "CREATE TABLE agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

}  // namespace kiv::test
