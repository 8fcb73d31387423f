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

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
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

namespace {

#ifdef KIV_HAVE_PIDFD
// One line of the process table: the fields that tie a process to the one
// that started it.
struct ProcEntry {
  Pid pid = 0;
  Pid ppid = 0;
  Pid pgrp = 0;
};

// From /proc/<pid>/stat: after the name's closing ')', the state, the
// parent and the process group.
std::optional<ProcEntry> proc_entry(Pid pid) {
  const auto stat = read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const auto after_state = stat->find(' ', close + 2);
  if (after_state == std::string::npos) return std::nullopt;
  const auto ppid = number_at(*stat, after_state + 1);
  const auto after_ppid = stat->find(' ', after_state + 1);
  if (!ppid || after_ppid == std::string::npos) return std::nullopt;
  const auto pgrp = number_at(*stat, after_ppid + 1);
  if (!pgrp) return std::nullopt;
  return ProcEntry{pid, static_cast<Pid>(*ppid), static_cast<Pid>(*pgrp)};
}

std::vector<ProcEntry> process_table() {
  std::vector<ProcEntry> table;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    Pid pid = 0;
    const auto [next, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc{} || next != name.data() + name.size()) continue;
    if (auto entry = proc_entry(pid)) table.push_back(*entry);
  }
  return table;
}

// The processes `root` started, as `table` shows them: the members of its
// process group when it leads one of its own, and its descendants. Never
// `root` itself, nor this process.
std::vector<ProcEntry> started_by(Pid root, const std::vector<ProcEntry>& table) {
  std::vector<ProcEntry> found;
  const auto add = [&](const ProcEntry& entry) {
    if (entry.pid == root || entry.pid == static_cast<Pid>(::getpid())) return;
    for (const auto& f : found) {
      if (f.pid == entry.pid) return;
    }
    found.push_back(entry);
  };
  const bool leads_group = root != static_cast<Pid>(::getpgrp()) &&
                           std::any_of(table.begin(), table.end(),
                                       [&](const ProcEntry& e) { return e.pid == root && e.pgrp == root; });
  if (leads_group) {
    for (const auto& entry : table) {
      if (entry.pgrp == root) add(entry);
    }
  }
  std::vector<Pid> parents{root};
  for (std::size_t i = 0; i < parents.size(); ++i) {
    for (const auto& entry : table) {
      if (entry.ppid != parents[i] || entry.pid == root) continue;
      if (std::find(parents.begin(), parents.end(), entry.pid) != parents.end()) continue;
      parents.push_back(entry.pid);
      add(entry);
    }
  }
  return found;
}

// Whether the process `handle` holds has not ended: one of another user's,
// which refuses the signal (EPERM), runs too.
bool runs(const ProcessHandle& handle) { return handle.signal(0) || errno == EPERM; }

// A process held by its descriptor, and the tree it belongs to.
struct Held {
  Pid pid = 0;
  std::size_t tree = 0;
  std::unique_ptr<ProcessHandle> handle;
};

// Holds each process of `entries` not held yet, when its id still names the
// process the table showed (the same parent and group once it is held).
void hold_started(const std::vector<ProcEntry>& entries, std::size_t tree, std::vector<Held>& held,
                  std::vector<StoppedTree>& trees) {
  for (const auto& entry : entries) {
    if (std::any_of(held.begin(), held.end(), [&](const Held& h) { return h.pid == entry.pid; })) continue;
    auto handle = std::make_unique<ProcessHandle>(entry.pid);
    if (!handle->valid()) continue;
    const auto now = proc_entry(entry.pid);
    if (!now || now->ppid != entry.ppid || now->pgrp != entry.pgrp) continue;
    held.push_back(Held{entry.pid, tree, std::move(handle)});
    trees[tree].others.push_back(entry.pid);
  }
}
#endif

}  // namespace

std::vector<StoppedTree> stop_recorded_trees(const std::vector<RecordedProcess>& processes) {
  std::vector<StoppedTree> trees;
  for (const RecordedProcess& process : processes) trees.push_back(StoppedTree{process.pid, false, false, {}, {}});
#ifdef KIV_HAVE_PIDFD
  // Each process is held by a process descriptor taken before its check: if
  // it still runs after the check, the check read that process, since its id
  // cannot be reused while it runs, and every signal goes to it alone.
  std::vector<Held> held;
  const auto table = process_table();
#endif
  std::vector<std::size_t> by_id;  // where no descriptor can be had
  for (std::size_t i = 0; i < processes.size(); ++i) {
    const RecordedProcess& process = processes[i];
    if (!signallable(process.pid) || process.pid == static_cast<Pid>(::getpid())) continue;
#ifdef KIV_HAVE_PIDFD
    auto handle = std::make_unique<ProcessHandle>(process.pid);
    if (handle->valid()) {
      if (!is_recorded_process_alive(process.pid, process.recorded_at)) continue;
      if (!handle->signal(0)) {
        trees[i].refused = errno == EPERM;
        continue;
      }
      trees[i].signalled = true;
      held.push_back(Held{process.pid, i, std::move(handle)});
      // Found before any signal: a shell that ends first leaves its
      // children to init, where they are no longer its descendants.
      hold_started(started_by(process.pid, table), i, held, trees);
      continue;
    }
    // No such process: nothing to end. Without process descriptors (an old
    // kernel, or a sandbox that forbids them) the check and the signals go
    // by the id, as elsewhere.
    if (errno == ESRCH) continue;
#endif
    if (!is_recorded_process_alive(process.pid, process.recorded_at)) continue;
    if (::kill(static_cast<pid_t>(process.pid), 0) != 0 && errno == EPERM) {
      trees[i].refused = true;
      continue;
    }
    trees[i].signalled = true;
    by_id.push_back(i);
  }
#ifdef KIV_HAVE_PIDFD
  for (const auto& h : held) h.handle->signal(SIGTERM);
#endif
  for (const std::size_t i : by_id) request_termination(trees[i].pid);
  if (std::none_of(trees.begin(), trees.end(), [](const StoppedTree& t) { return t.signalled; })) return trees;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
#ifdef KIV_HAVE_PIDFD
  // Children started during the pause, by a process that still runs.
  const auto later = process_table();
  const std::size_t roots = held.size();
  for (std::size_t h = 0; h < roots; ++h) {
    if (runs(*held[h].handle)) hold_started(started_by(held[h].pid, later), held[h].tree, held, trees);
  }
  for (const auto& h : held) h.handle->signal(SIGKILL);
#endif
  for (const std::size_t i : by_id) force_termination(trees[i].pid);

  // What is left once the forced end had a moment to take effect.
  const auto still_runs = [&](Pid pid) { return is_process_alive(pid); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  for (;;) {
    bool any = false;
#ifdef KIV_HAVE_PIDFD
    for (const auto& h : held) any = any || (runs(*h.handle) && still_runs(h.pid));
#endif
    for (const std::size_t i : by_id) any = any || still_runs(trees[i].pid);
    if (!any || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
#ifdef KIV_HAVE_PIDFD
  for (const auto& h : held) {
    if (runs(*h.handle) && still_runs(h.pid)) trees[h.tree].left.push_back(h.pid);
  }
#endif
  for (const std::size_t i : by_id) {
    if (still_runs(trees[i].pid)) trees[i].left.push_back(trees[i].pid);
  }
  return trees;
}

std::vector<Pid> kill_recorded_processes(const std::vector<RecordedProcess>& processes) {
  std::vector<Pid> signalled;
  for (const auto& tree : stop_recorded_trees(processes)) {
    if (tree.signalled) signalled.push_back(tree.pid);
  }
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
