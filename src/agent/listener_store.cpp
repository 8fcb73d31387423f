#include "agent/listener_store.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/spool.hpp"

namespace kiv::agent {

FrameStore::FrameStore(PlainId id, std::filesystem::path kivery, std::function<void(const std::string&)> note,
                       Timing timing)
    : id_(std::move(id)),
      kivery_(std::move(kivery)),
      note_(std::move(note)),
      timing_(timing),
      thread_([this] { run(); }) {}

FrameStore::~FrameStore() { finish(); }

std::uint64_t FrameStore::begin() {
  std::lock_guard lock(mutex_);
  unfinished_.insert(next_number_);
  return next_number_++;
}

bool FrameStore::end(std::uint64_t number, std::optional<Frame> frame, std::string peer,
                     std::chrono::milliseconds waited) {
  std::unique_lock lock(mutex_);
  const bool has_frame = frame.has_value();
  if (has_frame) {
    waiting_.emplace(number, Waiting{std::move(*frame), std::move(peer), Clock::now() - std::max(waited, std::chrono::milliseconds::zero())});
  }
  unfinished_.erase(number);
  changed_.notify_one();
  if (!has_frame) return false;
  // The frame has its place in the order already; only the connection's
  // thread waits, which holds further connections back.
  decided_.wait(lock, [&] { return outcomes_.count(number) != 0; });
  const auto it = outcomes_.find(number);
  const bool stored = it->second;
  outcomes_.erase(it);
  return stored;
}

void FrameStore::finish() {
  {
    std::lock_guard lock(mutex_);
    if (finishing_ && !thread_.joinable()) return;
    finishing_ = true;
  }
  changed_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void FrameStore::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // What may be stored now, in order: frames whose earlier connections
    // have all ended, or that have themselves waited kOrderWait for them (the
    // rest come when their connections end, after the ones stored now);
    // every frame once finishing, when no begun connection is left to wait
    // for. The first frame that must wait stops the batch: `held` is when
    // it may go.
    const std::uint64_t first_unfinished = unfinished_.empty() ? UINT64_MAX : *unfinished_.begin();
    const auto now = Clock::now();
    Clock::time_point held = Clock::time_point::max();
    std::map<std::uint64_t, Waiting> batch;
    std::size_t bytes = 0;
    for (auto it = waiting_.begin(); it != waiting_.end() && batch.size() < kMaxBatch;) {
      if (!finishing_ && it->first > first_unfinished && now - it->second.since < kOrderWait) {
        held = it->second.since + kOrderWait;
        break;
      }
      const std::size_t size = it->second.frame.body.size() + it->second.frame.from.size();
      if (!batch.empty() && bytes + size > kMaxBatchBytes) break;
      bytes += size;
      batch.insert(waiting_.extract(it++));
    }
    if (!batch.empty()) {
      lock.unlock();
      const bool stored = store(batch);
      lock.lock();
      for (const auto& entry : batch) outcomes_[entry.first] = stored;
      decided_.notify_all();
      continue;
    }
    if (finishing_ && waiting_.empty()) return;
    if (held == Clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, held);
    }
  }
}

bool FrameStore::store(std::map<std::uint64_t, Waiting>& batch) {
  std::vector<SpoolMessage> messages;
  messages.reserve(batch.size());
  Clock::time_point oldest = Clock::time_point::max();
  for (const auto& [number, item] : batch) {
    messages.push_back({item.frame.from, item.frame.body});
    oldest = std::min(oldest, item.since);
  }
  // No attempt is begun once the oldest sender may have stopped waiting for
  // its receipt by the time it ends: that sender stores the message itself,
  // and a late commit here would keep it twice.
  const auto last_start = oldest + (timing_.deadline - timing_.attempt_bound);
  std::string last_error = "no attempt was made in time";
  for (int attempt = 0; attempt < kStoreAttempts && Clock::now() < last_start; ++attempt) {
    try {
      auto stored = enqueue_all(id_, messages, kivery_);
      if (stored) return true;
      last_error = stored.error().text();
    } catch (const std::exception& e) {
      last_error = e.what();
    }
  }
  if (note_) {
    for (const auto& [number, item] : batch) {
      note_(fmt::format("refused the message from {} ({} bytes, sender \"{}\"): it could not be stored: {}",
                        item.peer, item.frame.body.size(), item.frame.from, last_error));
    }
  }
  return false;
}

}  // namespace kiv::agent
