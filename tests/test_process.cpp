// The process probe against real children, termination, and the Windows
// tools' output rule with recorded outputs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

TEST(ProcessTermination, KillOfADeadIdReturns) {
  kill_process(test::dead_pid());
  SUCCEED();
}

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
