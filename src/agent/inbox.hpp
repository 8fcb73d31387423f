// The reading side of a perch's spool: the owner fetches its pending
// messages and marks them delivered.
//
// A message is pending while `delivered` is 0 and it has not expired (a
// positive `ttl_seconds` ends it one second after created_at + ttl_seconds).
// Marking is at-least-once by construction: the caller marks a message only
// after it has been shown, so a crash in between leaves it pending.
//
// Nothing here creates a perch or a spool: an id whose perch holds no
// `spool.db` simply has no messages. No connection is kept between calls.
// Failures come back as StorageError; an id that is not plain is one too.
// Where a PlainId form is offered (plain_id.hpp), the text form checks the
// id and then does what it does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/plain_id.hpp"
#include "common/result.hpp"
#include "common/storage_error.hpp"

namespace kiv::agent {

struct InboxMessage {
  std::int64_t id = 0;
  std::string from;  // the sender id, as stored
  std::string body;  // as stored: not necessarily valid UTF-8
  std::int64_t created_at = 0;
  // The stored body's size in bytes. A read that leaves out bodies past a
  // size (pending_messages_within) sets `body_left_out` and leaves `body`
  // empty for them.
  std::size_t body_bytes = 0;
  bool body_left_out = false;
};

// How many delivered messages a perch keeps as recent history; older
// delivered rows are deleted when messages are marked.
inline constexpr std::int64_t kKeptDeliveredMessages = 20;

// The directory of perch `id`, resolved once (see resolved_perch); an error
// for an id that is not plain. An operation that reads and then marks takes
// both steps through this one directory, with the *_in functions below:
// ids are per spool, so marking through a perch link re-pointed since the
// read would mark another spool's messages.
std::filesystem::path perch_of(const PlainId& id, const std::filesystem::path& kivery);
Result<std::filesystem::path, StorageError> perch_of(std::string_view id, const std::filesystem::path& kivery);

// Pending messages of perch `id`, oldest first; at most `limit` (0 = all).
Result<std::vector<InboxMessage>, StorageError> pending_messages(std::string_view id, std::size_t limit = 0);
Result<std::vector<InboxMessage>, StorageError> pending_messages(std::string_view id, std::size_t limit,
                                                                 const std::filesystem::path& kivery);
Result<std::vector<InboxMessage>, StorageError> pending_messages_in(const std::filesystem::path& perch,
                                                                    std::size_t limit);

// Like pending_messages, for a reader that shows only bodies up to
// `max_body_bytes` bytes (and only announces longer ones): a longer body is
// not read at all. Such a message comes with an empty `body`,
// `body_left_out` set and its size in `body_bytes`.
Result<std::vector<InboxMessage>, StorageError> pending_messages_within(std::string_view id, std::size_t limit,
                                                                        std::size_t max_body_bytes);
Result<std::vector<InboxMessage>, StorageError> pending_messages_within(std::string_view id, std::size_t limit,
                                                                        std::size_t max_body_bytes,
                                                                        const std::filesystem::path& kivery);
Result<std::vector<InboxMessage>, StorageError> pending_messages_within_in(const std::filesystem::path& perch,
                                                                           std::size_t limit,
                                                                           std::size_t max_body_bytes);

// The newest message id the spool of `id` holds, delivered or not (0 for an
// empty or missing spool). Every message stored later has a larger id.
Result<std::int64_t, StorageError> newest_message_id(std::string_view id, const std::filesystem::path& kivery);
Result<std::int64_t, StorageError> newest_message_id_in(const std::filesystem::path& perch);

// The oldest message of perch `id` sent by `from` whose id is larger than
// `after_id` that is pending or delivered already (another reader of the
// perch showed it first), or nullopt; an expired one that was never
// delivered is passed over. `delivered` tells the two apart.
struct MessageFrom {
  InboxMessage message;
  bool delivered = false;
};
Result<std::optional<MessageFrom>, StorageError> message_from(std::string_view id, std::string_view from,
                                                              std::int64_t after_id,
                                                              const std::filesystem::path& kivery);
Result<std::optional<MessageFrom>, StorageError> message_from_in(const std::filesystem::path& perch,
                                                                 std::string_view from, std::int64_t after_id);

// For a viewer that shows what a perch holds without taking part in its
// delivery: the newest `limit` messages of perch directory `perch`, pending
// and delivered (`delivered` tells which; expired ones that were never
// delivered are left out), oldest first, bodies past `max_body_bytes` left
// out as in pending_messages_within. Reads only: nothing is marked, and a
// perch without a spool has no messages (none is made).
Result<std::vector<MessageFrom>, StorageError> recent_messages_in(const std::filesystem::path& perch,
                                                                  std::size_t limit, std::size_t max_body_bytes);

// In one write transaction: marks exactly the rows `ids` delivered (rows
// already delivered or gone are passed over), drains the spool (deletes
// delivered rows beyond the newest kKeptDeliveredMessages and expired rows;
// never a pending one), and writes the `.has-messages` marker back when
// something is left pending and the marker is missing. Then removes the
// marker when nothing is left pending.
//
// The marker is removed only after the commit, and while this connection
// holds the spool's write lock again and finds nothing pending: no message
// can be stored between that count and the removal, and every message
// stored later writes the marker under that lock, before its commit. So a
// message is never left pending without its marker, not even when the
// reader is killed halfway (it may leave a marker over nothing, which the
// next read clears). When the commit fails, the error is returned and
// nothing was marked.
//
// A perch without a spool has nothing to mark and nothing pending: success,
// and a `.has-messages` left there is removed.
Result<void, StorageError> mark_delivered(std::string_view id, const std::vector<std::int64_t>& ids);
Result<void, StorageError> mark_delivered(std::string_view id, const std::vector<std::int64_t>& ids,
                                          const std::filesystem::path& kivery);
Result<void, StorageError> mark_delivered_in(const std::filesystem::path& perch, const std::vector<std::int64_t>& ids);

namespace detail {
// For tests: when set, mark_delivered calls it after its commit and before
// it counts again under the write lock to decide on the marker (the window
// a concurrent send may fall into). Empty in normal use.
inline std::function<void()> after_mark_commit;
}  // namespace detail

// Cheap check, no database touched: does perch `id` hold the
// `.has-messages` marker? False for an id that is not plain.
bool has_messages_marker(const PlainId& id);
bool has_messages_marker(std::string_view id);

// Cheap check, no database touched: is perch `id` open (`ready` present) and
// without the `.has-messages` marker? Then nothing is pending: every store
// has the marker in place before its rows are committed, a reader removes it
// only while nothing is left pending, and opening a perch writes it back
// over pending messages. A
// closed perch says nothing (a stop removes both markers and keeps the
// messages). False for an id that is not plain.
bool open_and_nothing_pending(const PlainId& id);
bool open_and_nothing_pending(std::string_view id);

}  // namespace kiv::agent
