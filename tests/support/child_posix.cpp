/*
 * Runs /bin/sh scripts as children and reads what they print through one pipe. The constructor
 * spawns the shell and blocks in next_line until "ready" arrives, so a signal sent afterwards
 * meets the traps in place. next_line cuts lines from pending_ and refills it from the pipe.
 * wait_exit sets reaped_ once it has collected the child; from then on the process id may be
 * reused, so the destructor signals and waits only while reaped_ is false.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kiv::test {
namespace {

// Each script writes "ready" once its traps are in place. The recording
// child waits for its sleeps with `wait`, which a trapped signal interrupts
// at once, so its line follows the signal without delay; the sleeps write
// nowhere, so the pipe ends with the shell.
const char* script_of(Child::Mode mode) {
  switch (mode) {
    case Child::Mode::Run:
      // exec puts sleep in the shell's place under the same pid, so SIGTERM ends it directly.
      return "echo ready; exec sleep 600 >/dev/null";
    case Child::Mode::IgnoreTerm:
      return "trap '' TERM; echo ready; while :; do sleep 1 >/dev/null; done";
    case Child::Mode::RecordTerm:
      return "trap 'echo TERM' TERM; echo ready; while :; do sleep 1 >/dev/null & wait $!; done";
  }
  return "";
}

}  // namespace

Child::Child(Mode mode) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);  // dup2 clears close-on-exec
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script_of(mode)), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The write end was closed just above; while the parent held it, reads would never see
  // end-of-file.
  output_ = fds[0];
  // A throwing constructor runs no destructor, so each failure path closes the pipe itself.
  if (spawned != 0) {
    ::close(output_);
    throw std::runtime_error("posix_spawn failed");
  }
  pid_ = static_cast<std::uint32_t>(pid);
  // A timeout and an early end both give nullopt, which compares unequal to "ready".
  if (next_line(std::chrono::seconds(30)) != "ready") {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(output_);
    throw std::runtime_error("the child did not get ready");
  }
}

Child::~Child() {
  if (!reaped_) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    int status = 0;
    ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  }
  ::close(output_);
}

std::optional<std::string> Child::next_line(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // With "TERM\nTE" pending, end is 4: "TERM" is returned and "TE" stays for the next call.
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    // Rounding up turns 0.4 ms into 1, so poll does not spin just before the deadline. A negative
    // rest is clamped to 0 because a negative timeout would block without limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{output_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[256];
    const ssize_t got = ::read(output_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;  // the child has ended
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

bool Child::wait_exit() {
  if (reaped_) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) == static_cast<pid_t>(pid_)) {
      reaped_ = true;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool Child::has_exited() const {
  if (reaped_) return true;
  siginfo_t info{};
  // With WNOHANG, waitid also returns 0 while the child runs; si_pid then stays 0. WNOWAIT leaves
  // the zombie for wait_exit to reap.
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

std::uint32_t dead_pid() {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
    throw std::runtime_error("posix_spawn failed");
  }
  // Without this wait the child would remain a zombie, and its id would still count as existing.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<std::uint32_t>(pid);
}

}  // namespace kiv::test
