#include "agent/listener_notes.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace kiv::agent {

struct NoteQueue::State {
  using Clock = std::chrono::steady_clock;

  std::function<void(const std::string&)> sink;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> lines;
  std::size_t left_out = 0;
  double tokens = kBurst;
  Clock::time_point refilled = Clock::now();
  bool closing = false;
  bool finished = false;

  // With the mutex held: the line that tells of left-out lines, queued ahead
  // of `next` when there are any.
  void queue_left_out() {
    if (left_out == 0) return;
    lines.push_back(fmt::format("({} more note{} not shown)", left_out, left_out == 1 ? "" : "s"));
    left_out = 0;
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return !lines.empty() || closing; });
      if (lines.empty()) break;
      std::string line = std::move(lines.front());
      lines.pop_front();
      lock.unlock();
      try {
        sink(line);
      } catch (...) {
        // A note that cannot be written is lost; the listener goes on.
      }
      lock.lock();
    }
    finished = true;
    changed.notify_all();
  }
};

NoteQueue::NoteQueue(std::function<void(const std::string&)> sink) : state_(std::make_shared<State>()) {
  if (!sink) return;
  state_->sink = std::move(sink);
  try {
    std::thread([state = state_] { state->run(); }).detach();
  } catch (const std::system_error&) {
    state_->sink = nullptr;  // no thread to be had: notes are dropped
  }
}

NoteQueue::~NoteQueue() { close(); }

void NoteQueue::post(std::string line) {
  if (!state_->sink) return;
  std::lock_guard lock(state_->mutex);
  if (state_->closing) return;
  const auto now = State::Clock::now();
  const std::chrono::duration<double> elapsed = now - state_->refilled;
  state_->tokens = std::min(kBurst, state_->tokens + elapsed.count() * kPerSecond);
  state_->refilled = now;
  // Room for this line and, ahead of it, the count of those left out.
  if (state_->tokens < 1 || state_->lines.size() + 2 > kMaxQueued) {
    ++state_->left_out;
    return;
  }
  state_->tokens -= 1;
  state_->queue_left_out();
  state_->lines.push_back(std::move(line));
  state_->changed.notify_all();
}

void NoteQueue::close(std::chrono::milliseconds grace) {
  if (!state_->sink) return;
  std::unique_lock lock(state_->mutex);
  if (!state_->closing) {
    state_->closing = true;
    state_->queue_left_out();
    state_->changed.notify_all();
  }
  state_->changed.wait_for(lock, grace, [&] { return state_->finished; });
}

}  // namespace kiv::agent
