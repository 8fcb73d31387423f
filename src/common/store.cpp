#include "common/store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "common/system.hpp"

namespace kiv {

// --- Store connections ------------------------------------------------------
//
// What a store operation costs is almost all file-system work, not SQL. Opened
// with SQLite's defaults, each connection creates the -wal and -shm files, and
// the last one to close checkpoints the log into the database and deletes both
// files again: five device flushes and four directory changes for a single
// INSERT. The steps below keep the flush that makes the commit durable, and
// every few sends the checkpoint that keeps the log short.

namespace {

// A busy handler in the spirit of SQLite's own (which PRAGMA busy_timeout
// installs) but fairer. A lock here is held for one commit, a fraction of a
// millisecond up to a few, and when many senders queue on one spool whoever
// retries first when it comes free gets it. SQLite's steps (1, 2, 5, 10 ...
// 100 ms) favour the newest waiters, who retry most often, and leave the
// lock idle for most of the long sleeps: with 32 senders the unluckiest wait
// seconds. Here the first retry comes after 2 ms and each later one 30 us
// sooner, down to every 0.5 ms: the longer a process has waited, the more
// likely it is to be the one that finds the lock free. Each sleep is a
// quarter shorter or longer at random, so that waiting processes do not wake
// in lockstep.
//
// It gives up once kStoreBusyTimeoutMs have passed on the monotonic clock
// since the wait began. Not by adding up its nominal sleeps, as SQLite's own
// does: a sleep lasts at least what was asked, and on Windows each is rounded
// up to the timer's period (15.6 ms unless some program asked for finer), so
// ten thousand sleeps of a millisecond or two would take minutes there.
// SQLite numbers the calls of one wait from 0 (`count`) and starts again for
// each statement; a thread runs one SQLite call at a time, so the start of
// the current wait is kept per thread, set at its first call.
constexpr int kBusyFirstStepUs = 2000;
constexpr int kBusyLastStepUs = 500;
constexpr int kBusyStepDecreaseUs = 30;
constexpr int kBusyShrinkingSteps = (kBusyFirstStepUs - kBusyLastStepUs) / kBusyStepDecreaseUs;

thread_local std::chrono::steady_clock::time_point busy_wait_start;

int store_busy_handler(void*, int count) {
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) {
    busy_wait_start = now;
  } else if (now - busy_wait_start >= std::chrono::milliseconds(kStoreBusyTimeoutMs)) {
    return 0;
  }
  const int step = kBusyFirstStepUs - kBusyStepDecreaseUs * std::min(count, kBusyShrinkingSteps);
  unsigned short jitter = 0;
  sqlite3_randomness(sizeof jitter, &jitter);
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  vfs->xSleep(vfs, step * 3 / 4 + static_cast<int>(jitter % static_cast<unsigned>(step / 2 + 1)));
  return 1;
}

// Copies the log into the database and empties it (a truncating
// checkpoint; the store VFS empties the file in place, see truncate_log).
// Emptied, not just checkpointed: a connection opened afresh rebuilds its
// index of the log from the log itself and so cannot tell copied frames from
// new ones; the next writer would append to the log rather than start it
// over, and the log would only grow. First a passive checkpoint does the
// copying (two flushes) without keeping writers out; the truncation then
// takes the write lock only for a moment, and only while no reader uses the
// log. Nothing here waits for anybody: the busy handler is off meanwhile,
// and a reader or writer in the way leaves the log for a later commit to
// bound. Whatever was committed is durable already, so the result of either
// step is ignored.
void checkpoint_without_waiting(sqlite3* db, const char* schema) {
  sqlite3_busy_handler(db, nullptr, nullptr);
  int log = 0;
  int copied = 0;
  if (sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) == SQLITE_OK && copied == log) {
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  sqlite3_busy_handler(db, store_busy_handler, nullptr);
}

// The wal hook of every store connection: it runs after each commit with the
// number of frames in the log, and bounds the log past kStoreLogFrameLimit
// frames.
int bound_log(void*, sqlite3* db, const char* schema, int frames) {
  if (frames >= kStoreLogFrameLimit) checkpoint_without_waiting(db, schema);
  return SQLITE_OK;
}

// The VFS of store connections is the platform's own with one function
// replaced, this one; log files opened through it get one method of their
// own (truncate_log below).
//
// SQLite opens the -wal file with the create flag every time, and the unix
// VFS then syncs the directory at the log's first sync, in case the log is a
// new directory entry. With the log kept between connections that is one
// more device flush on nearly every send for nothing. So a log file that
// exists and is not empty is opened without the create flag; a missing or
// empty one is opened as SQLite asks. Its directory entry is durable all the
// same: whoever first wrote into it opened it with the create flag and
// synced the directory at that commit (emptying the log later, in place or
// by truncation, changes no directory entry). The one gap is a log that
// another program created and wrote without syncing (an agent at
// synchronous=NORMAL) moments before; there the commit's own sync makes ext4
// and xfs write the log's creation first.
bool is_non_empty_file(const char* name) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(std::filesystem::path(name), ec);
  return !ec && size > 0;
}

