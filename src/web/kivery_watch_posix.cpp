// POSIX: on Linux, one inotify instance over the kivery directory and each
// perch directory; a pipe ends a wait early. Elsewhere a wait ends within
// two seconds and asks for everything to be read again.
#include "web/kivery_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/inotify.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/kivery.hpp"

namespace kiv::web {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kFallbackInterval{2000};

#ifdef __linux__
// A perch's file whose change is reported. A spool's log counts only when
// written to: a reader's connection creates it when missing, opens it for
// writing and closes it (create and close-after-write events), and writes
// nothing. The spool file itself changes only with its log (or at a
// checkpoint, which copies what the log already told).
bool perch_change(std::string_view name, std::uint32_t mask) {
  if (name == "spool.db-wal") return (mask & IN_MODIFY) != 0;
  return name == kHasMessagesFile || name == kReadyFile || name == kInfoFile;
}

// The same for the listener registry in the kivery directory.
bool registry_change(std::string_view name, std::uint32_t mask) {
  if (name == std::string(kRegistryFile) + "-wal") return (mask & IN_MODIFY) != 0;
  return name == kRegistryFile && (mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0;
}
#endif

}  // namespace

struct KiveryWatch::State {
  fs::path kivery;
  int notify_fd = -1;
  int wake_read = -1;
  int wake_write = -1;
  int kivery_watch = -1;
  bool degraded = false;  // a watch could not be added: fall back to reading everything
  bool missing = false;   // the kivery directory is not there (yet, or any more)
  std::map<int, std::string> perch_of_watch;
  struct Followed {
    std::uint32_t pid = 0;
    int fd = -1;
  };
  std::map<std::string, Followed> processes;  // perch id -> the pidfd of its process

  void watch_perch(const std::string& name) {
#ifdef __linux__
    const fs::path dir = join(kivery, name);
    // Only the events that tell a write: a reader's open and close of its
    // connection modifies nothing looked at here.
    const int wd = ::inotify_add_watch(notify_fd, dir.c_str(),
                                       IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_DELETE |
                                           IN_MOVED_FROM | IN_ATTRIB | IN_ONLYDIR);
    if (wd >= 0) {
      perch_of_watch[wd] = name;
    } else if (errno == ENOSPC || errno == ENOMEM) {
      degraded = true;
    }
#else
    (void)name;
#endif
  }

