// POSIX: termination signals through a self-pipe; on Linux, inotify on the
// perch directory for the marker.
#include "agent/inbox_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/inotify.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/kivery.hpp"
#include "common/process.hpp"

namespace kiv::agent {

namespace {

// The write end of the stop pipe, for the signal handler.
volatile sig_atomic_t g_stop_fd = -1;

// After a stop request, SIGALRM comes once a second (each alarm sets the
// next). Neither handler restarts what it interrupts: a write to standard
// output that has gone a whole second without taking a byte (a reader that
// has stopped reading) then fails instead of holding the process forever,
// and what it did not write stays pending. A write that makes progress is
// not cut short (an interrupted call that wrote some bytes returns their
// count and the rest is written), so the pass ends cleanly and the wait sees
// the request.
constexpr unsigned kStuckWriteSeconds = 1;

extern "C" void inbox_watch_on_alarm(int) { (void)::alarm(kStuckWriteSeconds); }

extern "C" void inbox_watch_on_stop(int) {
  const int saved = errno;
  const int fd = g_stop_fd;
  if (fd >= 0) {
    const char byte = 1;
    (void)!::write(fd, &byte, 1);
  }
  (void)::alarm(kStuckWriteSeconds);
  errno = saved;
}

constexpr std::chrono::milliseconds kRewatchInterval{250};
// How often the perch is looked at when no change notification can be had
// at all (no inotify instance left for this user, or a platform without
// inotify): a wait lasts at most this long, and the caller reads again.
constexpr std::chrono::milliseconds kFallbackLookInterval{1000};
// How often a process with no pidfd is looked at.
constexpr std::chrono::milliseconds kProcessLookInterval{1000};

// Names in the perch whose changes a wait reports.
bool watched_name(std::string_view name) {
  return name == kHasMessagesFile || name == kReadyFile || name == kWaiterFile;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1000000 ? 1000000 : static_cast<int>(left.count());
}

}  // namespace

struct InboxWatch::State {
  std::filesystem::path perch;
  bool signals = false;
  int stop_read = -1;
  int stop_write = -1;
  struct sigaction old_int {};
  struct sigaction old_term {};
  struct sigaction old_alarm {};
  int notify_fd = -1;
  int watch = -1;
  std::uint32_t end_pid = 0;  // 0: none
  int end_fd = -1;            // a pidfd for end_pid, when one could be had

  // Adds the watch on the perch directory when it has none; true when it
  // was added now.
  bool ensure_watch() {
#ifdef __linux__
    if (notify_fd < 0 || watch >= 0) return false;
    watch = ::inotify_add_watch(notify_fd, perch.c_str(),
                                IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                    IN_DELETE_SELF |
                                    IN_MOVE_SELF | IN_ONLYDIR);
    return watch >= 0;
#else
    return false;
#endif
  }

  // Reads the queued events; true when one concerns the marker or the watch
  // was lost (the perch removed or moved: read again, watch again).
  bool drain_events() {
#ifdef __linux__
    bool changed = false;
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(notify_fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        struct inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        const char* name = buffer + at + sizeof event;
        if (event.wd == watch) {
          if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
            if (!(event.mask & IN_IGNORED)) (void)::inotify_rm_watch(notify_fd, watch);
            watch = -1;
            changed = true;
          } else if (event.len > 0 && watched_name(std::string_view(name))) {
            changed = true;
          }
        }
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
    }
    return changed;
#else
    return false;
#endif
  }
};

InboxWatch::InboxWatch(std::filesystem::path perch, bool stop_on_signals) : state_(std::make_unique<State>()) {
  state_->perch = std::move(perch);
#ifdef __linux__
  state_->notify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  state_->ensure_watch();
#endif
  if (stop_on_signals) {
    int fds[2];
    if (::pipe(fds) == 0) {
      for (int fd : fds) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
      state_->stop_read = fds[0];
      state_->stop_write = fds[1];
      g_stop_fd = fds[1];
      struct sigaction action {};
      action.sa_handler = inbox_watch_on_stop;
      action.sa_flags = 0;  // not restarted: see inbox_watch_on_stop
      sigemptyset(&action.sa_mask);
      ::sigaction(SIGINT, &action, &state_->old_int);
      ::sigaction(SIGTERM, &action, &state_->old_term);
      struct sigaction alarm_action {};
      alarm_action.sa_handler = inbox_watch_on_alarm;
      alarm_action.sa_flags = 0;
      sigemptyset(&alarm_action.sa_mask);
      ::sigaction(SIGALRM, &alarm_action, &state_->old_alarm);
      state_->signals = true;
    }
  }
}

