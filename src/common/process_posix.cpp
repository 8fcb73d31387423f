// POSIX process probe and termination: kill(2) and, on Linux, the state in
// /proc/<pid>/stat so that a zombie (ended, not yet reaped) counts as dead.
//
// Safety: a recorded process id is outside input. Ids 0 and 1 and ids that do
// not fit a positive pid_t are never signalled: kill(0, ...) would reach the
// caller's own process group, kill(-1, ...) every process the user owns, and
// 1 is init.
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <limits>
#include <string>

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

}  // namespace

bool is_process_alive(Pid pid) {
  if (!signallable(pid)) return false;
  // EPERM means the process exists but belongs to someone else.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  return !is_zombie(pid);
}

void request_termination(Pid pid) { send_signal(pid, SIGTERM); }

void force_termination(Pid pid) { send_signal(pid, SIGKILL); }

}  // namespace kiv
