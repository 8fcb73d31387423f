/*
 * Holds a copy of each perch's view in memory and numbers its changes. The constructor fills the
 * entries and starts the follow thread, which turns what the watch tells into reads; each result
 * goes through store, which drops it if nothing shown has changed and otherwise gives it the next
 * version and wakes the waiting streams. wait_updates then picks the entries newer than the
 * caller's version. mutex_ guards the entries, versions, running processes and stop flag, and is
 * not held while perches are read. followed_ and unfollowed_ belong to the follow thread and need
 * no lock.
 */
#include "web/live_board.hpp"

#include <algorithm>
#include <atomic>
#include <set>
#include <tuple>

#include "common/kivery.hpp"
#include "common/process.hpp"
#include "kiv/list.hpp"

namespace kiv::web {

namespace {

// Writes that come together (a message, its marker, its log) are read once.
constexpr std::chrono::milliseconds kSettle{60};
// A kivery this large is read on kReadThreads threads.
constexpr std::size_t kParallelFrom = 64;
constexpr std::size_t kReadThreads = 4;
// How often the processes the watch cannot follow are looked at.
constexpr std::chrono::milliseconds kProcessLook{2000};

// Decides whether a read counts as a change. Messages are compared pairwise in their order, by id,
// delivery and size. A field of the view that is not compared here reaches the streams only when a
// compared one changes with it, so a newly shown field has to be added.
bool same_agent(const std::optional<PerchView>& a, const std::optional<PerchView>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  const auto key = [](const PerchView& v) {
    return std::tie(v.agent.state, v.agent.condition, v.agent.online, v.agent.process, v.agent.listener,
                    v.agent.pid, v.agent.session, v.agent.started, v.agent.pending, v.agent.newest, v.error);
  };
  if (key(*a) != key(*b) || a->messages.size() != b->messages.size()) return false;
  for (std::size_t i = 0; i < a->messages.size(); ++i) {
    const auto& x = a->messages[i];
    const auto& y = b->messages[i];
    if (x.id != y.id || x.delivered != y.delivered || x.bytes != y.bytes) return false;
  }
  return true;
}

}  // namespace

LiveBoard::LiveBoard(std::function<std::vector<AgentView>()> remote_agents)
    : remote_agents_(std::move(remote_agents)) {
  // The watch first: a change made while the perches are read is then seen.
  watch_ = std::make_unique<KiveryWatch>(kivery_dir());
  // Runs before the thread exists, so the board is filled when the constructor returns.
  read_all();
  // Started last, since follow uses watch_ and the entries from its first turn.
  thread_ = std::thread([this] { follow(); });
}

// stop has to come before join, as the follow thread may be in a long wait. The join has to end
// before the members which that thread uses are destroyed.
LiveBoard::~LiveBoard() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void LiveBoard::stop() {
  {
    // The flag is set under the mutex that wait_updates waits with; otherwise a waiter could test
    // it just before the change, then sleep through the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The follow thread waits in the watch, not on changed_, so it needs a wake of its own.
  if (watch_) watch_->wake();
}

bool LiveBoard::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

std::uint64_t LiveBoard::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

// The one place where entries change, called from the follow thread and from those that call
// refresh. An empty `perch` means gone: for an unknown id it is ignored, and for a known one the
// entry stays with an empty view and a new version, so that wait_updates can still tell streams of
// the removal.
void LiveBoard::store(const std::string& id, std::optional<PerchView> perch) {
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end()) {
      if (!perch) return;
      found = entries_.emplace(id, Entry{}).first;
    } else if (same_agent(found->second.perch, perch)) {
      return;
    }
    found->second.perch = std::move(perch);
    // The new number is above every earlier one: if version_ was 7, this entry gets 8, and a
    // stream that has seen 7 is given it.
    found->second.version = ++version_;
    const auto& now = found->second.perch;
    // Stays empty for a perch that is gone or whose process is not running, which takes it out of
    // running_ below.
    std::optional<std::uint32_t> pid;
    if (now && now->agent.process == "running") pid = now->agent.pid;
    const auto known = running_.find(id);
    // A restart under a new pid counts as well: 100 becoming 200 replaces the value and sets the
    // flag, so the new process is followed.
    if (pid && (known == running_.end() || known->second != *pid)) {
      running_[id] = *pid;
      running_changed_ = true;
    } else if (!pid && known != running_.end()) {
      running_.erase(known);
      running_changed_ = true;
    }
  }
  // Notified after the lock is released, so that woken streams do not run straight into it.
  changed_.notify_all();
  // The store may come from another thread through refresh while the follow thread is in a long
  // wait; the wake lets it take up a changed running_ now.
  if (watch_) watch_->wake();
}

