// Reading an inbox for a reader that shows each message somewhere (a
// terminal, a pipe, a hook's output) and must never lose one.
//
// Each pending message goes to `show`, oldest first; `show` returns true only
// once the message's output has been written and flushed. Only messages
// shown so are marked delivered, in batches, after showing: a crash or kill
// at any point leaves every message either delivered and shown, or pending
// (at worst shown and still pending, so shown again by the next read; never
// delivered unseen). When `show` fails (a closed pipe), the messages shown
// before it are marked and the rest stay pending. Passes over one perch that
// mark (not peeks) take turns under a lock on the perch directory, so two
// readers running at once do not both show the same message. The wait for
// the turn is bounded (DirectoryLock, about two seconds): a pass that does
// not get it shows nothing and says so (ReadOutcome::busy), and every
// message stays pending for a later pass.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "agent/inbox.hpp"
#include "common/result.hpp"
#include "common/storage_error.hpp"

namespace kiv::agent {

struct ReadOptions {
  std::size_t limit = 0;  // show at most this many (0 = all pending)
  bool peek = false;      // show, mark nothing
};

struct ReadOutcome {
  std::size_t shown = 0;       // messages `show` accepted
  bool output_failed = false;  // `show` returned false; reading stopped there
  bool busy = false;           // another reader kept its turn too long: nothing shown
};

using ShowMessage = std::function<bool(const InboxMessage&)>;

// One pass over the pending messages of `id` in `kivery`. Without --peek, a
// pass that finds nothing pending still clears a stale `.has-messages`
// marker (mark_delivered with no ids). A storage error ends the pass; what
// was shown before it and not yet marked stays pending.
Result<ReadOutcome, StorageError> read_inbox(std::string_view id, const std::filesystem::path& kivery,
                                             const ReadOptions& options, const ShowMessage& show);

// Messages marked in one transaction by read_inbox.
inline constexpr std::size_t kMarkBatch = 64;

}  // namespace kiv::agent
