// kiv ring through the real binary: the refusals it shares with send, the
// queued ring to an offline agent, and the wait for the answer of an online
// one, which a second kiv process gives (reading its inbox, then sending
// back).
#include <gtest/gtest.h>

#ifndef _WIN32

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/inbox.hpp"
#include "agent/ring.hpp"
#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "support/child.hpp"
#include "support/kiv_tool.hpp"
#include "support/temp_home.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::EnvChanges;
using test::KivProcess;
using test::RunOptions;
using test::RunResult;

class Ring : public test::TempHomeTest {
 protected:
  RunResult kiv(const std::vector<std::string>& args, const EnvChanges& env = {}) {
    RunOptions options;
    options.env = test::tool_environment(home(), env);
    return test::run_kiv(args, options);
  }

  // A perch for `id`, online while this test process runs.
  void open_online(const std::string& id) {
    const auto opened = kiv({"perch", "open", id, "--pid", std::to_string(::getpid())});
    ASSERT_EQ(opened.exit_code, 0) << opened.err;
  }

  std::vector<std::string> pending_bodies(std::string_view id) {
    std::vector<std::string> out;
    auto pending = agent::pending_messages(id, 0, kivery_dir());
    if (!pending) throw std::runtime_error(pending.error().text());
    for (const auto& m : *pending) out.push_back(m.from + ": " + m.body);
    return out;
  }
};

TEST_F(Ring, RefusalsLikeSendAndWithoutARingerId) {
  ASSERT_EQ(kiv({"perch", "open", "bob", "--pid", std::to_string(test::dead_pid())}).exit_code, 0);
  const struct {
    std::vector<std::string> args;
    EnvChanges env;
    int exit_code;
    std::string out;
  } cases[] = {
      {{"ring", "--json", "nobody", "hi"}, {{"KIV", "al"}}, 1, R"({"target":"nobody","status":"no_perch","reply":null})"
                                                               "\n"},
      {{"ring", "--json", "bob", " \t\n"}, {{"KIV", "al"}}, 1, R"({"target":"bob","status":"empty_message","reply":null})"
                                                                "\n"},
      {{"ring", "nobody", "hi"}, {{"KIV", "al"}}, 1, ""},
      {{"ring", "bob", ""}, {{"KIV", "al"}}, 1, ""},
      // No ringer id: nowhere for the reply to go.
      {{"ring", "bob", "hi"}, {}, 2, ""},
      {{"ring", "bob", "hi"}, {{"KIV", ""}}, 2, ""},
      {{"ring", "--from", "a/b", "bob", "hi"}, {}, 2, ""},
      {{"ring", "--from", "bob", "bob", "hi"}, {}, 2, ""},
      {{"ring", "--timeout", "-1", "--from", "al", "bob", "hi"}, {}, 2, ""},
  };
  for (const auto& c : cases) {
    const auto r = kiv(c.args, c.env);
    const std::string label = c.args.at(c.args.size() - 2);
    EXPECT_EQ(r.exit_code, c.exit_code) << label << " " << r.err;
    EXPECT_EQ(r.out, c.out) << label;
    // Refusals are told on standard error, as send tells them.
    if (c.out.empty()) {
      EXPECT_NE(r.err, "") << label;
    }
  }
  const auto missing = kiv({"ring", "nobdy", "hi"}, {{"KIV", "al"}});
  EXPECT_EQ(missing.err.rfind("kiv: ", 0), 0u) << missing.err;
  EXPECT_NE(missing.err.find("nothing was sent"), std::string::npos) << missing.err;
  EXPECT_EQ(*pending_count("bob", kivery_dir()), 0);
  EXPECT_FALSE(fs::exists(kivery() / "nobody"));
}

