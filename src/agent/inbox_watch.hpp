// Platform seam: waiting for a perch to receive a message.
//
// Every writer stores its row and then writes the perch's `.has-messages`
// marker, so a change of that marker is the signal to read the spool again.
// A change of `ready` (the perch opened or closed) or of `.waiter` (another
// waiter took over) is reported the same way.
// The watch reports it as soon as the platform's file-system notification
// does (Linux: inotify on the perch directory; Windows: a change
// notification on it); while the perch directory does not exist, the wait
// ends within a quarter of a second, and where no notification can be had at
// all (no inotify instance left, or another platform) within a second: the
// caller then reads again (its slow poll, which also catches writers that
// leave no marker).
//
// A change that happens after construction and before a wait is not lost:
// the next wait returns at once. A wake may be spurious; the caller reads
// the spool and finds nothing.
//
// With `stop_on_signals`, the watch also takes the process's termination
// requests for its lifetime (POSIX: SIGINT and SIGTERM; Windows: Ctrl+C,
// Ctrl+Break and closing the console) and turns them into Wake::Stopped; the
// previous handling is restored by the destructor. One such watch at a time.
//
// With end_with(pid), a wait also ends when that process ends (Wake::Ended):
// Linux waits on a pidfd, Windows on the process handle; where neither can
// be had, the wait looks at the process once a second.
//
// One implementation file per platform (inbox_watch_posix.cpp, with inotify
// on Linux; inbox_watch_win32.cpp), picked by CMake.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace kiv::agent {

class InboxWatch {
 public:
  InboxWatch(std::filesystem::path perch, bool stop_on_signals);
  ~InboxWatch();
  InboxWatch(const InboxWatch&) = delete;
  InboxWatch& operator=(const InboxWatch&) = delete;

  enum class Wake { Changed, TimedOut, Stopped, Ended };

  // Every later wait also ends when process `pid` ends (Wake::Ended; at once
  // when it has ended already).
  void end_with(std::uint32_t pid);

  // Blocks until a change in the perch, a stop request (when taken), or
  // `limit` has passed.
  Wake wait(std::chrono::milliseconds limit);

  // True once a termination request has come (with stop_on_signals); it
  // stays true. Does not wait.
  bool stop_requested() const noexcept;

  // True when the platform notifies changes (false: the caller's poll is all
  // there is).
  bool notifies() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kiv::agent
