// The per-perch message spool: kivery/<id>/spool.db, table `messages`.
//
// No connection is kept: every operation opens the database (WAL, 5000 ms
// busy time-out), does its work and closes it before returning, on every path.
// Opening creates the perch directory and the database when absent.
//
// A function that takes an id takes a PlainId, or text that it checks first
// (plain_id.hpp): for text that is not a plain id it fails with "the id is
// not a plain id" and creates nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "common/plain_id.hpp"
#include "common/result.hpp"
#include "common/sqlite.hpp"
#include "common/storage_error.hpp"
#include "common/store.hpp"

namespace kiv {

// The exact statement that creates the table (SQLite stores it verbatim).
extern const char* const kMessagesTableSql;

struct SpoolTotals {
  std::int64_t rows = 0;
  std::int64_t body_chars = 0;  // SQLite LENGTH(): characters, not bytes
};

// Opens the spool of `id` with the schema in place.
Result<Database, StorageError> open_spool(const PlainId& id, const std::filesystem::path& kivery);
Result<Database, StorageError> open_spool(std::string_view id, const std::filesystem::path& kivery);

// For the perch's reader, which reads or marks its messages in one short
// operation and closes: like open_spool, but the connection first tries to
// have the file to itself (StoreAccess::AloneIfFree; it then holds the file
// until it is destroyed, so the caller keeps it no longer than the
// operation), and `work` says whether it writes.
Result<Database, StorageError> open_spool_briefly(std::string_view id, const std::filesystem::path& kivery,
                                                  StoreWork work);

// Like open_spool_briefly for reading, with `sql` compiled on the connection.
// `sql` must name the newest column, `delivered` (it serves as the schema
// check, see open_store_prepared).
Result<PreparedStore, StorageError> open_spool_to_read(std::string_view id, const std::filesystem::path& kivery,
                                                       const char* sql, std::string_view context);

// The perch directory of `id` in `kivery` as it is at this moment, every
// link along the way resolved (as far as the path exists). An operation that
// touches several files of a perch (the spool, its marker) resolves it once
// and takes them all from that one directory, so that a perch link
// re-pointed meanwhile cannot split them between two.
std::filesystem::path resolved_perch(const std::filesystem::path& kivery, const PlainId& id);

// Like open_spool and open_spool_to_read, for a perch directory resolved by
// the caller (the directory is made when missing).
Result<Database, StorageError> open_spool_in(const std::filesystem::path& perch, StoreAccess access, StoreWork work);
Result<PreparedStore, StorageError> open_spool_in_to_read(const std::filesystem::path& perch, const char* sql,
                                                          std::string_view context);

// Appends one message with ttl 0 (never expires) and writes `.has-messages`.
// On error nothing was stored (see enqueue_all for the marker).
Result<void, StorageError> enqueue(const PlainId& id, std::string_view from_id, std::string_view body,
                                   const std::filesystem::path& kivery);
Result<void, StorageError> enqueue(std::string_view id, std::string_view from_id, std::string_view body,
                                   const std::filesystem::path& kivery);

// One message for enqueue_all. The views must outlive the call.
struct SpoolMessage {
  std::string_view from_id;
  std::string_view body;
};

// Appends the messages in their order, in one transaction, each with ttl 0,
// and writes `.has-messages` before the commit, under the spool's write lock,
// and again after it (for watchers): committed messages are never pending
// without the marker, whenever this process is killed. All or nothing: on
// error none of them was stored, and no marker written unless the commit
// itself failed (a marker over nothing, which the next read clears). No
// messages: nothing is opened.
Result<void, StorageError> enqueue_all(const PlainId& id, std::span<const SpoolMessage> messages,
                                       const std::filesystem::path& kivery);
Result<void, StorageError> enqueue_all(std::string_view id, std::span<const SpoolMessage> messages,
                                       const std::filesystem::path& kivery);

// Messages not delivered and not expired.
Result<std::int64_t, StorageError> pending_count(const PlainId& id, const std::filesystem::path& kivery);
Result<std::int64_t, StorageError> pending_count(std::string_view id, const std::filesystem::path& kivery);
// The same for a perch directory resolved by the caller; 0 when it holds no
// spool (none is made).
Result<std::int64_t, StorageError> pending_count_in(const std::filesystem::path& perch);

// All rows, and the summed length of all bodies.
Result<SpoolTotals, StorageError> spool_totals(const PlainId& id, const std::filesystem::path& kivery);
Result<SpoolTotals, StorageError> spool_totals(std::string_view id, const std::filesystem::path& kivery);

// Whole seconds since 1970-01-01 UTC. A clock before that throws FatalError
// "System clock before UNIX epoch: ...".
std::int64_t unix_now();

namespace detail {
// For tests: when set, enqueue_all calls it once its spool is open, before
// the marker and the rows are written. Empty in normal use.
inline std::function<void()> after_spool_opened;

// unix_now's rule applied to one clock reading (exposed for tests).
std::int64_t seconds_since_epoch(std::chrono::system_clock::time_point now);
}  // namespace detail

// Writes the empty `.has-messages` marker into the perch of `id`; failures
// ignored (text that is not a plain id writes nothing).
void mark_has_messages(const PlainId& id);
void mark_has_messages(std::string_view id);

}  // namespace kiv