TEST_F(Ring, AnOfflineTargetGetsTheMessageQueuedAndTheRingReturnsAtOnce) {
  ASSERT_EQ(kiv({"perch", "open", "bob", "--pid", std::to_string(test::dead_pid())}).exit_code, 0);
  const auto r = kiv({"ring", "--json", "--timeout", "600", "bob", "are", "you", "there"}, {{"KIV", "al"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"target\":\"bob\",\"status\":\"queued\",\"reply\":null}\n");
  EXPECT_EQ(pending_bodies("bob"), std::vector<std::string>{"al: are you there"});
  // The ringer's perch is made, so that an answer has somewhere to go.
  EXPECT_TRUE(fs::is_directory(kivery() / "al"));
}

TEST_F(Ring, AnOnlineTargetsNextMessageIsTheReplyAndOnlyThatOneIsMarked) {
  open_online("bob");
  open_online("al");
  // Older than the ring, and from others: not the reply; they stay pending.
  ASSERT_TRUE(enqueue("al", "bob", "an old one", kivery_dir()).has_value());
  // The target listens, so the ring itself travels over TCP.
  KivProcess listener({"listen", "bob"}, test::tool_environment(home()));
  ASSERT_TRUE(listener.wait_for_err("listening on ", 10s)) << listener.err();

  // bob: reads the ring as it arrives, then answers with kiv send, after a
  // message from someone else has reached al.
  KivProcess bob_reads({"inbox", "bob", "--follow", "--limit", "1", "--json"}, test::tool_environment(home()));
  std::optional<RunResult> answered;
  std::thread bob([&] {
    if (bob_reads.wait_exit(30s) != 0) return;
    (void)kiv({"send", "--from", "carol", "al", "not the reply"});
    answered = kiv({"send", "--from", "bob", "al", "yes,\n\"here\""});
  });
  const auto r = kiv({"ring", "--json", "--timeout", "30", "bob", "are", "you", "there"}, {{"KIV", "al"}});
  bob.join();

  ASSERT_TRUE(answered.has_value()) << bob_reads.err();
  EXPECT_NE(bob_reads.out().find("\"body\":\"are you there\""), std::string::npos) << bob_reads.out();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"target":"bob","status":"sent_and_replied","reply":"yes,\n\"here\""})"
                   "\n");
  EXPECT_EQ(pending_bodies("al"), (std::vector<std::string>{"bob: an old one", "carol: not the reply"}));

  // For people: the reply under the target's name.
  std::thread again([&] {
    for (int i = 0; i < 300 && pending_bodies("bob").empty(); ++i) std::this_thread::sleep_for(10ms);
    (void)kiv({"send", "--from", "bob", "al", "ok"});
  });
  const auto people = kiv({"ring", "--timeout", "30", "bob", "ping"}, {{"KIV", "al"}});
  again.join();
  EXPECT_EQ(people.exit_code, 0) << people.err;
  EXPECT_EQ(people.out, "bob replied: ok\n");
  listener.signal(SIGTERM);
  EXPECT_EQ(listener.wait_exit(10s), 0);
}

// The ringer's perch is a link re-pointed between the ring's read of the
// reply and its mark (while the reply is being printed): the mark lands in
// the spool the reply came from, not on the message with the same id in the
// other one.
TEST_F(Ring, TheReplyIsMarkedInTheSpoolItWasReadFromWhenThePerchLinkMoves) {
  open_online("bob");
  const fs::path first = home() / "first";
  const fs::path second = home() / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  const auto point_at = [&](const fs::path& target) {
    const fs::path fresh = kivery_dir() / "al.new";
    fs::create_directory_symlink(target, fresh);
    fs::rename(fresh, kivery_dir() / "al");
  };
  // second/ holds a message with the id the reply will get in first/.
  point_at(second);
  ASSERT_TRUE(enqueue("al", "carol", "never shown", kivery_dir()).has_value());
  point_at(first);

  std::thread bob([&] {
    for (int i = 0; i < 1000 && pending_bodies("bob").empty(); ++i) std::this_thread::sleep_for(10ms);
    (void)enqueue("al", "bob", "the reply", kivery_dir());
  });
  auto ring = agent::ring_result("bob", "al", "ping", 30s, {});
  bob.join();
  ASSERT_TRUE(ring.has_value()) << ring.error();
  ASSERT_EQ(ring->outcome.status, RingStatus::SentAndReplied);
  EXPECT_EQ(ring->outcome.reply, std::optional<std::string>("the reply"));
  ASSERT_TRUE(ring->mark_reply);

  point_at(second);
  ASSERT_TRUE(ring->mark_reply().has_value());
  auto in_first = agent::pending_messages_in(first, 0);
  auto in_second = agent::pending_messages_in(second, 0);
  ASSERT_TRUE(in_first && in_second);
  EXPECT_TRUE(in_first->empty()) << "the reply that was shown is still pending";
  ASSERT_EQ(in_second->size(), 1u) << "a message never shown was marked";
  EXPECT_EQ(in_second->front().body, "never shown");
}