// Size of the log's header. A log whose header is not valid holds no
// frames: SQLite reads none of it and starts it afresh at the next commit.
constexpr int kLogHeaderSize = 32;

// The methods of log files opened through the store VFS: the base VFS's
// own, with xTruncate replaced. `base` is the table they copy; files of any
// other table keep theirs.
struct LogMethods {
  const sqlite3_io_methods* base = nullptr;
  sqlite3_io_methods methods{};
};

const LogMethods& log_methods(const sqlite3_io_methods* base);

// Empties the log in place instead of cutting it to zero bytes. SQLite
// truncates the log only to empty it, at the end of the truncating
// checkpoint that bounds it (bound_log), when every frame is in the database
// and the database is synced. A log cut to zero grows again with every
// following commit, and on ext4 and xfs syncing a file whose size changed
// means a journal commit of the file system on top of the data: about
// twice the cost of syncing a file rewritten within its size. So the header
// is overwritten with zeros and the file keeps its size. To SQLite, and to
// any other program that reads the file, a log with an invalid header is an
// empty log: the next commit writes a new header with new salts and its
// frames from the start, and the old frames behind them never pass the
// salt and checksum test again. That is how SQLite reuses a log it restarts
// itself; the file format does not change. Like the truncation it replaces,
// the overwrite is not synced: if it is lost, the old frames come back, and
// they hold what the database holds already.
int truncate_log(sqlite3_file* file, sqlite3_int64 size) {
  const sqlite3_io_methods* base = log_methods(nullptr).base;
  if (size == 0) {
    sqlite3_int64 current = 0;
    if (base->xFileSize(file, &current) == SQLITE_OK && current >= kLogHeaderSize) {
      static constexpr unsigned char kZeros[kLogHeaderSize] = {};
      return base->xWrite(file, kZeros, kLogHeaderSize, 0);
    }
  }
  return base->xTruncate(file, size);
}

// The table for log files, made from the first log's own table. The unix
// VFS gives every log file the same one.
const LogMethods& log_methods(const sqlite3_io_methods* base) {
  static const LogMethods log = [base] {
    LogMethods m;
    m.base = base;
    m.methods = *base;
    m.methods.xTruncate = truncate_log;
    return m;
  }();
  return log;
}

int open_store_file(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* base = static_cast<sqlite3_vfs*>(vfs->pAppData);
  const bool log = (flags & SQLITE_OPEN_WAL) != 0;
  int rc = SQLITE_CANTOPEN;
  bool opened = false;
  if (log && (flags & SQLITE_OPEN_CREATE) != 0 && name != nullptr && is_non_empty_file(name)) {
    // On failure the file is left unopened (pMethods null) and may be reused.
    int opened_as = 0;
    if (base->xOpen(base, name, file, flags & ~SQLITE_OPEN_CREATE, &opened_as) == SQLITE_OK) {
      if ((opened_as & SQLITE_OPEN_READONLY) == 0) {
        if (out_flags != nullptr) *out_flags = opened_as;
        rc = SQLITE_OK;
        opened = true;
      } else {
        // The unix VFS falls back to reading only when it cannot open a file
        // for writing, which includes a log deleted and made again by other
        // processes between its two tries; a read-only log would refuse this
        // connection's writes. So once more as SQLite asked.
        file->pMethods->xClose(file);
      }
    }
  }
  if (!opened) rc = base->xOpen(base, name, file, flags, out_flags);
  if (rc == SQLITE_OK && log && file->pMethods != nullptr) {
    const LogMethods& methods = log_methods(file->pMethods);
    if (file->pMethods == methods.base) file->pMethods = &methods.methods;
  }
  return rc;
}