void LiveBoard::read_one(const std::string& id) { store(id, read_perch(id)); }

// Reads the perches that exist now, then marks as gone those the board still holds but perch_ids
// no longer names.
void LiveBoard::read_all() {
  const auto ids = perch_ids();
  // Each perch is mostly system calls and a spool connection of its own: a
  // large kivery is read on a few threads, as kiv list reads it.
  std::vector<std::optional<PerchView>> views(ids.size());
  // 63 perches are read on the calling thread alone; from 64 on there are four threads, the caller
  // and three helpers.
  const std::size_t threads = ids.size() >= kParallelFrom ? kReadThreads : 1;
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // The atomic counter gives each index to one thread, so no two write the same slot of views
    // and no lock is needed. Each thread ends when it draws an index past the end.
    for (std::size_t i = next++; i < ids.size(); i = next++) views[i] = read_perch(ids[i]);
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  // views, ids and next are locals that the helpers use by reference, so all helpers must have
  // ended before the results are stored.
  for (auto& helper : helpers) helper.join();

  std::set<std::string> gone;
  {
    // Starts from all perches held and strikes out those just read: with a, b and c held and a, c
    // and d read, only b is left and stored as gone.
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : entries_) {
      if (entry.perch) gone.insert(id);
    }
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    gone.erase(ids[i]);
    store(ids[i], std::move(views[i]));
  }
  for (const auto& id : gone) store(id, std::nullopt);
}

// Runs on the caller's thread, so the new view is in place when this returns.
void LiveBoard::refresh(const std::string& id) { read_one(id); }

// Brings the watch in line with running_. It runs at the start of each turn of follow, and returns
// at once unless store has set the flag.
void LiveBoard::follow_processes() {
  std::map<std::string, std::uint32_t> wanted;
  {
    std::lock_guard lock(mutex_);
    if (!running_changed_) return;
    // Cleared under the same lock as the copy: a change that comes later sets it again and is
    // taken up in the next turn.
    running_changed_ = false;
    wanted = running_;
  }
  // First lets go of the ids that no longer run.
  for (auto it = followed_.begin(); it != followed_.end();) {
    if (wanted.count(it->first) == 0) {
      watch_->unfollow_process(it->first);
      it = followed_.erase(it);
    } else {
      ++it;
    }
  }
  // Built anew each time, so a process that could not be followed before is offered to the watch
  // again.
  unfollowed_.clear();
  for (const auto& [id, pid] : wanted) {
    const auto known = followed_.find(id);
    // Already followed under this pid. If the pid has changed, the id goes on to follow_process
    // without an unfollow_process before it.
    if (known != followed_.end() && known->second == pid) continue;
    if (watch_->follow_process(id, pid)) {
      followed_[id] = pid;
    } else {
      // Drops the old pid of this id, so that it does not stand in both maps.
      followed_.erase(id);
      unfollowed_[id] = pid;
    }
  }
}

// For processes the watch cannot follow: one without a start time counts as ended and its perch is
// read again. If store then takes it out of running_, the next follow_processes leaves it out of
// unfollowed_.
void LiveBoard::look_at_processes() {
  std::vector<std::string> ended;
  for (const auto& [id, pid] : unfollowed_) {
    if (!process_start_time(pid)) ended.push_back(id);
  }
  for (const auto& id : ended) read_one(id);
}

void LiveBoard::read_listeners() {
  // Copied under the lock so that perch_reach, which looks outside the board, runs without it.
  std::vector<std::pair<std::string, bool>> known;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : entries_) {
      if (entry.perch) known.emplace_back(id, entry.perch->agent.listener);
    }
  }
  for (const auto& [id, listener] : known) {
    // Only a perch whose listener differs from the one held is read in full.
    if (perch_reach(id).listener != listener) read_one(id);
  }
}

