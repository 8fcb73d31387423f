// POSIX process probe and termination: kill(2) and, on Linux, the state in
// /proc/<pid>/stat so that a zombie (ended, not yet reaped) counts as dead.
//
// Safety: a recorded process id is outside input. Ids 0 and 1 and ids that do
// not fit a positive pid_t are never signalled: kill(0, ...) would reach the
// caller's own process group, kill(-1, ...) every process the user owns, and
// 1 is init.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <vector>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/files.hpp"

#include "common/process.hpp"

namespace kiv {
namespace {

bool signallable(Pid pid) {
  return pid > 1 && static_cast<std::uint64_t>(pid) <= static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max());
}

// Linux: the state letter after the parenthesised command name; 'Z' (zombie)
// and 'X' (dead) are ended processes. Elsewhere (no /proc) nothing is known.
bool is_zombie(Pid pid) {
  const auto stat = read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  // The command name in parentheses may hold any bytes, a ')' too.
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  const char state = (*stat)[close + 2];
  return state == 'Z' || state == 'X';
}

void send_signal(Pid pid, int sig) {
  if (!signallable(pid)) return;
  ::kill(static_cast<pid_t>(pid), sig);
}

// The decimal number that starts `text` at `at` (after blanks); nullopt when
// there is none or it does not fit.
std::optional<std::uint64_t> number_at(const std::string& text, std::size_t at) {
  while (at < text.size() && text[at] == ' ') ++at;
  std::uint64_t value = 0;
  const char* begin = text.data() + at;
  const char* end = text.data() + text.size();
  const auto [next, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc{} || next == begin) return std::nullopt;
  return value;
}

#if defined(__linux__) && defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
// A process file descriptor: it names one process, never a later one that
// reuses the id.
class ProcessHandle {
 public:
  explicit ProcessHandle(Pid pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0))) {}
  ~ProcessHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  bool valid() const { return fd_ >= 0; }
  bool signal(int sig) const { return ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0; }

 private:
  int fd_;
};
#define KIV_HAVE_PIDFD 1
#endif

}  // namespace

// /proc/<pid>/stat gives the start in clock ticks after boot (the 22nd
// field: after the 20th blank that follows the name's closing ')');
// /proc/stat's "btime" line the boot in seconds since the epoch.
std::optional<SystemTime> process_start_time(Pid pid) {
  if (!signallable(pid)) return std::nullopt;
  const auto stat = read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  auto at = stat->rfind(')');
  if (at == std::string::npos) return std::nullopt;
  for (int blank = 0; blank < 20; ++blank) {
    at = stat->find(' ', at + 1);
    if (at == std::string::npos) return std::nullopt;
  }
  const auto ticks = number_at(*stat, at + 1);
  const long per_second = ::sysconf(_SC_CLK_TCK);
  const auto system = read_file("/proc/stat");
  if (!ticks || per_second <= 0 || !system) return std::nullopt;
  const auto line = system->find("\nbtime ");
  if (line == std::string::npos) return std::nullopt;
  const auto boot = number_at(*system, line + 7);
  if (!boot) return std::nullopt;
  using namespace std::chrono;
  const auto hz = static_cast<std::uint64_t>(per_second);
  const auto after_boot =
      seconds(*ticks / hz) + duration_cast<system_clock::duration>(nanoseconds((*ticks % hz) * 1'000'000'000 / hz));
  return system_clock::time_point(seconds(*boot)) + after_boot;
}

std::optional<std::string> process_name(Pid pid) {
  if (!signallable(pid)) return std::nullopt;
  auto name = read_file(fmt::format("/proc/{}/comm", pid));
  if (!name) return std::nullopt;
  while (!name->empty() && name->back() == '\n') name->pop_back();
  if (name->empty()) return std::nullopt;
  return name;
}

std::vector<Pid> kill_recorded_processes(const std::vector<RecordedProcess>& processes) {
  std::vector<Pid> signalled;
#ifdef KIV_HAVE_PIDFD
  // Each process is held by a process descriptor taken before its check: if
  // it still runs after the check, the check read that process, since its id
  // cannot be reused while it runs, and every signal goes to it alone.
  std::vector<std::unique_ptr<ProcessHandle>> held;
#endif
  std::vector<Pid> by_id;  // where no descriptor can be had
  for (const RecordedProcess& process : processes) {
    if (!signallable(process.pid)) continue;
#ifdef KIV_HAVE_PIDFD
    auto handle = std::make_unique<ProcessHandle>(process.pid);
    if (handle->valid()) {
      if (!is_recorded_process_alive(process.pid, process.recorded_at) || !handle->signal(0)) continue;
      handle->signal(SIGTERM);
      signalled.push_back(process.pid);
      held.push_back(std::move(handle));
      continue;
    }
    // No such process: nothing to end. Without process descriptors (an old
    // kernel, or a sandbox that forbids them) the check and the signals go
    // by the id, as elsewhere.
    if (errno == ESRCH) continue;
#endif
    if (!is_recorded_process_alive(process.pid, process.recorded_at)) continue;
    request_termination(process.pid);
    signalled.push_back(process.pid);
    by_id.push_back(process.pid);
  }
  if (signalled.empty()) return signalled;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
#ifdef KIV_HAVE_PIDFD
  for (const auto& handle : held) handle->signal(SIGKILL);
#endif
  for (const Pid pid : by_id) force_termination(pid);
  return signalled;
}

bool request_recorded_termination(Pid pid, std::optional<SystemTime> recorded_at) {
  if (!signallable(pid)) return false;
#ifdef KIV_HAVE_PIDFD
  const ProcessHandle handle(pid);
  if (handle.valid()) {
    return is_recorded_process_alive(pid, recorded_at) && handle.signal(0) && handle.signal(SIGTERM);
  }
  if (errno == ESRCH) return false;
#endif
  if (!is_recorded_process_alive(pid, recorded_at)) return false;
  request_termination(pid);
  return true;
}

bool kill_recorded_process(Pid pid, std::optional<SystemTime> recorded_at) {
  return !kill_recorded_processes({RecordedProcess{pid, recorded_at}}).empty();
}

bool is_process_alive(Pid pid) {
  if (!signallable(pid)) return false;
  // EPERM means the process exists but belongs to someone else.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  return !is_zombie(pid);
}

void request_termination(Pid pid) { send_signal(pid, SIGTERM); }

void force_termination(Pid pid) { send_signal(pid, SIGKILL); }

}  // namespace kiv
