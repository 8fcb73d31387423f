// kiv inbox --follow through the real binary: messages that arrive by either
// route (the spool, a running kiv listen) are printed once each while it
// runs, it ends cleanly on SIGINT/SIGTERM, and readers killed with SIGKILL at
// random points never lose a message nor mark one that was not printed.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/inbox.hpp"
#include "agent/inbox_reader.hpp"
#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "support/kiv_tool.hpp"
#include "support/temp_home.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::KivProcess;
using test::RunOptions;
using test::RunResult;

struct Line {
  std::int64_t id = 0;
  std::string from;
  std::string body;
};

// The complete JSON lines of a reader's output; a line cut short by a kill
// (no line feed yet) was never fully written and is left out.
std::vector<Line> json_lines(const std::string& out) {
  std::vector<Line> lines;
  std::size_t at = 0;
  for (auto end = out.find('\n'); end != std::string::npos; at = end + 1, end = out.find('\n', at)) {
    const auto j = nlohmann::json::parse(out.substr(at, end - at));
    lines.push_back({j.at("id").get<std::int64_t>(), j.at("from").get<std::string>(), j.at("body").get<std::string>()});
  }
  return lines;
}

std::vector<std::string> bodies(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.body);
  return out;
}

// Ids of the rows in the spool of `id` that are not delivered (every row
// here has no lifetime, so that is pending).
std::set<std::int64_t> undelivered_ids(std::string_view id) {
  std::set<std::int64_t> ids;
  auto pending = agent::pending_messages(id, 0, kivery_dir());
  if (!pending) throw std::runtime_error(pending.error().text());
  for (const auto& m : *pending) ids.insert(m.id);
  return ids;
}

class InboxFollow : public test::TempHomeTest {
 protected:
  RunResult kiv(const std::vector<std::string>& args) {
    RunOptions options;
    options.env = test::tool_environment(home());
    return test::run_kiv(args, options);
  }

  KivProcess start(const std::vector<std::string>& args) {
    return KivProcess(args, test::tool_environment(home()));
  }

  // bob's perch, online for as long as this test process runs.
  void open_bob() {
    const auto opened = kiv({"perch", "open", "bob", "--pid", std::to_string(::getpid())});
    ASSERT_EQ(opened.exit_code, 0) << opened.err;
  }

  // bob's perch with 20 messages of 32 KiB: they fill a pipe long before all
  // are written.
  void open_bob_with_a_large_backlog() {
    open_bob();
    const std::string body(32 * 1024, 'b');
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(enqueue("bob", "alice", body, kivery_dir()).has_value());
  }

  // A follower stopped before it could write everything: exit status 1 in
  // `<home>/status`, its reason in `<home>/err`, and the last message still
  // pending.
  void expect_ended_with_the_rest_pending() {
    EXPECT_EQ(*read_file(home() / "status"), "1\n");
    EXPECT_NE(read_file(home() / "err")->find("stay pending"), std::string::npos) << *read_file(home() / "err");
    auto pending = agent::pending_messages("bob", 0, kivery_dir());
    ASSERT_TRUE(pending.has_value());
    ASSERT_FALSE(pending->empty());
    EXPECT_EQ(pending->back().id, 20);
  }
};