// The name of the store VFS, registered once per process (it holds no data:
// a copy of the base VFS's table with xOpen replaced, and log files with one
// method replaced), or nullptr for SQLite's default VFS where that is not the
// unix one (only the unix VFS syncs directories, and only there was emptying
// the log in place measured).
//
// Names stay the base VFS's: it resolves every symbolic link along the path
// (one lstat per component). SQLite opens the database at the open but its
// -wal and -shm files by name when it first reads; were a linked directory
// on the way (a perch may be a link) re-pointed in between, a connection
// would pair one directory's database with another's log and index, and
// corrupt both. The resolved name ties all three to one directory.
const char* store_vfs_name() {
  static const char* const name = []() -> const char* {
    static sqlite3_vfs vfs{};
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr || std::string_view(base->zName) != "unix") return nullptr;
    vfs = *base;
    vfs.pNext = nullptr;
    vfs.zName = "kiv-store";
    vfs.pAppData = base;
    vfs.xOpen = open_store_file;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
    return vfs.zName;
  }();
  return name;
}

bool is_busy(const StorageError& e) { return (e.sqlite_code & 0xff) == SQLITE_BUSY; }

constexpr const char* kTableExistsSql = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1";

Result<bool, StorageError> table_exists(Database& db, const StoreSchema& schema, std::string_view where) {
  const std::string context = fmt::format("look for table {} in {}", schema.table, where);
  auto stmt = db.prepare(kTableExistsSql, context);
  if (!stmt) return unexpected(std::move(stmt).error());
  stmt->bind(1, std::string_view(schema.table));
  auto step = stmt->step();
  if (!step) return unexpected(std::move(step).error());
  return *step == Statement::Step::Row;
}

// Whether the file is in WAL mode, read from its header: bytes 18 and 19
// (the format's write and read versions) are 2 in WAL mode and 1 otherwise,
// and SQLite decides the same way. One read of two bytes through the
// connection's own file handle, where the journal_mode pragma costs a
// statement's compile and run. A new (empty) file is not in WAL mode.
bool header_says_wal(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr) {
    return false;
  }
  unsigned char versions[2] = {0, 0};
  if (file->pMethods->xRead(file, versions, 2, 18) != SQLITE_OK) return false;
  return versions[0] == 2 && versions[1] == 2;
}

// Runs a statement without parameters; the error's context ("<what> <where>")
// is only put together when there is an error.
Result<void, StorageError> run(Database& db, const char* sql, std::string_view what, std::string_view where) {
  const int rc = sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return unexpected(db.error(fmt::format("{} {}", what, where), rc));
  return {};
}

// Sets WAL mode, waiting for other connections as a busy handler would.
// Switching needs the file to itself, and SQLite does not call the busy
// handler for it: it reads the header under a shared lock and then asks for
// the exclusive one, which it refuses to wait for while holding the shared
// one. So when several processes open a new spool at once, all but one fail
// with SQLITE_BUSY at once, and a message could be lost. Here a refused
// switch is tried again after the busy handler's sleeps, until the file is in
// WAL mode (switched by this connection or by another) or the 5000 ms are up.
Result<void, StorageError> switch_to_wal(Database& db, std::string_view where) {
  for (int count = 0;; ++count) {
    const int rc = sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK || header_says_wal(db.get())) return {};
    if ((rc & 0xff) != SQLITE_BUSY || store_busy_handler(nullptr, count) == 0) {
      return unexpected(db.error(fmt::format("set journal_mode=WAL on {}", where), rc));
    }
  }
}

// FULL, SQLite's default, said outright: in WAL mode NORMAL syncs the log
// only at checkpoints, so the last commits before a power loss can be lost;
// FULL syncs the log at every commit. (OFF is out of the question.)
Result<void, StorageError> sync_fully(Database& db, std::string_view where) {
  return run(db, "PRAGMA synchronous=FULL", "set synchronous on", where);
}

