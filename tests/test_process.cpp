// The process probe against real children, termination, and the Windows
// tools' output rule with recorded outputs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#endif

#include "common/process.hpp"
#include "support/child.hpp"

namespace kiv {
namespace {

using test::Child;

TEST(ProcessProbe, RunningChildIsAlive) {
  Child child;
  EXPECT_TRUE(is_process_alive(child.pid()));
}

TEST(ProcessProbe, ReapedChildIsDead) { EXPECT_FALSE(is_process_alive(test::dead_pid())); }

#ifndef _WIN32
TEST(ProcessProbe, ExitedButNotReapedChildIsDead) {
  Child child;
  force_termination(child.pid());
  for (int i = 0; i < 200 && !child.has_exited(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(child.has_exited());
  EXPECT_FALSE(is_process_alive(child.pid()));  // a zombie has ended
}

TEST(ProcessProbe, IdsThatMustNeverBeSignalled) {
  // 0 is the caller's process group, 1 is init, and 4294967295 is -1 as a
  // pid_t (every process of the user): none is ever signalled.
  for (Pid pid : {0u, 1u, 4294967295u, 2147483648u}) {
    EXPECT_FALSE(is_process_alive(pid)) << pid;
    request_termination(pid);
    force_termination(pid);
  }
  SUCCEED();  // still here: nothing reached this process or its group
}
#endif

TEST(ProcessTermination, KillProcessEndsAChildThatIgnoresThePoliteRequest) {
  Child child(/*ignore_term=*/true);
  ASSERT_TRUE(is_process_alive(child.pid()));
  const auto start = std::chrono::steady_clock::now();
  kill_process(child.pid());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_TRUE(child.wait_exit());
}

TEST(ProcessTermination, RequestEndsAnOrdinaryChild) {
  Child child;
  request_termination(child.pid());
  EXPECT_TRUE(child.wait_exit());
}

// Ending an id whose process is gone touches nothing else: a bystander of
// the same user neither ends nor (on POSIX) hears a request.
TEST(ProcessTermination, KillOfADeadIdReturns) {
#ifdef _WIN32
  Child bystander;
#else
  Child bystander(Child::Mode::RecordTerm);
#endif
  const Pid dead = test::dead_pid();
  kill_process(dead);
  EXPECT_FALSE(is_process_alive(dead));
  EXPECT_TRUE(is_process_alive(bystander.pid()));
  EXPECT_FALSE(bystander.has_exited());
#ifndef _WIN32
  EXPECT_EQ(bystander.next_line(std::chrono::milliseconds(0)), std::nullopt);
#endif
}

#ifndef _WIN32
// The polite request is SIGTERM, never SIGKILL: a child that traps it says
// so and runs on, where a SIGKILL would have ended it unheard.
TEST(ProcessTermination, RequestIsThePoliteSignal) {
  Child child(Child::Mode::RecordTerm);
  request_termination(child.pid());
  EXPECT_EQ(child.next_line(), "TERM");
  EXPECT_FALSE(child.has_exited());
  EXPECT_TRUE(is_process_alive(child.pid()));
}

// kill_process asks first and forces second: a child that traps the request
// hears it before the forced end.
TEST(ProcessTermination, KillProcessAsksBeforeItForces) {
  Child child(Child::Mode::RecordTerm);
  kill_process(child.pid());
  EXPECT_TRUE(child.wait_exit());
  EXPECT_EQ(child.next_line(), "TERM");
}

// Whether a process of another user can be found from here: the first one
// that kill(2) refuses with EPERM (only without root rights).
std::optional<Pid> process_of_another_user() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long long pid = std::stoll(name);
    if (pid <= 1 || pid > INT32_MAX) continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == EPERM) return static_cast<Pid>(pid);
  }
  return std::nullopt;
}

// A process that belongs to another user cannot be signalled (EPERM), yet it
// runs. As root a child drops its rights and probes one of ours; otherwise a
// process of another user is looked for.
TEST(ProcessProbe, ProcessOfAnotherUserIsAlive) {
  if (::geteuid() != 0) {
    const auto other = process_of_another_user();
    if (!other) GTEST_SKIP() << "not root, and no process of another user is visible";
    EXPECT_TRUE(is_process_alive(*other)) << *other;
    return;
  }
  Child ours;
  const pid_t target = static_cast<pid_t>(ours.pid());
  // This test program runs no threads of its own, so the forked child may
  // use the library as it is.
  const pid_t prober = ::fork();
  ASSERT_GE(prober, 0);
  if (prober == 0) {
    constexpr uid_t kNobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    if (::kill(target, 0) == 0 || errno != EPERM) ::_exit(11);
    ::_exit(is_process_alive(static_cast<Pid>(target)) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(prober, &status, 0), prober);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "cannot drop root rights here";
  ASSERT_NE(WEXITSTATUS(status), 11) << "the probe was not refused with EPERM";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a process of another user was probed as dead";
}
#endif

TEST(WindowsTools, CommandLines) {
  EXPECT_EQ(tasklist_arguments(4712), (std::vector<std::string>{"/FI", "PID eq 4712", "/NH"}));
  EXPECT_EQ(taskkill_arguments(4712, false), (std::vector<std::string>{"/PID", "4712"}));
  EXPECT_EQ(taskkill_arguments(4712, true), (std::vector<std::string>{"/F", "/PID", "4712"}));
  EXPECT_EQ(tasklist_arguments(0), (std::vector<std::string>{"/FI", "PID eq 0", "/NH"}));
}

struct Output {
  std::string text;
  Pid pid;
  bool alive;
  friend void PrintTo(const Output& o, std::ostream* os) { *os << o.pid << (o.alive ? " alive" : " dead"); }
};

class TasklistOutput : public ::testing::TestWithParam<Output> {};

TEST_P(TasklistOutput, Verdict) {
  EXPECT_EQ(tasklist_output_says_alive(GetParam().text, GetParam().pid), GetParam().alive) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Recorded, TasklistOutput,
    ::testing::Values(
        Output{"\r\nclaude.exe                    4712 Console                    1     81,204 K\r\n", 4712, true},
        Output{"INFO: No tasks are running which match the specified criteria.\r\n", 4712, false},
        Output{"INFO: No tasks are running which match the specified criteria. 4712\r\n", 4712, false},
        Output{"node.exe  4123 Console  1  10,000 K\r\n", 12, true},  // plain substring match
        Output{"", 4712, false},
        Output{"node.exe  4711 Console\r\n", 4712, false},
        // Another code page: bytes become U+FFFD, the digits still count.
        Output{"\x84\x94\x81.exe 4712 Konsole\r\n", 4712, true},
        Output{"\xFFNo tasks\xFF 4712", 4712, false},
        Output{"System Idle Process 0 Services 0 8 K", 0, true}));

}  // namespace
}  // namespace kiv
