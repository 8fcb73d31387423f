// Following an inbox: read, then read again whenever a message arrives.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "agent/inbox_reader.hpp"

namespace kiv::agent {

// The longest a follower waits without reading the spool: the safety net
// under the file-system notification (and the only wake-up where the
// platform has none).
inline constexpr std::chrono::milliseconds kFollowPoll{2000};

// Passes of read_inbox over perch `id`: one at once, then one after each
// change the watch reports (InboxWatch) and at least every `poll`. Ends on a
// termination request (SIGINT/SIGTERM; Ctrl+C on Windows), once
// `options.limit` messages (when not 0) have been shown in all, when `show`
// fails, or on a storage error. The outcome counts every message shown.
Result<ReadOutcome, StorageError> follow_inbox(std::string_view id, const std::filesystem::path& kivery,
                                               const ReadOptions& options, const ShowMessage& show,
                                               std::chrono::milliseconds poll = kFollowPoll);

}  // namespace kiv::agent