// The thread's loop: hand over process changes, wait, read what changed, then look at unfollowed
// processes if it is time. A plain wake reads nothing; it only brings the loop round to stopping
// and follow_processes.
void LiveBoard::follow() {
  auto next_look = std::chrono::steady_clock::now() + kProcessLook;
  while (!stopping()) {
    follow_processes();
    // With every process followed, nothing here depends on time, so only a change or a wake needs
    // to end the wait.
    auto limit = std::chrono::milliseconds(std::chrono::hours(1));
    if (!unfollowed_.empty()) {
      // The time left until the next look, never below zero: if next_look passed 300 ms ago, the
      // limit is 0 rather than -300.
      limit = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         next_look - std::chrono::steady_clock::now()));
    }
    auto changes = watch_->wait(limit);
    if (stopping()) break;
    if (!changes.perches.empty() || changes.all || changes.registry) {
      // Let the rest of a write arrive, then read each perch once.
      std::this_thread::sleep_for(kSettle);
      // Collects without waiting what came during the pause. A wake taken here is not lost, as the
      // loop's next turn checks stopping and the running processes anyway.
      auto more = watch_->wait(std::chrono::milliseconds(0));
      changes.all = changes.all || more.all;
      changes.registry = changes.registry || more.registry;
      changes.perches.insert(changes.perches.end(), more.perches.begin(), more.perches.end());
      // A full read covers the listeners too, so the registry needs no step of its own here.
      if (changes.all) {
        read_all();
      } else {
        // std::unique removes only neighbours that are equal, so the ids are sorted first: b, a, b
        // becomes a, b, b and then a, b.
        std::sort(changes.perches.begin(), changes.perches.end());
        changes.perches.erase(std::unique(changes.perches.begin(), changes.perches.end()), changes.perches.end());
        for (const auto& id : changes.perches) read_one(id);
        if (changes.registry) read_listeners();
      }
    }
    // Checked after each wait, whatever ended it, so a steady run of changes cannot put off the
    // look. next_look stands still while unfollowed_ is empty, so the first process to land there
    // later may be looked at right away.
    if (!unfollowed_.empty() && std::chrono::steady_clock::now() >= next_look) {
      look_at_processes();
      next_look = std::chrono::steady_clock::now() + kProcessLook;
    }
  }
}

// Lists the local perches that still exist, then the remote agents.
std::vector<AgentView> LiveBoard::agents() const {
  std::vector<AgentView> list;
  {
    std::lock_guard lock(mutex_);
    list.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) {
      if (entry.perch) list.push_back(entry.perch->agent);
    }
  }
  // Called after the lock is released: a slow answer from other hosts must not hold up store or
  // the streams.
  if (remote_agents_) {
    for (auto& remote : remote_agents_()) list.push_back(std::move(remote));
  }
  return list;
}

// Copies every match, sorts, then cuts; cutting earlier would keep the first perches by id instead
// of the newest messages.
std::vector<MessageView> LiveBoard::messages(const std::optional<std::string>& agent, std::size_t limit) const {
  std::vector<MessageView> list;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : entries_) {
      if (!entry.perch) continue;
      for (const auto& m : entry.perch->messages) {
        if (!agent || m.to == *agent || m.from == *agent) list.push_back(m);
      }
    }
  }
  // Both sides are swapped into descending order. Equal times fall back to `to` and then `id`, so
  // the order does not change from call to call.
  std::sort(list.begin(), list.end(), [](const MessageView& a, const MessageView& b) {
    return std::tie(a.created_at, a.to, a.id) > std::tie(b.created_at, b.to, b.id);
  });
  if (list.size() > limit) list.resize(limit);
  return list;
}

// Tells the latest state of each changed entry, not each step: with since 5 and entries at 4, 6
// and 8, those at 6 and 8 are returned and since becomes 8. An entry changed twice comes once,
// with its last view. On a timeout the list is empty.
std::vector<LiveBoard::Update> LiveBoard::wait_updates(std::uint64_t& since, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return stopping_ || version_ > since; });
  std::vector<Update> updates;
  // since is left as it was, so the caller does not skip changes it was never given.
  if (stopping_) return updates;
  for (const auto& [id, entry] : entries_) {
    if (entry.version > since) updates.push_back({id, entry.perch});
  }
  // Still under the lock of the loop above, so no change can slip in between the entries copied
  // and the version reported.
  since = version_;
  return updates;
}

}  // namespace kiv::web
