// Following an inbox: read, then read again whenever a message arrives.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "agent/inbox_reader.hpp"
#include "common/files.hpp"

namespace kiv::agent {

// The longest a follower waits without reading the spool: the safety net
// under the file-system notification (and the only wake-up where the
// platform has none).
inline constexpr std::chrono::milliseconds kFollowPoll{2000};

// The turn of the one follower of perch `id`, held for as long as it
// follows: each message goes to one reader, so a second follower would take
// some of them from the first. It is a lock on the perch's inbox directory
// (made when missing), tried once. nullptr when another follower holds it;
// a lock that cannot be had at all (an odd inbox, or a perch that does not
// exist yet: it is not made here) lets the follower go on without it.
std::unique_ptr<DirectoryLock> follow_turn(std::string_view id, const std::filesystem::path& kivery);

// Passes of read_inbox over perch `id`: one at once, then one after each
// change the watch reports (InboxWatch) and at least every `poll`. Ends on a
// termination request (SIGINT/SIGTERM; Ctrl+C on Windows), once
// `options.limit` messages (when not 0) have been shown in all, when `show`
// fails, or on a storage error. The outcome counts every message shown.
Result<ReadOutcome, StorageError> follow_inbox(std::string_view id, const std::filesystem::path& kivery,
                                               const ReadOptions& options, const ShowMessage& show,
                                               std::chrono::milliseconds poll = kFollowPoll);

}  // namespace kiv::agent
