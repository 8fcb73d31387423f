#include "agent/inbox_follow.hpp"

#include "agent/inbox_watch.hpp"
#include "common/kivery.hpp"
#include "common/files.hpp"

namespace kiv::agent {

std::unique_ptr<DirectoryLock> follow_turn(std::string_view id, const std::filesystem::path& kivery) {
  const auto perch = join(kivery, id);
  const auto inbox = join(perch, kInboxDir);
  // A perch that does not exist yet is not made here (a follower may wait
  // for it): such a follower goes without the turn.
  if (path_exists(perch)) (void)create_private_directories(inbox);
  auto turn = std::make_unique<DirectoryLock>(inbox, std::chrono::milliseconds(0));
  if (turn->busy()) return nullptr;
  return turn;
}

Result<ReadOutcome, StorageError> follow_inbox(std::string_view id, const std::filesystem::path& kivery,
                                               const ReadOptions& options, const ShowMessage& show,
                                               std::chrono::milliseconds poll) {
  // Watching starts before the first read, so nothing stored in between is
  // missed.
  InboxWatch watch(join(kivery, id), true);
  ReadOutcome total;
  // A peek marks nothing, so each pass finds the messages shown before
  // again: they are passed over by id (ids only grow).
  std::int64_t newest_shown = 0;
  const ShowMessage show_once = [&](const InboxMessage& message) {
    if (message.id <= newest_shown || (options.limit != 0 && total.shown >= options.limit)) return true;
    if (!show(message)) return false;
    newest_shown = message.id;
    ++total.shown;
    return true;
  };
  for (;;) {
    ReadOptions pass = options;
    if (options.peek) {
      pass.limit = 0;
    } else if (options.limit != 0) {
      pass.limit = options.limit - total.shown;
    }
    auto outcome = read_inbox(id, kivery, pass, options.peek ? show_once : show);
    if (!outcome) return unexpected(std::move(outcome).error());
    if (!options.peek) total.shown += outcome->shown;
    if (outcome->output_failed) {
      total.output_failed = true;
      return total;
    }
    if (options.limit != 0 && total.shown >= options.limit) return total;
    // A pass that did not get its turn is tried again at once (getting the
    // turn waits by itself); a stop still ends the follower.
    if (watch.wait(outcome->busy ? std::chrono::milliseconds(0) : poll) == InboxWatch::Wake::Stopped) return total;
  }
}

}  // namespace kiv::agent
