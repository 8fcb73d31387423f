#include "agent/inbox_reader.hpp"

#include <optional>
#include <vector>

#include "common/files.hpp"
#include "common/kivery.hpp"

namespace kiv::agent {

Result<ReadOutcome, StorageError> read_inbox(std::string_view id, const std::filesystem::path& kivery,
                                             const ReadOptions& options, const ShowMessage& show) {
  ReadOutcome outcome;
  // Read and marked through one directory, resolved once.
  auto resolved = perch_of(id, kivery);
  if (!resolved) return unexpected(std::move(resolved).error());
  const std::filesystem::path& perch = *resolved;
  auto messages = pending_messages_in(perch, options.limit);
  if (!messages) return unexpected(std::move(messages).error());

  if (messages->empty()) {
    // A marker left behind (a stop, a crash between a mark and its marker
    // removal) is cleared, so hooks that test only the marker stay quiet.
    if (!options.peek && path_exists(join(perch, kHasMessagesFile))) {
      if (auto r = mark_delivered_in(perch, {}); !r) return unexpected(std::move(r).error());
    }
    return outcome;
  }

  // Readers of one perch (two `kiv inbox` runs, a follower) take turns, and
  // a reader reads again once it has its turn: a message that another one
  // showed and marked meanwhile is not shown a second time. A peek marks
  // nothing and so waits for nobody. The lock is bounded (files.hpp): a
  // reader stuck on its output delays the others by two seconds at most,
  // and a reader that did not get its turn shows nothing (showing without it
  // could show a message the other reader is showing).
  std::optional<DirectoryLock> turn;
  if (!options.peek) {
    turn.emplace(perch);
    if (turn->busy()) {
      outcome.busy = true;
      return outcome;
    }
    messages = pending_messages_in(perch, options.limit);
    if (!messages) return unexpected(std::move(messages).error());
  }

  std::vector<std::int64_t> shown;
  auto flush_marks = [&]() -> Result<void, StorageError> {
    if (options.peek || shown.empty()) return {};
    auto r = mark_delivered_in(perch, shown);
    shown.clear();
    return r;
  };

  for (const auto& message : *messages) {
    if (!show(message)) {
      outcome.output_failed = true;
      break;
    }
    ++outcome.shown;
    shown.push_back(message.id);
    if (shown.size() >= kMarkBatch) {
      if (auto r = flush_marks(); !r) return unexpected(std::move(r).error());
    }
  }
  if (auto r = flush_marks(); !r) return unexpected(std::move(r).error());
  return outcome;
}

}  // namespace kiv::agent