// The ringer's inbox may have other readers (a follower, the hooks): one
// that shows the reply before the ring looks leaves it delivered, and the
// ring still returns it rather than report that no reply came.
TEST_F(Ring, AReplyAnotherReaderShowedFirstIsStillTheRingsReply) {
  open_online("bob");
  open_online("al");
  KivProcess ring({"ring", "--json", "--timeout", "5", "bob", "ping"}, test::tool_environment(home(), {{"KIV", "al"}}));
  for (int i = 0; i < 1000 && pending_bodies("bob").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(pending_bodies("bob"), (std::vector<std::string>{"al: ping"}));
  ring.signal(SIGSTOP);
  ASSERT_EQ(kiv({"send", "--from", "bob", "al", "pong"}).exit_code, 0);
  const auto other = kiv({"inbox", "al"});
  ring.signal(SIGCONT);
  EXPECT_NE(other.out.find("bob: pong"), std::string::npos) << other.out;
  EXPECT_EQ(ring.wait_exit(30s), 0) << ring.err();
  EXPECT_EQ(ring.out(), R"({"target":"bob","status":"sent_and_replied","reply":"pong"})"
                        "\n");
  EXPECT_TRUE(pending_bodies("al").empty());
}

// While another reader of the ringer's inbox keeps its turn beyond the
// bound, the ring does not take the reply that reader may be showing: it
// takes it once the turn is free.
TEST_F(Ring, TheReplyIsTakenOnlyInTurnWithTheInboxsOtherReaders) {
  open_online("bob");
  open_online("al");
  KivProcess ring({"ring", "--json", "--timeout", "30", "bob", "ping"}, test::tool_environment(home(), {{"KIV", "al"}}));
  for (int i = 0; i < 1000 && pending_bodies("bob").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(pending_bodies("bob"), (std::vector<std::string>{"al: ping"}));
  {
    const DirectoryLock other_reader(kivery() / "al");
    ASSERT_TRUE(other_reader.held());
    ASSERT_EQ(kiv({"send", "--from", "bob", "al", "pong"}).exit_code, 0);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(pending_bodies("al"), (std::vector<std::string>{"bob: pong"}));
    EXPECT_FALSE(ring.wait_exit(0ms).has_value()) << "the ring returned while another reader had the turn";
  }
  EXPECT_EQ(ring.wait_exit(30s), 0) << ring.err();
  EXPECT_EQ(ring.out(), R"({"target":"bob","status":"sent_and_replied","reply":"pong"})"
                        "\n");
  EXPECT_TRUE(pending_bodies("al").empty());
}

// The reply is marked delivered only once it was written out: with standard
// output on a full device, or closed, the ring fails and the reply stays
// pending for the inbox.
TEST_F(Ring, AReplyThatCannotBeWrittenOutStaysPending) {
  open_online("bob");
  open_online("al");
  struct Case {
    const char* redirect;
    bool json;
  };
  for (const Case& c : {Case{"> /dev/full", false}, Case{"> /dev/full", true}, Case{">&-", false}}) {
    SCOPED_TRACE(std::string(c.redirect) + (c.json ? " --json" : ""));
    std::vector<std::string> args = {"ring", "--timeout", "30", "bob", "ping"};
    if (c.json) args.insert(args.begin() + 1, "--json");
    KivProcess ring(args, test::tool_environment(home(), {{"KIV", "al"}}), false,
                    {"/bin/sh", "-c", std::string("\"$0\" \"$@\" ") + c.redirect + "; exit $?"});
    for (int i = 0; i < 1000 && pending_bodies("bob").empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(pending_bodies("bob"), (std::vector<std::string>{"al: ping"}));
    ASSERT_EQ(kiv({"send", "--from", "bob", "al", "pong"}).exit_code, 0);
    EXPECT_EQ(ring.wait_exit(30s), 1) << ring.err();
    EXPECT_NE(ring.err().find("the reply stays pending"), std::string::npos) << ring.err();
    EXPECT_EQ(pending_bodies("al"), (std::vector<std::string>{"bob: pong"}));
    // The inbox shows it, once.
    EXPECT_NE(kiv({"inbox", "al"}).out.find("bob: pong"), std::string::npos);
    EXPECT_TRUE(pending_bodies("al").empty());
    ASSERT_EQ(kiv({"inbox", "bob"}).exit_code, 0);
  }
}

TEST_F(Ring, AnOnlineTargetThatDoesNotAnswerInTimeIsAnError) {
  open_online("bob");
  const auto r = kiv({"ring", "--from", "al", "--timeout", "1", "--json", "bob", "hello?"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, R"({"target":"bob","status":"no_reply","reply":null})"
                   "\n");
  EXPECT_EQ(r.err, "kiv ring: sent to bob; no reply within 1 s\n");
  // The message itself was delivered all the same.
  EXPECT_EQ(pending_bodies("bob"), std::vector<std::string>{"al: hello?"});

  // A person at a terminal is told what the ring waits for; an offline
  // target is not waited for.
  const auto waited = test::run_kiv_on_terminal({"ring", "--from", "al", "--timeout", "1", "bob", "still?"},
                                                test::tool_environment(home()), "");
  EXPECT_EQ(waited.exit_code, 1);
  EXPECT_EQ(waited.out, "waiting for bob's answer (1 s)\u2026\nkiv ring: sent to bob; no reply within 1 s\n");
  ASSERT_EQ(kiv({"perch", "close", "bob"}).exit_code, 0);
  const auto queued = test::run_kiv_on_terminal({"ring", "--from", "al", "bob", "later"},
                                                test::tool_environment(home()), "");
  EXPECT_EQ(queued.exit_code, 0);
  EXPECT_EQ(queued.out, "queued for bob (not online): no reply to wait for\n");
}

}  // namespace
}  // namespace kiv

#else

TEST(Ring, RunsOnPosixOnly) { GTEST_SKIP() << "the tool is driven through posix_spawn"; }

#endif