// One attempt at opening a store connection; `alone` asks for the file to
// this connection only (see StoreAccess::AloneIfFree), failing with
// SQLITE_BUSY at once when another connection has it.
// `probe_sql` is the statement that checks the schema (schema.probe_sql, or
// the operation's own statement); when `kept` is given and the check passes,
// the compiled statement is handed over there instead of being finalized.
Result<Database, StorageError> open_store_once(const std::filesystem::path& file, const StoreSchema& schema,
                                               bool alone, StoreWork work, const char* probe_sql,
                                               sqlite3_stmt** kept) {
  const std::string where = path_text(file);
  sqlite3* raw = nullptr;
  // NOMUTEX: a connection lives on one thread for one operation.
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(where.c_str(), &raw, kFlags, store_vfs_name());
  Database db = Database::adopt(raw);  // owns the handle even when the open failed
  if (rc != SQLITE_OK) return unexpected(db.error(fmt::format("open {}", where), rc));

  // The log stays when the connection closes. Closing does not checkpoint
  // (the checkpoint costs two flushes and, by default, deletes the log and
  // the shared-memory file, which the next connection creates again); and
  // the log file is kept even where a close does checkpoint.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int*>(nullptr));
  int persist = 1;
  sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  // The log is bounded by bound_log after each commit instead of SQLite's
  // passive auto-checkpoint at 1000 frames (which it replaces).
  sqlite3_wal_hook(raw, bound_log, nullptr);

  // The journal mode is part of the file once set, so it is read from the
  // header before anything else (see header_says_wal).
  const bool wal = header_says_wal(raw);

  // Alone only on a file in WAL mode: a new or non-WAL file is converted by
  // a connection that shares it, the way SQLite expects; a connection that
  // held such a file alone would write it in rollback mode meanwhile, and
  // one that shares it would then fail to convert it.
  // Nor on a file this process may only read (SQLite then opens it read-only,
  // and a read-only handle cannot take the exclusive lock: the attempt fails
  // with an I/O error rather than SQLITE_BUSY). Shared, the connection still
  // reads it.
  alone = alone && wal && sqlite3_db_readonly(raw, "main") == 0;
  if (alone) {
    // With the file to itself a connection keeps the log index in its own
    // memory instead of the -shm file, and skips building and locking the
    // shared one. It takes an exclusive lock on the file when it first reads
    // and holds it until it closes: for a count a few dozen microseconds,
    // for an insert one commit with its flush (less than a default close,
    // which holds the same lock to checkpoint, two flushes).
    // Any other connection that has the file open holds a shared lock, so
    // the attempt fails at once with SQLITE_BUSY (no busy handler yet) and
    // the caller shares the file instead.
    if (auto r = run(db, "PRAGMA locking_mode=EXCLUSIVE", "set locking_mode on", where); !r) {
      return unexpected(std::move(r).error());
    }
  } else {
    sqlite3_busy_handler(raw, store_busy_handler, nullptr);
  }
  // The pragma runs only on a new file or one in another mode, and first,
  // before this connection has read anything of the file.
  if (!wal) {
    if (auto r = switch_to_wal(db, where); !r) return unexpected(std::move(r).error());
  }
  // Only a connection that commits needs the setting; a reading one leaves
  // out the statement unless it turns out to create the schema below.
  if (work == StoreWork::Write) {
    if (auto r = sync_fully(db, where); !r) return unexpected(std::move(r).error());
  }

  // Instead of the schema statements on every open, one compile tells
  // whether they are needed: the probe compiles exactly when the table is
  // there in its current form (compiling loads the schema, the first read of
  // the file). On an existing store the CREATE TABLE IF NOT EXISTS would do
  // nothing and the ALTER TABLE would fail and be ignored, so skipping both
  // changes nothing; a new or older file still gets them.
  sqlite3_stmt* probe = nullptr;
  const int probed = sqlite3_prepare_v2(raw, probe_sql, -1, &probe, nullptr);
  const bool current = probed == SQLITE_OK;
  if (current && kept != nullptr) {
    *kept = probe;
  } else {
    sqlite3_finalize(probe);
  }
  if (!current && (probed & 0xff) != SQLITE_ERROR) {  // busy, not a database, I/O ...
    return unexpected(db.error(fmt::format("read schema of {}", where), probed));
  }

  if (current) return db;

  if (work == StoreWork::Read) {
    if (auto r = sync_fully(db, where); !r) return unexpected(std::move(r).error());
  }
  auto table = table_exists(db, schema, where);
  if (!table) return unexpected(std::move(table).error());
  if (!*table) {
    if (auto r = db.exec(schema.create_sql, fmt::format("create table {} in {}", schema.table, where)); !r) {
      return unexpected(std::move(r).error());
    }
    // A new file starts with an empty log, once: otherwise every connection
    // until the log is next bounded would read the creation's pages from the
    // log when it opens.
    checkpoint_without_waiting(raw, "main");
  } else if (schema.add_column_sql != nullptr) {
    // An older table: the migration. Another process may run it at the
    // same moment, so its failure is ignored.
    (void)db.exec(schema.add_column_sql, "add column");
  }
  return db;
}

}  // namespace

namespace {

Result<Database, StorageError> open_store_probing(const std::filesystem::path& file, const StoreSchema& schema,
                                                  StoreAccess access, StoreWork work, const char* probe_sql,
                                                  sqlite3_stmt** kept) {
  if (access == StoreAccess::AloneIfFree) {
    auto db = open_store_once(file, schema, /*alone=*/true, work, probe_sql, kept);
    if (db || !is_busy(db.error())) return db;
  }
  return open_store_once(file, schema, /*alone=*/false, work, probe_sql, kept);
}

}  // namespace