  void watch_everything() {
#ifdef __linux__
    if (notify_fd < 0) return;
    kivery_watch = ::inotify_add_watch(notify_fd, kivery.c_str(),
                                       IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                           IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (kivery_watch < 0) {
      // Not there: looked for again at each wait. Anything else: no watch.
      missing = errno == ENOENT || errno == ENOTDIR;
      degraded = !missing;
      return;
    }
    missing = false;
    std::error_code ec;
    for (fs::directory_iterator it(kivery, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_directory(type_ec)) watch_perch(it->path().filename().string());
    }
#endif
  }

  // Reads the queued events into `changes`.
  void drain(KiveryChanges& changes) {
#ifdef __linux__
    alignas(struct inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(notify_fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        struct inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        const std::string_view name =
            event.len > 0 ? std::string_view(buffer + at + sizeof event) : std::string_view();
        at += static_cast<ssize_t>(sizeof event + event.len);
        if (event.mask & IN_Q_OVERFLOW) {
          changes.all = true;
          continue;
        }
        if (event.wd == kivery_watch) {
          if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
            // The kivery directory itself went: watch it again, read all.
            kivery_watch = -1;
            changes.all = true;
          } else if (event.mask & IN_ISDIR) {
            if (event.mask & (IN_CREATE | IN_MOVED_TO)) watch_perch(std::string(name));
            changes.perches.emplace_back(name);
          } else if (registry_change(name, event.mask)) {
            changes.registry = true;
          } else if (event.mask & (IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM)) {
            // A perch made as a link to a directory comes without IN_ISDIR.
            std::error_code type_ec;
            const bool perch = fs::is_directory(join(kivery, std::string(name)), type_ec);
            if (perch && (event.mask & (IN_CREATE | IN_MOVED_TO))) watch_perch(std::string(name));
            const bool watched = std::any_of(perch_of_watch.begin(), perch_of_watch.end(),
                                             [&](const auto& entry) { return entry.second == name; });
            if (perch || watched) changes.perches.emplace_back(name);
          }
          continue;
        }
        const auto found = perch_of_watch.find(event.wd);
        if (found == perch_of_watch.end()) continue;
        if (event.mask & IN_IGNORED) {
          changes.perches.push_back(found->second);
          perch_of_watch.erase(found);
        } else if (perch_change(name, event.mask)) {
          changes.perches.push_back(found->second);
        }
      }
    }
    if (kivery_watch < 0 && !degraded) {
      for (const auto& [wd, perch] : perch_of_watch) (void)::inotify_rm_watch(notify_fd, wd);
      perch_of_watch.clear();
      watch_everything();
    }
#else
    (void)changes;
#endif
  }
};

KiveryWatch::KiveryWatch(fs::path kivery) : state_(std::make_unique<State>()) {
  state_->kivery = std::move(kivery);
  int fds[2];
  if (::pipe(fds) == 0) {
    for (int fd : fds) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    state_->wake_read = fds[0];
    state_->wake_write = fds[1];
  }
#ifdef __linux__
  state_->notify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  state_->watch_everything();
#endif
}

KiveryWatch::~KiveryWatch() {
  for (const auto& [id, followed] : state_->processes) ::close(followed.fd);
  for (int fd : {state_->notify_fd, state_->wake_read, state_->wake_write}) {
    if (fd >= 0) ::close(fd);
  }
}

bool KiveryWatch::notifies() const noexcept { return state_->notify_fd >= 0 && !state_->degraded; }

bool KiveryWatch::follow_process(const std::string& id, std::uint32_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  auto found = state_->processes.find(id);
  if (found != state_->processes.end()) {
    if (found->second.pid == pid) return true;
    ::close(found->second.fd);
    state_->processes.erase(found);
  }
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return false;
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  state_->processes[id] = {pid, static_cast<int>(fd)};
  return true;
#else
  (void)id;
  (void)pid;
  return false;
#endif
}

void KiveryWatch::unfollow_process(const std::string& id) {
  const auto found = state_->processes.find(id);
  if (found == state_->processes.end()) return;
  ::close(found->second.fd);
  state_->processes.erase(found);
}

void KiveryWatch::wake() {
  if (state_->wake_write < 0) return;
  const char byte = 1;
  (void)!::write(state_->wake_write, &byte, 1);
}

KiveryChanges KiveryWatch::wait(std::chrono::milliseconds limit) {
  KiveryChanges changes;
  const bool notifying = notifies();
  if ((!notifying || state_->missing) && limit > kFallbackInterval) limit = kFallbackInterval;
  std::vector<struct pollfd> fds;
  fds.reserve(2 + state_->processes.size());
  if (state_->wake_read >= 0) fds.push_back({state_->wake_read, POLLIN, 0});
  if (notifying) fds.push_back({state_->notify_fd, POLLIN, 0});
  const std::size_t first_process = fds.size();
  std::vector<const std::string*> process_ids;
  for (const auto& [id, followed] : state_->processes) {
    fds.push_back({followed.fd, POLLIN, 0});
    process_ids.push_back(&id);
  }
  const int timeout = limit.count() > 1000000 ? 1000000 : static_cast<int>(limit.count());
  const int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
  if (ready < 0 && errno != EINTR) changes.all = true;
  // An ended process: its perch is read again, and the process is no longer
  // followed (the reader follows its next one, if any).
  std::vector<std::string> ended;
  for (std::size_t i = first_process; ready > 0 && i < fds.size(); ++i) {
    if (fds[i].revents != 0) ended.push_back(*process_ids[i - first_process]);
  }
  for (auto& id : ended) {
    unfollow_process(id);
    changes.perches.push_back(std::move(id));
  }
  if (state_->wake_read >= 0) {
    char sink[64];
    while (::read(state_->wake_read, sink, sizeof sink) > 0) changes.woken = true;
  }
  if (state_->notify_fd >= 0) state_->drain(changes);
  if (state_->notify_fd >= 0 && state_->missing) {
    // The kivery directory was gone: watched again (and read) once it is back.
    state_->watch_everything();
    if (!state_->missing) changes.all = true;
  }
  if (!notifying && ready == 0) changes.all = true;
  if (!notifies() && notifying) changes.all = true;
  return changes;
}

}  // namespace kiv::web