InboxWatch::~InboxWatch() {
  if (state_->signals) {
    ::sigaction(SIGINT, &state_->old_int, nullptr);
    ::sigaction(SIGTERM, &state_->old_term, nullptr);
    (void)::alarm(0);
    ::sigaction(SIGALRM, &state_->old_alarm, nullptr);
    g_stop_fd = -1;
    ::close(state_->stop_read);
    ::close(state_->stop_write);
  }
  if (state_->notify_fd >= 0) ::close(state_->notify_fd);
  if (state_->end_fd >= 0) ::close(state_->end_fd);
}

void InboxWatch::end_with(std::uint32_t pid) {
  if (state_->end_fd >= 0) ::close(state_->end_fd);
  state_->end_fd = -1;
  state_->end_pid = pid;
#if defined(__linux__) && defined(SYS_pidfd_open)
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd >= 0) {
    state_->end_fd = static_cast<int>(fd);
    ::fcntl(state_->end_fd, F_SETFD, FD_CLOEXEC);
  }
#endif
}

bool InboxWatch::notifies() const noexcept { return state_->notify_fd >= 0; }

bool InboxWatch::stop_requested() const noexcept {
  if (state_->stop_read < 0) return false;
  // The request's byte is never read: it stays there for every later look.
  struct pollfd fd = {state_->stop_read, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

InboxWatch::Wake InboxWatch::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A watch added only now may have missed a change: read again first.
  if (state_->ensure_watch()) return Wake::Changed;
  // Without a watch (no perch directory yet), look again soon.
  if (state_->notify_fd >= 0 && state_->watch < 0) {
    deadline = std::min(deadline, std::chrono::steady_clock::now() + kRewatchInterval);
  }
  // Without any notification, look again once a second.
  if (state_->notify_fd < 0) deadline = std::min(deadline, std::chrono::steady_clock::now() + kFallbackLookInterval);
  // A process without a pidfd is looked at between waits.
  const bool look_at_process = state_->end_pid != 0 && state_->end_fd < 0;
  if (look_at_process) {
    if (!is_process_alive(state_->end_pid)) return Wake::Ended;
  }
  for (;;) {
    const auto slice_end =
        look_at_process ? std::min(deadline, std::chrono::steady_clock::now() + kProcessLookInterval) : deadline;
    struct pollfd fds[3];
    nfds_t count = 0;
    int stop_index = -1;
    int notify_index = -1;
    int end_index = -1;
    if (state_->stop_read >= 0) {
      stop_index = static_cast<int>(count);
      fds[count++] = {state_->stop_read, POLLIN, 0};
    }
    if (state_->notify_fd >= 0 && state_->watch >= 0) {
      notify_index = static_cast<int>(count);
      fds[count++] = {state_->notify_fd, POLLIN, 0};
    }
    if (state_->end_fd >= 0) {
      end_index = static_cast<int>(count);
      fds[count++] = {state_->end_fd, POLLIN, 0};
    }
    const int ready = ::poll(fds, count, remaining_ms(slice_end));
    if (ready < 0 && errno != EINTR) return Wake::TimedOut;
    if (stop_index >= 0 && (fds[stop_index].revents & POLLIN)) return Wake::Stopped;
    if (end_index >= 0 && fds[end_index].revents != 0) return Wake::Ended;
    if (look_at_process && !is_process_alive(state_->end_pid)) return Wake::Ended;
    if (notify_index >= 0 && (fds[notify_index].revents & POLLIN) && state_->drain_events()) return Wake::Changed;
    if (remaining_ms(deadline) == 0) return Wake::TimedOut;
  }
}

}  // namespace kiv::agent