TEST_F(InboxFollow, PrintsQueuedThenArrivingMessagesOnceByEitherRouteAndEndsCleanlyOnSigterm) {
  open_bob();
  ASSERT_EQ(kiv({"send", "--from", "alice", "bob", "before"}).exit_code, 0);

  KivProcess follower = start({"inbox", "bob", "--follow", "--json"});
  ASSERT_TRUE(follower.wait_for_out("\"before\"", 10s)) << follower.err();

  // No listener: the send falls back to the spool.
  const auto spooled = kiv({"send", "--from", "alice", "bob", "by the spool"});
  ASSERT_EQ(spooled.exit_code, 0) << spooled.err;
  ASSERT_TRUE(follower.wait_for_out("\"by the spool\"", 10s)) << follower.out();

  // With a listener the message travels over TCP and the listener stores it.
  KivProcess listener = start({"listen", "bob"});
  ASSERT_TRUE(listener.wait_for_err("listening on ", 10s)) << listener.err();
  const auto direct = kiv({"send", "--from", "carol", "bob", "over tcp"});
  ASSERT_EQ(direct.exit_code, 0) << direct.err;
  ASSERT_TRUE(follower.wait_for_out("\"over tcp\"", 10s)) << follower.out();

  follower.signal(SIGTERM);
  EXPECT_EQ(follower.wait_exit(10s), 0);
  EXPECT_EQ(follower.err(), "");
  const auto lines = json_lines(follower.out());
  EXPECT_EQ(bodies(lines), (std::vector<std::string>{"before", "by the spool", "over tcp"}));
  EXPECT_EQ(lines.at(2).from, "carol");

  // Everything printed was marked: a second reader finds nothing.
  const auto again = kiv({"inbox", "bob", "--json"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(*pending_count("bob", kivery_dir()), 0);
  EXPECT_FALSE(fs::exists(kivery() / "bob" / ".has-messages"));
  listener.signal(SIGTERM);
  EXPECT_EQ(listener.wait_exit(10s), 0);
}

TEST_F(InboxFollow, FollowsAPerchThatDoesNotExistYetAndEndsOnSigint) {
  KivProcess follower = start({"inbox", "bob", "--follow"});
  // Made after the follower started: the perch directory, then a message.
  open_bob();
  ASSERT_EQ(kiv({"send", "--from", "alice", "bob", "first", "words"}).exit_code, 0);
  ASSERT_TRUE(follower.wait_for_out("] alice: first words\n", 10s)) << follower.out() << follower.err();

  follower.signal(SIGINT);
  EXPECT_EQ(follower.wait_exit(10s), 0);
  EXPECT_EQ(*pending_count("bob", kivery_dir()), 0);
}

TEST_F(InboxFollow, ASecondFollowerOfOnePerchIsRefusedWhileTheFirstFollows) {
  open_bob();
  ASSERT_EQ(kiv({"send", "--from", "alice", "bob", "first"}).exit_code, 0);
  KivProcess first = start({"inbox", "bob", "--follow"});
  ASSERT_TRUE(first.wait_for_out("] alice: first\n", 10s)) << first.err();

  for (const std::vector<std::string>& args : {std::vector<std::string>{"inbox", "bob", "--follow"},
                                              std::vector<std::string>{"inbox", "bob", "--follow", "--peek"}}) {
    const auto start_time = std::chrono::steady_clock::now();
    const auto second = kiv(args);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err,
              "kiv inbox: another kiv inbox --follow already follows bob's inbox; each message goes to one reader, "
              "so this one does not start\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start_time, 5s) << "refused at once, without waiting";
  }
  // The first still has every message; a plain read is no follower.
  ASSERT_EQ(kiv({"send", "--from", "alice", "bob", "second"}).exit_code, 0);
  ASSERT_TRUE(first.wait_for_out("] alice: second\n", 10s)) << first.out();
  EXPECT_EQ(kiv({"inbox", "bob"}).exit_code, 0);

  // Once it has ended, the next follower starts.
  first.signal(SIGTERM);
  ASSERT_EQ(first.wait_exit(10s), 0);
  ASSERT_EQ(kiv({"send", "--from", "alice", "bob", "third"}).exit_code, 0);
  const auto next = kiv({"inbox", "bob", "--follow", "--limit", "1"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_NE(next.out.find("] alice: third\n"), std::string::npos) << next.out;
}

TEST_F(InboxFollow, PeekShowsEachMessageOnceAndMarksNothing) {
  open_bob();
  ASSERT_EQ(kiv({"send", "--from", "alice", "bob", "one"}).exit_code, 0);
  KivProcess follower = start({"inbox", "bob", "--follow", "--peek", "--json"});
  ASSERT_TRUE(follower.wait_for_out("\"one\"", 10s)) << follower.err();
  ASSERT_EQ(kiv({"send", "--from", "alice", "bob", "two"}).exit_code, 0);
  ASSERT_TRUE(follower.wait_for_out("\"two\"", 10s)) << follower.out();
  follower.signal(SIGTERM);
  EXPECT_EQ(follower.wait_exit(10s), 0);
  EXPECT_EQ(bodies(json_lines(follower.out())), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(*pending_count("bob", kivery_dir()), 2);
}

TEST_F(InboxFollow, LimitEndsTheFollowOnceThatManyWereShown) {
  open_bob();
  KivProcess follower = start({"inbox", "bob", "--follow", "--limit", "2", "--json"});
  for (const char* body : {"a", "b", "c"}) ASSERT_EQ(kiv({"send", "--from", "alice", "bob", body}).exit_code, 0);
  EXPECT_EQ(follower.wait_exit(10s), 0) << follower.err();
  EXPECT_EQ(bodies(json_lines(follower.out())), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*pending_count("bob", kivery_dir()), 1);
}

TEST_F(InboxFollow, AClosedStandardOutputEndsTheFollowWithExitOneAndLosesNothing) {
  open_bob_with_a_large_backlog();
  const std::string command = fmt::format(
      "HOME='{0}' USERPROFILE='{0}' bash -c 'set -o pipefail; \"{1}\" inbox bob --follow | head -c 10 >/dev/null; "
      "echo ${{PIPESTATUS[0]}}' > '{0}/status' 2>'{0}/err'",
      home().string(), test::kiv_path());
  ASSERT_EQ(std::system(command.c_str()), 0);
  expect_ended_with_the_rest_pending();
}

// A follower whose output nobody reads any more is blocked in its write; a
// SIGTERM still ends it, and what it could not write stays pending.
TEST_F(InboxFollow, SigtermEndsAFollowerBlockedOnAnOutputNobodyReads) {
  open_bob_with_a_large_backlog();
  // The reader of the fifo holds it open and never reads.
  const std::string command = fmt::format(
      "cd '{0}' && mkfifo out && (sleep 60 < out & echo $! > reader) && "
      "HOME='{0}' USERPROFILE='{0}' bash -c '\"{1}\" inbox bob --follow > out 2> err & p=$!; sleep 1; "
      "kill -TERM $p; for i in $(seq 150); do kill -0 $p 2>/dev/null || break; sleep 0.1; done; "
      "if kill -0 $p 2>/dev/null; then echo hung; kill -KILL $p; else wait $p; echo $?; fi' > status; "
      "kill $(cat reader)",
      home().string(), test::kiv_path());
  ASSERT_EQ(std::system(command.c_str()), 0);
  expect_ended_with_the_rest_pending();
}

// Readers (plain and following, alternately) are killed with SIGKILL at
// random moments while a writer streams messages in. What must hold:
//  - no message is lost: at the end, after one clean read, every message has
//    been printed and none is pending;
//  - a message is never marked delivered unprinted: after each kill, every
//    message that is no longer pending was printed by some reader before;
//  - one reader never prints a message twice, and a message printed by an
//    earlier reader is printed again only when it was still pending when
//    this reader started (printed, then killed before its mark): at most the
//    one batch of marks in flight at the kill.
TEST_F(InboxFollow, ReadersKilledAtRandomPointsNeverLoseAMessageNorMarkOneUnprinted) {
  open_bob();
  constexpr int kMessages = 400;
  std::atomic<bool> writer_done{false};
  std::thread writer([&] {
    for (int i = 0; i < kMessages; ++i) {
      (void)enqueue("bob", "alice", fmt::format("m{}", i), kivery_dir());
      if (i % 8 == 0) std::this_thread::sleep_for(5ms);
    }
    writer_done = true;
  });

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> lifetime_ms(1, 60);

  std::map<std::int64_t, std::string> printed;  // id -> body, over all readers
  std::size_t duplicates = 0;
  // Records one reader's output; the ids it printed.
  auto take = [&](const std::string& out, const std::set<std::int64_t>& pending_at_start) {
    std::set<std::int64_t> this_run;
    for (const auto& line : json_lines(out)) {
      EXPECT_TRUE(this_run.insert(line.id).second) << "printed twice by one reader: " << line.id;
      if (printed.count(line.id) != 0) {
        ++duplicates;
        EXPECT_EQ(pending_at_start.count(line.id), 1u) << "printed again though marked delivered: " << line.id;
      }
      printed[line.id] = line.body;
    }
    return this_run;
  };

  int rounds = 0;
  for (; rounds < 60 && !(writer_done && rounds >= 12); ++rounds) {
    const auto pending_at_start = undelivered_ids("bob");
    std::vector<std::string> args{"inbox", "bob", "--json"};
    if (rounds % 2 == 0) args.push_back("--follow");
    KivProcess reader = start(args);
    std::this_thread::sleep_for(std::chrono::milliseconds(lifetime_ms(random)));
    reader.signal(SIGKILL);
    ASSERT_TRUE(reader.wait_exit(10s).has_value());
    const auto shown = take(reader.out(), pending_at_start);

    // Every message stored so far is pending, or delivered and printed.
    auto newest = agent::newest_message_id("bob", kivery_dir());
    ASSERT_TRUE(newest.has_value());
    const auto pending_now = undelivered_ids("bob");
    for (std::int64_t id = 1; id <= *newest; ++id) {
      if (pending_now.count(id) == 0 && printed.count(id) == 0) {
        ADD_FAILURE() << "message " << id << " is no longer pending but was never printed";
      }
    }
    // Printed but left pending by the kill: at most the one batch in flight.
    std::size_t in_flight = 0;
    for (const auto id : shown) in_flight += pending_now.count(id);
    EXPECT_LE(in_flight, agent::kMarkBatch);
  }
  writer.join();

  const auto pending_before_final_read = undelivered_ids("bob");
  const auto final_read = kiv({"inbox", "bob", "--json"});
  ASSERT_EQ(final_read.exit_code, 0) << final_read.err;
  take(final_read.out, pending_before_final_read);
  EXPECT_EQ(*pending_count("bob", kivery_dir()), 0);
  ASSERT_EQ(printed.size(), static_cast<std::size_t>(kMessages));
  for (const auto& [id, body] : printed) EXPECT_EQ(body, fmt::format("m{}", id - 1));
  // Each killed reader can leave at most one batch printed and unmarked.
  EXPECT_LE(duplicates, static_cast<std::size_t>(rounds) * agent::kMarkBatch);
  RecordProperty("rounds", rounds);
  RecordProperty("duplicates", static_cast<int>(duplicates));
}

}  // namespace
}  // namespace kiv

#else

TEST(InboxFollow, RunsOnPosixOnly) { GTEST_SKIP() << "the tool is driven through posix_spawn"; }

#endif