namespace {

// What the log and its index say, read through the connection's own handles
// (the file formats are SQLite's documented WAL and wal-index formats).
constexpr int kLogFrameHeaderSize = 24;
constexpr int kIndexHeaderSize = 48;  // the index header, kept twice in a row
constexpr int kIndexMaxFrameOffset = 16;
constexpr int kIndexIsInitOffset = 12;
constexpr int kLogSaltOffset = 16;       // in the log header
constexpr int kFrameSaltOffset = 8;      // in a frame header
constexpr std::uint32_t kLogMagic = 0x377f0682;  // low bit: checksum byte order

std::uint32_t big_endian_u32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

bool has_file_to_itself(Database& db) {
  auto stmt = db.prepare("PRAGMA main.locking_mode", "read locking_mode");
  if (!stmt) return false;
  auto step = stmt->step();
  return step && *step == Statement::Step::Row && stmt->column_text(0).value_or("") == "exclusive";
}

}  // namespace

bool log_may_hold_unseen_commit(Database& db) {
  if (has_file_to_itself(db)) return false;
  sqlite3_file* main_file = nullptr;
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_FILE_POINTER, &main_file) != SQLITE_OK ||
      sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || main_file == nullptr ||
      main_file->pMethods == nullptr || main_file->pMethods->iVersion < 2 || log == nullptr ||
      log->pMethods == nullptr) {
    return true;
  }
  // The index's first region, as mapped by this connection already (not
  // extended: a connection that shares the file has it).
  volatile void* region = nullptr;
  if (main_file->pMethods->xShmMap(main_file, 0, 32768, 0, &region) != SQLITE_OK || region == nullptr) return true;
  unsigned char index[2 * kIndexHeaderSize];
  for (std::size_t i = 0; i < sizeof index; ++i) index[i] = static_cast<volatile unsigned char*>(region)[i];
  // Both copies agree while a write transaction is open (a writer killed
  // halfway through the header makes the next reader rebuild it).
  if (std::memcmp(index, index + kIndexHeaderSize, kIndexHeaderSize) != 0 || index[kIndexIsInitOffset] == 0) {
    return true;
  }
  std::uint32_t max_frame = 0;  // in the machine's byte order
  std::memcpy(&max_frame, index + kIndexMaxFrameOffset, sizeof max_frame);

  unsigned char header[kLogHeaderSize];
  if (log->pMethods->xRead(log, header, kLogHeaderSize, 0) != SQLITE_OK) return false;  // short: an empty log
  if ((big_endian_u32(header) & ~std::uint32_t{1}) != kLogMagic) return false;  // emptied: nothing in it counts
  const std::uint32_t page_size = big_endian_u32(header + 8);
  const sqlite3_int64 next = kLogHeaderSize + sqlite3_int64{max_frame} * (kLogFrameHeaderSize + page_size);
  unsigned char frame[kLogFrameHeaderSize];
  const int read = log->pMethods->xRead(log, frame, kLogFrameHeaderSize, next);
  if (read == SQLITE_IOERR_SHORT_READ) return false;  // the log ends there
  if (read != SQLITE_OK) return true;
  return std::memcmp(frame + kFrameSaltOffset, header + kLogSaltOffset, 8) == 0;
}

Result<Database, StorageError> open_store(const std::filesystem::path& file, const StoreSchema& schema,
                                          StoreAccess access, StoreWork work) {
  return open_store_probing(file, schema, access, work, schema.probe_sql, nullptr);
}

Result<PreparedStore, StorageError> open_store_prepared(const std::filesystem::path& file, const StoreSchema& schema,
                                                        StoreAccess access, StoreWork work, const char* sql,
                                                        std::string_view context) {
  sqlite3_stmt* kept = nullptr;
  auto db = open_store_probing(file, schema, access, work, sql, &kept);
  if (!db) return unexpected(std::move(db).error());
  PreparedStore store{std::move(*db), Statement()};
  if (kept != nullptr) {
    store.statement = store.db.adopt_statement(kept, context);
    return store;
  }
  // The schema was just made or brought up to date: compiled afresh.
  auto stmt = store.db.prepare(sql, context);
  if (!stmt) return unexpected(std::move(stmt).error());
  store.statement = std::move(*stmt);
  return store;
}

}  // namespace kiv
