// How the spool and the registry open their files: the store connection's
// policy (log handling, busy wait, schema check) over the handles of
// common/sqlite.hpp.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"
#include "common/sqlite.hpp"
#include "common/storage_error.hpp"

namespace kiv {

// --- The spool's and the registry's way of opening their files ---------------
//
// Both are small SQLite files that many processes open for a moment each. A
// connection opened here differs from Database::open in how it treats the
// write-ahead log (see store.cpp for the reason behind every step):
//   - the -wal and -shm files stay in place when it closes, and closing does
//     not checkpoint; the log is bounded instead after each commit;
//   - a commit is durable when it returns (synchronous=FULL);
//   - it waits up to 5000 ms for a lock held by another connection;
//   - the schema statements run only when the one checking query finds the
//     table, the column or the WAL journal mode missing.
// The file stays an ordinary SQLite database in WAL mode that any SQLite
// program reads, log included.

// What a store file must hold.
struct StoreSchema {
  const char* table = nullptr;       // the table's name
  const char* create_sql = nullptr;  // its CREATE TABLE IF NOT EXISTS statement
  // A statement that compiles exactly when the table exists in its current
  // form (for example "SELECT <newest column> FROM <table>"); never run.
  const char* probe_sql = nullptr;
  // For a table that exists but fails the probe: the ALTER TABLE statement
  // that brings it up to date (its failure is ignored), or nullptr.
  const char* add_column_sql = nullptr;
};

enum class StoreAccess {
  // The connection shares the file with every other connection throughout.
  Shared,
  // For a short operation on a file that is mostly not open elsewhere (a
  // perch's spool, counted by list and doctor and written by a send to an
  // agent that is not running; the registry, read by each send): the
  // connection first tries to have the file to itself, which spares it the
  // shared-memory index; when any other connection has the file open it
  // shares the file like Shared.
  AloneIfFree,
};

// What the operation on the connection does with the file's rows.
enum class StoreWork {
  // Only reads them. The connection still writes when it has to create or
  // migrate the schema, and then syncs like a writing one.
  Read,
  // Writes them: every commit is synced (synchronous=FULL).
  Write,
};

// Opens `file` (creating it when absent) with the schema in place. A failure
// of the open, the journal mode, the check or the CREATE TABLE statement is
// returned, with the file's path in the error's context.
Result<Database, StorageError> open_store(const std::filesystem::path& file, const StoreSchema& schema,
                                          StoreAccess access, StoreWork work);

// A store connection with the operation's first statement compiled on it.
// The statement is declared last, so it is finalized before the connection
// closes.
struct PreparedStore {
  Database db;
  Statement statement;
};

// Like open_store, and compiles `sql` (`context` names it in errors). The
// statement serves as the schema check in place of schema.probe_sql, so it
// must compile exactly when the table is there in its current form (a query
// that names the newest column does); the check then costs no compile of its
// own. When the schema had to be made or migrated, `sql` is compiled after.
Result<PreparedStore, StorageError> open_store_prepared(const std::filesystem::path& file, const StoreSchema& schema,
                                                        StoreAccess access, StoreWork work, const char* sql,
                                                        std::string_view context);

// Whether the write-ahead log of the connection's database may hold a
// commit that the connection's view leaves out, so that a later connection
// which rebuilds its index from the log (the first to open the file once
// all have closed, or one that has the file to itself) could find rows this
// one does not see. That is what a writer killed inside the flush of its
// commit leaves behind: its frames are in the log, and the shared index,
// which it updates only after the flush, does not list them. The next
// commit writes over such frames and so ends them.
//
// Call it inside a write transaction (no other writer can then change the
// log or the index). A connection that has the file to itself built its
// index from the log when it first read, so for it the answer is false.
// Otherwise the answer is true when the frame right after the last one the
// index lists carries the log's current salts (it was written after the
// log was last started), and when the log or the index cannot be read:
// "may" errs on the side of yes.
bool log_may_hold_unseen_commit(Database& db);

// The log size, in frames (pages), past which a commit through a store
// connection checkpoints and truncates the log.
inline constexpr int kStoreLogFrameLimit = 16;

// The longest wait for a lock held by another connection.
inline constexpr int kStoreBusyTimeoutMs = 5000;

}  // namespace kiv
