#include "web/live_board.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "common/kivery.hpp"
#include "common/process.hpp"
#include "kiv/list.hpp"

namespace kiv::web {

namespace {

// Writes that come together (a message, its marker, its log) are read once.
constexpr std::chrono::milliseconds kSettle{60};
// How often the recorded processes of running agents are looked at.
constexpr std::chrono::milliseconds kProcessLook{1000};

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
  read_all();
  thread_ = std::thread([this] { follow(); });
}

LiveBoard::~LiveBoard() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void LiveBoard::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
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
    found->second.version = ++version_;
  }
  changed_.notify_all();
}

void LiveBoard::read_one(const std::string& id) { store(id, read_perch(id)); }

void LiveBoard::read_all() {
  const auto ids = perch_ids();
  std::set<std::string> gone;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : entries_) {
      if (entry.perch) gone.insert(id);
    }
  }
  for (const auto& id : ids) {
    gone.erase(id);
    read_one(id);
  }
  for (const auto& id : gone) store(id, std::nullopt);
}

void LiveBoard::refresh(const std::string& id) { read_one(id); }

void LiveBoard::look_at_processes() {
  std::vector<std::pair<std::string, std::uint32_t>> running;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : entries_) {
      if (entry.perch && entry.perch->agent.process == "running" && entry.perch->agent.pid) {
        running.emplace_back(id, *entry.perch->agent.pid);
      }
    }
  }
  for (const auto& [id, pid] : running) {
    if (!process_start_time(pid)) read_one(id);
  }
}

void LiveBoard::follow() {
  auto next_look = std::chrono::steady_clock::now() + kProcessLook;
  while (!stopping()) {
    const auto now = std::chrono::steady_clock::now();
    const auto limit = std::max(std::chrono::milliseconds(0),
                                std::chrono::duration_cast<std::chrono::milliseconds>(next_look - now));
    auto changes = watch_->wait(limit);
    if (stopping()) break;
    if (!changes.perches.empty() || changes.all) {
      // Let the rest of a write arrive, then read each perch once.
      std::this_thread::sleep_for(kSettle);
      auto more = watch_->wait(std::chrono::milliseconds(0));
      changes.all = changes.all || more.all;
      changes.perches.insert(changes.perches.end(), more.perches.begin(), more.perches.end());
      if (changes.all) {
        read_all();
      } else {
        std::sort(changes.perches.begin(), changes.perches.end());
        changes.perches.erase(std::unique(changes.perches.begin(), changes.perches.end()), changes.perches.end());
        for (const auto& id : changes.perches) read_one(id);
      }
    }
    if (std::chrono::steady_clock::now() >= next_look) {
      look_at_processes();
      next_look = std::chrono::steady_clock::now() + kProcessLook;
    }
  }
}

std::vector<AgentView> LiveBoard::agents() const {
  std::vector<AgentView> list;
  {
    std::lock_guard lock(mutex_);
    list.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) {
      if (entry.perch) list.push_back(entry.perch->agent);
    }
  }
  if (remote_agents_) {
    for (auto& remote : remote_agents_()) list.push_back(std::move(remote));
  }
  return list;
}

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
  std::sort(list.begin(), list.end(), [](const MessageView& a, const MessageView& b) {
    return std::tie(a.created_at, a.to, a.id) > std::tie(b.created_at, b.to, b.id);
  });
  if (list.size() > limit) list.resize(limit);
  return list;
}

std::vector<LiveBoard::Update> LiveBoard::wait_updates(std::uint64_t& since, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return stopping_ || version_ > since; });
  std::vector<Update> updates;
  if (stopping_) return updates;
  for (const auto& [id, entry] : entries_) {
    if (entry.version > since) updates.push_back({id, entry.perch});
  }
  since = version_;
  return updates;
}

}  // namespace kiv::web
