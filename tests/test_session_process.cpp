// The ancestors of a process, read from the real process table, with real
// child processes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "agent/parent_process.hpp"
#include "claude/session_process.hpp"
#include "support/child.hpp"

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/files.hpp"
#include "support/temp_home.hpp"

extern char** environ;
#endif

namespace {

using kiv::claude::process_ancestors;

std::uint32_t own_pid() { return kiv::agent::own_process_id(); }

TEST(ProcessAncestors, AChildsLineRunsThroughThisProcessAndItsOwnLine) {
  kiv::test::Child child;
  const std::vector<std::uint32_t> ours = process_ancestors(own_pid());
  const auto parent = kiv::agent::parent_process_id();
  ASSERT_TRUE(parent.has_value());
  if (*parent > 1) {
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(ours.front(), *parent);
  }

  const std::vector<std::uint32_t> line = process_ancestors(child.pid());
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.front(), own_pid());
  // Beyond this process the child's line is this process's own (the walk of
  // one may stop one step short of the other's at the limit).
  const std::vector<std::uint32_t> rest(line.begin() + 1, line.end());
  EXPECT_EQ(rest, std::vector<std::uint32_t>(ours.begin(), ours.begin() + static_cast<std::ptrdiff_t>(rest.size())));

  EXPECT_EQ(process_ancestors(child.pid(), 1), std::vector<std::uint32_t>{own_pid()});
  EXPECT_TRUE(process_ancestors(child.pid(), 0).empty());
}

TEST(ProcessAncestors, AnEndedProcessHasNone) {
  EXPECT_TRUE(process_ancestors(kiv::test::dead_pid()).empty());
}

// The start of a child falls between the clock's readings around its start
// (give or take the second to which the boot time is known), and a process
// started later shows a later start: that is how a reused id is told apart.
TEST(ProcessStartTime, IsWhenTheProcessStartedAndNoneForAnEndedOne) {
  using std::chrono::seconds;
  const auto before = std::chrono::system_clock::now();
  kiv::test::Child child;
  const auto after = std::chrono::system_clock::now();
  const auto started = kiv::process_start_time(child.pid());
  ASSERT_TRUE(started.has_value());
  EXPECT_GE(*started, before - seconds(2));
  EXPECT_LE(*started, after + seconds(2));
  const auto ours = kiv::process_start_time(own_pid());
  ASSERT_TRUE(ours.has_value());
  EXPECT_LE(*ours, *started + seconds(2));

  EXPECT_EQ(kiv::process_start_time(kiv::test::dead_pid()), std::nullopt);
}

#ifndef _WIN32
// A program name may hold blanks and parentheses; the parent id follows the
// last ')' of /proc/<pid>/stat.
TEST(ProcessAncestors, AProgramNameWithBlanksAndParenthesesIsReadWhole) {
  if (!std::filesystem::exists("/proc/self/stat")) GTEST_SKIP() << "no /proc";
  kiv::test::TempDir dir;
  const std::filesystem::path program = dir.path() / "a) 1 (b";
  std::filesystem::copy_file("/bin/sleep", program);
  std::string path = program.string();
  std::string seconds = "30";
  char* argv[] = {path.data(), seconds.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  const auto stat = kiv::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto line = process_ancestors(static_cast<std::uint32_t>(pid));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);

  ASSERT_TRUE(stat.has_value());
  EXPECT_NE(stat->find("(a) 1 (b)"), std::string::npos) << *stat;
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.front(), own_pid());
}
#endif

}  // namespace

namespace {

// Which Claude Code command lines start print mode: the waiter steps aside
// for those.
TEST(PrintMode, IsToldFromTheCommandLine) {
  struct Case {
    std::vector<std::string> arguments;
    bool print;
  };
  const std::vector<Case> cases = {
      {{"claude"}, false},
      {{"claude", "-p", "hello"}, true},
      {{"claude", "--print", "hello"}, true},
      {{"node", "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js", "-p", "x"}, true},
      {{"claude", "-cp", "go on"}, true},
      {{"claude", "--model", "opus", "-p"}, true},
      {{"claude", "fix the -p flag"}, false},
      {{"claude", "--permission-mode", "plan"}, false},
      {{"claude", "--resume"}, false},
      {{"claude", "-c"}, false},
      {{"claude", "--", "-p"}, false},
      {{"-p"}, false},  // the program itself is no option
      {{"claude", "--printer"}, false},
      {{"claude", "-p1"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.arguments) line += "[" + a + "]";
    EXPECT_EQ(kiv::claude::is_print_mode(c.arguments), c.print) << line;
  }
}

#ifndef _WIN32
// This test's own command line, read back through /proc where there is one.
TEST(PrintMode, AProcessesArgumentsAreReadWhereTheSystemTellsThem) {
  const auto arguments = kiv::claude::process_arguments(static_cast<std::uint32_t>(::getpid()));
  if (!std::filesystem::exists("/proc/self/cmdline")) {
    EXPECT_EQ(arguments, std::nullopt);
    return;
  }
  ASSERT_TRUE(arguments.has_value());
  ASSERT_FALSE(arguments->empty());
  EXPECT_NE(arguments->front().find("test_session_process"), std::string::npos) << arguments->front();
  EXPECT_EQ(kiv::claude::process_arguments(kiv::test::dead_pid()), std::nullopt);
}
#endif

}  // namespace
