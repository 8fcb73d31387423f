// The listener's notes for people (a peer refused, a frame dropped, a message
// that could not be stored), handed to the caller's callback without ever
// holding a connection up.
//
// Connections post their lines; one thread of the queue's own passes them to
// the callback, which may block (a standard error that nobody drains is a
// pipe that fills). A post never waits: a line finds room among the
// kMaxQueued waiting ones and within the rate (a burst of kBurst lines, then
// kPerSecond a second), or it is counted and dropped, and the next line that
// goes out is preceded by one that says how many were left out. close()
// waits a bounded time for the callback to take what is queued and leaves a
// callback that still blocks behind, so a listener always ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kiv::agent {

class NoteQueue {
 public:
  static constexpr std::size_t kMaxQueued = 64;
  static constexpr double kBurst = 20;
  static constexpr double kPerSecond = 5;

  // An empty `sink` drops every line.
  explicit NoteQueue(std::function<void(const std::string&)> sink);
  // close(kCloseGrace).
  ~NoteQueue();
  NoteQueue(const NoteQueue&) = delete;
  NoteQueue& operator=(const NoteQueue&) = delete;

  // Queues `line` (no line feed) or counts it as left out; never blocks on
  // the callback.
  void post(std::string line);

  // Says how many lines were left out, if any, waits up to `grace` for the
  // callback to take every queued line, and returns. A callback still
  // running then is left to finish on its own: it must not refer to
  // anything that ends with the caller (the queue's own state outlives it).
  void close(std::chrono::milliseconds grace = kCloseGrace);

  static constexpr std::chrono::milliseconds kCloseGrace{1000};

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kiv::agent
