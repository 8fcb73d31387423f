// The README's "Two agents in two terminals", step by step through the real
// kiv: the same commands, the same outputs. This test process stands in for
// both shells (their `$$`).
#include <gtest/gtest.h>

#ifndef _WIN32

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/kiv_tool.hpp"
#include "support/temp_home.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::EnvChanges;
using test::KivProcess;
using test::RunOptions;
using test::RunResult;

// Plays a conversation between two agents by running the kiv tool as child processes that share
// one temporary home and differ in their KIV variable. Short commands run to their end, while the
// listener and the follow keep running, are watched through their output and end on a signal.
// State passes between steps through that home, so order matters: alice must be listening before
// bob's first send and offline before his later messages are queued.
class Walkthrough : public test::TempHomeTest {
 protected:
  // One command in the terminal of agent `as` (its KIV).
  RunResult in_terminal(const std::string& as, const std::vector<std::string>& args) {
    RunOptions options;
    options.env = test::tool_environment(home(), {{"KIV", as}});
    return test::run_kiv(args, options);
  }
  KivProcess started_in_terminal(const std::string& as, const std::vector<std::string>& args) {
    return KivProcess(args, test::tool_environment(home(), {{"KIV", as}}));
  }

  // The test process lives through all the steps, so the perches and --until-pid refer to a
  // running process.
  const std::string shell_pid = std::to_string(::getpid());
};

// Lines of `out` that end with `tail`, counted.
std::size_t lines_ending_with(const std::string& out, const std::string& tail) {
  std::size_t count = 0;
  // A hit advances by the length of tail, onto the newline that ended it, so two equal lines in a
  // row count as 2. The tail must not be empty, or the search would stay on one newline forever.
  for (std::size_t at = 0; (at = out.find(tail + "\n", at)) != std::string::npos; at += tail.size()) ++count;
  return count;
}

TEST_F(Walkthrough, TwoAgentsInTwoTerminals) {
  // Terminal 1: Alice.
  const auto alice_open = in_terminal("alice", {"perch", "open", "--pid", shell_pid});
  ASSERT_EQ(alice_open.exit_code, 0) << alice_open.err;
  EXPECT_EQ(alice_open.out.rfind("perch alice open (pid " + shell_pid, 0), 0u) << alice_open.out;
  KivProcess listener = started_in_terminal("alice", {"listen", "--until-pid", shell_pid});
  ASSERT_TRUE(listener.wait_for_err("listening on 127.0.0.1:", 10s)) << listener.err();
  KivProcess follow = started_in_terminal("alice", {"inbox", "--follow"});

  // Terminal 2: Bob.
  ASSERT_EQ(in_terminal("bob", {"perch", "open", "--pid", shell_pid}).exit_code, 0);
  const auto sent = in_terminal("bob", {"send", "alice", "hello from bob"});
  EXPECT_EQ(sent.out, "sent to alice\n");
  ASSERT_TRUE(follow.wait_for_out("] bob: hello from bob\n", 10s)) << follow.out() << follow.err();

  std::optional<RunResult> rang;
  // ring waits for its answer, so it runs beside the main thread, which plays alice. rang is
  // written there and read only after the join.
  std::thread bob_rings([&] { rang = in_terminal("bob", {"ring", "alice", "lunch?"}); });
  // Kept for later instead of asserted: returning before the join would destroy a joinable
  // std::thread, which ends the whole program.
  const bool lunch_shown = follow.wait_for_out("] bob: lunch?\n", 10s);
  // Ctrl+C on the follow, then Alice answers.
  follow.signal(SIGINT);
  const auto follow_exit = follow.wait_exit(10s);
  const auto answered = in_terminal("alice", {"send", "bob", "yes, at noon"});
  bob_rings.join();
  ASSERT_TRUE(lunch_shown) << follow.out();
  EXPECT_EQ(follow_exit, 0);
  EXPECT_EQ(answered.out, "sent to bob\n");
  ASSERT_TRUE(rang.has_value());
  EXPECT_EQ(rang->exit_code, 0) << rang->err;
  EXPECT_EQ(rang->out, "alice replied: yes, at noon\n");

  // Alice goes offline: kill %1, then perch close.
  listener.signal(SIGTERM);
  EXPECT_EQ(listener.wait_exit(10s), 0);
  EXPECT_EQ(in_terminal("alice", {"perch", "close"}).out, "perch alice closed\n");

  EXPECT_EQ(in_terminal("bob", {"send", "alice", "see you"}).out, "queued for alice (not online)\n");
  const auto queued_ring = in_terminal("bob", {"ring", "alice", "still there?"});
  EXPECT_EQ(queued_ring.exit_code, 0);
  EXPECT_EQ(queued_ring.out, "queued for alice (not online): no reply to wait for\n");

  const auto first_read = in_terminal("alice", {"inbox"});
  EXPECT_EQ(first_read.exit_code, 0);
  EXPECT_EQ(lines_ending_with(first_read.out, "] bob: see you"), 1u) << first_read.out;
  EXPECT_EQ(lines_ending_with(first_read.out, "] bob: still there?"), 1u) << first_read.out;
  // The follow already showed the lunch message, so a later inbox must not repeat it.
  EXPECT_EQ(first_read.out.find("lunch"), std::string::npos) << first_read.out;
  // The first read used up both queued messages. Having none is still success, and the note goes
  // to stderr so that stdout stays empty.
  const auto second_read = in_terminal("alice", {"inbox"});
  EXPECT_EQ(second_read.exit_code, 0);
  EXPECT_EQ(second_read.out, "");
  EXPECT_EQ(second_read.err, "no messages for alice\n");
}

}  // namespace
}  // namespace kiv

#else

TEST(Walkthrough, RunsOnPosixOnly) { GTEST_SKIP() << "the tool is driven through posix_spawn"; }

#endif
