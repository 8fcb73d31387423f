// The agent's side of the kiv tool, run as a real child process against a
// temporary HOME: perch open / close, inbox, whoami. What they write is read
// back by the sending side's own readers (descriptor, pending count, list,
// send) and by plain SQLite connections.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "agent/inbox.hpp"
#include "agent/listener_registry.hpp"
#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/process.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/types.hpp"
#include "support/child.hpp"
#include "support/kiv_tool.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;

namespace kiv {
namespace {

using test::EnvChanges;
using test::RunOptions;
using test::RunResult;

// Runs the tool as a child process on the fixture's home. The test process has HOME and
// USERPROFILE pointing at the same directory, so readers called here with kivery_dir() look at the
// workspace the child wrote.
class AgentCliTest : public test::TempHomeTest {
 protected:
  // Runs the tool to its end and returns exit code, output and error text. A nonzero exit is a
  // result for the caller to check, not a failure of the helper, so refusals and successes go
  // through the same call.
  RunResult kiv(const std::vector<std::string>& args, EnvChanges env = {}) {
    RunOptions options;
    options.env = test::tool_environment(home(), env);
    return test::run_kiv(args, options);
  }

  // Builds the path and creates nothing, unlike make_perch. A test can therefore use it to check
  // that a perch is absent.
  fs::path perch(std::string_view id) { return kivery() / std::string(id); }

  // Gives the permission bits in octal, with setuid, setgid and sticky but without the file type:
  // an st_mode of 040700 becomes "700". A failed stat yields "missing", so the comparison in the
  // test fails with readable text instead of looking at an unfilled struct.
  static std::string mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "missing";
    return fmt::format("{:o}", st.st_mode & 07777);
  }

  // Writes a registry row directly, so a test can record a pid that differs from the one in the
  // perch's descriptor. An ASSERT that fails in here leaves only this helper; the calling test
  // goes on with the failure recorded.
  void register_agent(std::string_view id, std::uint32_t pid) {
    auto db = open_registry(kivery_dir());
    ASSERT_TRUE(db.has_value());
    auto stmt = db->prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)",
                            "register");
    ASSERT_TRUE(stmt.has_value());
    stmt->bind(1, id).bind(2, "127.0.0.1:9").bind(3, std::int64_t{pid}).bind(4, "now");
    ASSERT_TRUE(stmt->run().has_value());
  }
};

// ---------------------------------------------------------------------------
// perch open / close

TEST_F(AgentCliTest, PerchOpenWritesAPrivatePerchThatTheSendingSideSeesOnline) {
  // The child inherits the umask. With 0 nothing is masked off, so the modes checked below are
  // those the tool sets by itself; a strict mask such as 077 would hide a file created too open.
  // The old mask is put back before the first ASSERT, because an early return would otherwise
  // leave 0 in force for later tests.
  const mode_t old_mask = ::umask(0);
  test::Child agent;
  const auto opened = kiv({"perch", "open", "bob", "--pid", std::to_string(agent.pid()), "--parent-pid", "17",
                           "--session", "s-1", "--json"});
  ::umask(old_mask);
  ASSERT_EQ(opened.exit_code, 0) << opened.err;

  EXPECT_EQ(mode_of(perch("bob")), "700");
  EXPECT_EQ(mode_of(perch("bob") / "info.json"), "600");
  EXPECT_EQ(mode_of(perch("bob") / "ready"), "600");

  const auto descriptor = read_descriptor(perch("bob"));
  ASSERT_TRUE(descriptor.has_value());
  EXPECT_EQ(descriptor->kiv_id, "bob");
  EXPECT_EQ(descriptor->mode, "kiv");
  EXPECT_EQ(descriptor->session_id, "s-1");
  EXPECT_EQ(descriptor->state, PerchState::Live);
  EXPECT_EQ(recorded_pid(perch("bob")), agent.pid());
  EXPECT_EQ(recorded_parent_pid(perch("bob")), 17u);
  // started: RFC 3339 UTC with whole seconds.
  EXPECT_EQ(descriptor->started.size(), 20u);
  // Twenty characters are 10 for the date, the T at index 10, 8 for the time and the closing Z, as
  // in 2026-01-01T00:00:00Z. A fraction or a numeric offset would change the length.
  EXPECT_EQ(descriptor->started.back(), 'Z');
  EXPECT_EQ(descriptor->started[10], 'T');
  // --json prints the descriptor as written.
  EXPECT_EQ(opened.out, *read_file(perch("bob") / "info.json") + "\n");
  // The comparison is typed: a pid written as a JSON string would not equal the integer.
  EXPECT_EQ(nlohmann::json::parse(opened.out)["pid"], agent.pid());

  const auto list = kiv({"list", "--json"});
  EXPECT_NE(list.out.find(R"({"id":"bob","pending":0,"state":"live","online":true,"is_live":true})"),
            std::string::npos)
      << list.out;
  EXPECT_EQ(kiv({"send", "--from", "alice", "bob", "hi"}).out, "sent to bob\n");
  // The message is pending although the send reported "sent": sending to an online perch does not
  // count as reading. It takes an inbox or a hook to mark it delivered.
  EXPECT_EQ(*pending_count("bob", kivery_dir()), 1);
}

TEST_F(AgentCliTest, PerchOpenDefaultsAndRefusals) {
  // The pid defaults to kiv's parent (this test), the id to $KIV.
  const auto opened = kiv({"perch", "open", "--state", "listener"}, {{"KIV", "carol"}});
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_EQ(recorded_pid(perch("carol")), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(read_descriptor(perch("carol"))->state, PerchState::Listener);
  EXPECT_EQ(read_descriptor(perch("carol"))->parent_pid, std::nullopt);

  // Opening again rewrites the descriptor in place (the running holder,
  // this test, is taken over only with --force).
  ASSERT_EQ(kiv({"perch", "open", "carol", "--pid", "4242", "--force"}).exit_code, 0);
  EXPECT_EQ(recorded_pid(perch("carol")), 4242u);

  // Ids become directory names below kivery(), so separators and ".." would lead to another place.
  // They are refused with exit 2, the code also used for a bad --state and a missing id, and
  // before anything is created, as the listing at the end confirms.
  for (const std::string id : {"a/b", "..", "c:d", "a\\b"}) {
    const auto refused = kiv({"perch", "open", id, "--pid", "1"});
    EXPECT_EQ(refused.exit_code, 2) << id;
    EXPECT_NE(refused.err.find("not a plain agent id"), std::string::npos) << refused.err;
  }
  EXPECT_EQ(kiv({"perch", "open", "x", "--state", "working"}).exit_code, 2);
  EXPECT_EQ(kiv({"perch", "open"}).exit_code, 2);  // no ID, no $KIV
  // The listing takes in plain files as well as directories. A single entry thus shows both that
  // no refused call left a perch behind and that opening one puts nothing beside it. With one
  // expected entry the iteration order does not matter.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(kivery())) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"carol"});
}

// Both perches are held by the same child, and the two registry rows differ in their pid. Bob's
// row carries the pid of his descriptor and goes with the close; eve's carries 4242, so it belongs
// to a later registration and must survive. Descriptor and spool stay in place, which is why the
// message sent before the close is still counted.
TEST_F(AgentCliTest, PerchCloseRemovesReadyAndOnlyItsOwnRegistryEntry) {
  test::Child agent;
  const std::string pid = std::to_string(agent.pid());
  ASSERT_EQ(kiv({"perch", "open", "bob", "--pid", pid}).exit_code, 0);
  ASSERT_EQ(kiv({"perch", "open", "eve", "--pid", pid}).exit_code, 0);
  ASSERT_EQ(kiv({"send", "bob", "kept"}).exit_code, 0);
  register_agent("bob", agent.pid());
  register_agent("eve", 4242);  // registered again by another process

  const auto closed = kiv({"perch", "close", "bob"});
  ASSERT_EQ(closed.exit_code, 0) << closed.err;
  ASSERT_EQ(kiv({"perch", "close", "eve"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(perch("bob") / "ready"));
  EXPECT_TRUE(read_descriptor(perch("bob")).has_value());
  EXPECT_EQ(*pending_count("bob", kivery_dir()), 1);
  EXPECT_EQ(registered_address("bob", kivery_dir()), std::nullopt);
  EXPECT_EQ(registered_pid("eve", kivery_dir()), 4242u);
  // With ready gone, the same send that was direct before now reports that it merely queued the
  // message.
  EXPECT_EQ(kiv({"send", "bob", "later"}).out, "queued for bob (not online)\n");

  // The exit codes tell two refusals apart: 1 for a well-formed id that has no perch, 2 for an id
  // that is not acceptable at all.
  EXPECT_EQ(kiv({"perch", "close", "nobody"}).exit_code, 1);
  EXPECT_EQ(kiv({"perch", "close", "a/b"}).exit_code, 2);
}

// ---------------------------------------------------------------------------
// inbox

TEST_F(AgentCliTest, InboxShowsEachMessageOnceAndMarksItDelivered) {
  // The refused send must not leave a spool entry behind. The checks below depend on it: the first
  // message peeked has id 1, and two are pending, not three.
  ASSERT_EQ(kiv({"send", "--from", "alice", "bob", "hello"}).exit_code, 1);  // no perch yet
  make_perch("bob");
  ASSERT_EQ(kiv({"send", "--from", "alice", "bob", "hello"}).out, "queued for bob (not online)\n");
  // The C++ hex escape ends at the bracket, so the sender's name holds a raw ESC byte followed by
  // "[31m". Shown unescaped, it would switch a terminal to red; the later check expects the
  // visible text \x1b instead.
  ASSERT_EQ(kiv({"send", "--from", "al\x1b[31m", "bob", "two\nlines"}).exit_code, 0);

  // Peeking marks nothing as delivered, so both messages are still there for the limited read and
  // the unlimited one that follow.
  const auto peeked = kiv({"inbox", "bob", "--peek", "--json"});
  ASSERT_EQ(peeked.exit_code, 0) << peeked.err;
  const auto lines = peeked.out;
  const auto first = nlohmann::json::parse(lines.substr(0, lines.find('\n')));
  EXPECT_EQ(first["id"], 1);
  EXPECT_EQ(first["from"], "alice");
  EXPECT_EQ(first["body"], "hello");
  EXPECT_TRUE(first["created_at"].is_number_integer());
  // Two messages give two line ends although one body contains a newline itself: JSON writes that
  // as an escape, which keeps the output at one record per line.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  EXPECT_NE(lines.find(R"("body":"two\nlines")"), std::string::npos);
  EXPECT_EQ(*pending_count("bob", kivery_dir()), 2);

  // The limit takes the oldest message and marks just that one delivered. The next read has no
  // limit and still shows only the second, which proves both halves.
  const auto limited = kiv({"inbox", "bob", "--limit", "1"});
  EXPECT_EQ(limited.exit_code, 0);
  EXPECT_NE(limited.out.find("] alice: hello\n"), std::string::npos) << limited.out;
  EXPECT_EQ(std::count(limited.out.begin(), limited.out.end(), '\n'), 1);

  const auto rest = kiv({"inbox"}, {{"KIV", "bob"}});
  EXPECT_EQ(rest.exit_code, 0);
  // Continuation lines are indented; control characters are shown as escapes.
  EXPECT_NE(rest.out.find("] al\\x1b[31m: two\n  lines\n"), std::string::npos) << rest.out;
  EXPECT_FALSE(fs::exists(perch("bob") / ".has-messages"));
  EXPECT_EQ(*pending_count("bob", kivery_dir()), 0);

  const auto empty = kiv({"inbox", "bob"});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "no messages for bob\n");
  // An agent without a perch has an empty inbox; nothing is created for it.
  EXPECT_EQ(kiv({"inbox", "nobody"}).exit_code, 1);
  EXPECT_FALSE(fs::exists(perch("nobody")));
  EXPECT_EQ(kiv({"inbox"}).exit_code, 2);
  EXPECT_EQ(kiv({"inbox", "a:b"}).exit_code, 2);
}

// People hear that there was nothing, and see who wrote; --json stays the
// messages alone.
TEST_F(AgentCliTest, AnEmptyInboxSaysSoAndAMessageWithoutSenderNamesThat) {
  make_perch("bob");
  ASSERT_EQ(kiv({"send", "bob", "hi"}).exit_code, 0);  // no --from, no $KIV: no sender
  const auto shown = kiv({"inbox", "bob"});
  EXPECT_EQ(shown.exit_code, 0);
  // Cutting at the first ']' drops the bracketed prefix, which is not compared here, and leaves
  // the sender and body to be matched exactly.
  EXPECT_EQ(shown.out.substr(shown.out.find(']')), "] (no sender): hi\n");
  EXPECT_EQ(shown.err, "");

  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"inbox", "bob"}, "no messages for bob\n"},
      {{"inbox", "bob", "--peek"}, "no messages for bob\n"},
      {{"inbox", "bob", "--json"}, ""},
      {{"inbox", "bob", "--peek", "--json"}, ""},
  };
  // A closed perch, then an open one without the marker (nothing is read).
  for (const bool open : {false, true}) {
    // The first round runs on the bare directory from make_perch, which has no ready file. The
    // second opens the perch with this test's own pid, a holder that is sure to be running. The
    // closed round has to come first, since nothing in the loop closes the perch again.
    if (open) {
      ASSERT_EQ(kiv({"perch", "open", "bob", "--pid", std::to_string(::getpid())}).exit_code, 0);
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(open ? "open: " : "closed: ") + c.args.back());
      const auto r = kiv(c.args);
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// Ctrl+C ends a follower or a listener on a terminal with a line end, so
// that the shell's prompt does not follow "^C" on the same line.
TEST_F(AgentCliTest, InterruptedOnATerminalFollowAndListenEndTheLine) {
  make_perch("bob");
  ASSERT_EQ(kiv({"send", "--from", "al", "bob", "hi"}).exit_code, 0);
  const auto env = test::tool_environment(home());
  const auto follow = test::run_kiv_on_terminal({"inbox", "--follow", "bob"}, env, "", std::chrono::seconds(10), "al: hi");
  EXPECT_EQ(follow.exit_code, 0) << follow.out;
  // The first line end belongs to the message; the second is the extra one written when the
  // follower is interrupted.
  EXPECT_EQ(follow.out.substr(follow.out.find(']')), "] al: hi\n\n");

  const auto listen = test::run_kiv_on_terminal({"listen", "bob"}, env, "", std::chrono::seconds(10), "listening on");
  EXPECT_EQ(listen.exit_code, 0) << listen.out;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // port differs from run to run and is left out of the comparison.
  EXPECT_EQ(listen.out.rfind("bob listening on 127.0.0.1:", 0), 0u) << listen.out;
  EXPECT_EQ(std::count(listen.out.begin(), listen.out.end(), '\n'), 2) << listen.out;
  EXPECT_EQ(listen.out.substr(listen.out.size() - 2), "\n\n");

  // Not on a terminal: nothing more.
  test::KivProcess piped({"inbox", "--follow", "bob"}, env);
  ASSERT_EQ(kiv({"send", "--from", "al", "bob", "again"}).exit_code, 0);
  ASSERT_TRUE(piped.wait_for_out("al: again\n", std::chrono::seconds(10))) << piped.err();
  // The signal goes out only after the message was seen, so it reaches a follower that is past its
  // start-up and already waiting for more.
  piped.signal(SIGINT);
  EXPECT_EQ(piped.wait_exit(std::chrono::seconds(10)), 0);
  EXPECT_EQ(piped.err(), "");
}

// A message over what a listener takes goes to the spool without trying the
// listener, and the sender says so; one at the limit is handed over.
TEST_F(AgentCliTest, AMessageTooLargeForTheListenerGoesToTheSpoolAndSendSaysSo) {
  ASSERT_EQ(kiv({"perch", "open", "alice", "--pid", std::to_string(::getpid())}).exit_code, 0);
  test::KivProcess listener({"listen", "alice"}, test::tool_environment(home()));
  // A send made before the listener has announced itself might find no address for alice, and the
  // case at the limit would then not test direct delivery.
  ASSERT_TRUE(listener.wait_for_err("listening on ", std::chrono::seconds(10))) << listener.err();

  // The frame's payload: "__REPLY_TO__:bob\n" + body + "\n".
  const std::size_t at_limit = kListenerMaxPayload - std::string("__REPLY_TO__:bob\n\n").size();
  const struct {
    std::size_t size;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {at_limit, {"send", "--from", "bob", "alice", "-"}, "sent to alice\n"},
      {at_limit + 1, {"send", "--from", "bob", "alice", "-"}, "stored in alice's spool (too large for direct delivery)\n"},
      {at_limit + 1, {"send", "--json", "--from", "bob", "alice", "-"},
       R"({"target":"alice","status":"sent","queued":false})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    RunOptions options;
    options.env = test::tool_environment(home());
    // The "-" in the arguments makes send take its body from standard input, so the large text
    // never has to fit on a command line.
    options.input = std::string(c.size, 'x');
    options.quiet_limit = std::chrono::seconds(60);
    const auto r = test::run_kiv(c.args, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // Each of the three cases leaves one pending message, including the one handed to the listener:
  // direct delivery is in addition to the spool, not instead of it.
  EXPECT_EQ(*pending_count("alice", kivery_dir()), 3);
  // The listener has to be gone before its error text is searched; otherwise a complaint written
  // late could be missed and the two checks would pass too early.
  listener.signal(SIGTERM);
  EXPECT_EQ(listener.wait_exit(std::chrono::seconds(30)), 0);
  // The listener never saw the larger ones: nothing refused, nothing dropped.
  EXPECT_EQ(listener.err().find("refused"), std::string::npos) << listener.err();
  EXPECT_EQ(listener.err().find("dropped"), std::string::npos) << listener.err();
}

// An open perch without the marker: the spool is not opened at all (a spool
// that is no database shows it). With the marker, or with the perch closed,
// the spool is read and its error reported.
TEST_F(AgentCliTest, InboxOfAnOpenPerchWithoutTheMarkerOpensNoDatabase) {
  // The helper creates the perch directory too, so at this point it holds nothing but the spool.
  // Reading 4096 bytes of 'x' as a database fails because the SQLite header is missing, which
  // turns any attempt to read the spool into a visible exit 1.
  write(perch("bob") / "spool.db", std::string(4096, 'x'));
  EXPECT_EQ(kiv({"inbox", "bob"}).exit_code, 1) << "a closed perch is read";
  write(perch("bob") / "ready", "");
  const auto quiet = kiv({"inbox", "bob"});
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "no messages for bob\n");
  EXPECT_EQ(kiv({"inbox", "bob", "--peek", "--json"}).exit_code, 0);

  // Perch and spool are the same as in the quiet runs above; the marker alone turns exit 0 into
  // exit 1.
  write(perch("bob") / ".has-messages", "");
  const auto read = kiv({"inbox", "bob"});
  EXPECT_EQ(read.exit_code, 1);
  EXPECT_NE(read.err.find("kiv inbox: "), std::string::npos) << read.err;
}

// A stop takes the marker away and keeps the spool of a perch with a
// descriptor: when the agent opens its perch again, what is still pending is
// shown by the inbox and the hook (both stop looking without the marker).
TEST_F(AgentCliTest, MessagesPendingAcrossAStopAreShownOnceThePerchIsOpenAgain) {
  test::Child agent;
  const std::string pid = std::to_string(agent.pid());
  ASSERT_EQ(kiv({"perch", "open", "bob", "--pid", pid, "--state", "listener"}).exit_code, 0);
  // Closing first takes the ready file away, so the send that follows queues its message. The stop
  // then finds a perch with a descriptor and a pending message, the combination whose spool has to
  // be kept.
  ASSERT_EQ(kiv({"perch", "close", "bob"}).exit_code, 0);
  const auto queued = kiv({"send", "--from", "alice", "bob", "kept", "across", "the", "stop"});
  ASSERT_EQ(queued.out, "queued for bob (not online)\n") << queued.err;
  ASSERT_EQ(kiv({"stop", "bob"}).exit_code, 0);
  // This is the state the test is about: one message pending and no marker pointing to it. If
  // either check failed, the reopening below would prove nothing.
  ASSERT_FALSE(fs::exists(perch("bob") / ".has-messages"));
  ASSERT_EQ(*pending_count("bob", kivery_dir()), 1);
  // Closed, without the marker: a look at the inbox still finds it.
  const auto peeked = kiv({"inbox", "bob", "--peek"});
  EXPECT_NE(peeked.out.find("] alice: kept across the stop\n"), std::string::npos) << peeked.out << peeked.err;

  test::Child again;
  // Another pid can open the perch without --force because a closed perch has no holder.
  ASSERT_EQ(kiv({"perch", "open", "bob", "--pid", std::to_string(again.pid())}).exit_code, 0);
  // The perch is open now, and an open perch without the marker is not read. The message can
  // therefore show up only if opening found it pending and put the marker back. Reading the last
  // message removes the marker again.
  const auto read = kiv({"inbox", "bob"});
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_NE(read.out.find("] alice: kept across the stop\n"), std::string::npos) << read.out;
  EXPECT_EQ(*pending_count("bob", kivery_dir()), 0);
  EXPECT_FALSE(fs::exists(perch("bob") / ".has-messages"));

  // Nothing pending: opening again writes no marker.
  ASSERT_EQ(kiv({"perch", "open", "bob", "--pid", std::to_string(again.pid())}).exit_code, 0);
  EXPECT_FALSE(fs::exists(perch("bob") / ".has-messages"));
}

TEST_F(AgentCliTest, InboxWritingIntoAClosedPipeExitsOneAndKeepsTheRestPending) {
  make_perch("bob");
  // Large bodies, so the pipe fills long before the inbox is written out.
  const std::string body(32 * 1024, 'b');
  // Twenty bodies of 32 KiB make 640 KiB, about ten times the usual 64 KiB capacity of a Linux
  // pipe. The ids run from 1 to 20, which the checks on the remaining messages use.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(enqueue("bob", "alice", body, kivery_dir()).has_value());

  // head leaves after 10 bytes and closes its end, so further writes by the tool fail.
  // PIPESTATUS[0] is the tool's own exit code, not that of head. It is a bash feature, hence the
  // explicit bash under the plain shell that std::system starts. The doubled braces are the format
  // library's escape for single ones.
  const std::string command = fmt::format(
      "HOME='{}' USERPROFILE='{}' bash -c 'set -o pipefail; \"{}\" inbox bob | head -c 10 >/dev/null; "
      "echo ${{PIPESTATUS[0]}}' > '{}/status' 2>'{}/err'",
      home().string(), home().string(), test::kiv_path(), home().string(), home().string());
  // The last command in the script is echo, so 0 here says only that the script ran. The tool's
  // exit code is the text in the status file.
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(*read_file(home() / "status"), "1\n");
  EXPECT_NE(read_file(home() / "err")->find("stay pending"), std::string::npos);

  // What is pending is exactly the newest messages: everything older was written.
  auto pending = agent::pending_messages("bob", 0, kivery_dir());
  ASSERT_TRUE(pending.has_value());
  // Needed before back() and front(), which are undefined on an empty vector; an empty result
  // would also mean that unseen messages were marked delivered.
  ASSERT_FALSE(pending->empty());
  EXPECT_EQ(pending->back().id, 20);
  // With the last id at 20, this holds when the ids run on without a gap: a first id of 4 and 17
  // pending messages give 4 + 17 - 1 = 20. A message skipped in the middle would make the sum
  // smaller.
  EXPECT_EQ(pending->front().id + static_cast<std::int64_t>(pending->size()) - 1, 20);
  EXPECT_TRUE(fs::exists(perch("bob") / ".has-messages"));
}

// Standard output on a full device: every write fails (the buffered text
// only at its flush), so nothing was shown and everything stays pending.
TEST_F(AgentCliTest, InboxOnAFullDeviceExitsOneAndLeavesEveryMessagePending) {
  make_perch("bob");
  for (const char* body : {"one", "two", "three"}) {
    ASSERT_TRUE(enqueue("bob", "alice", body, kivery_dir()).has_value());
  }
  // Both formats run on the same three messages. The second round is meaningful only because the
  // first must have left all three pending.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"inbox", "bob"}, std::vector<std::string>{"inbox", "bob", "--json"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    RunOptions options;
    options.env = test::tool_environment(home());
    // The shell receives the program as $0 and its arguments as $@, and exec replaces the shell,
    // so the exit code checked is the tool's. Writes to /dev/full fail as if no space were left.
    options.launcher = {"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/full"};
    const RunResult run = test::run_kiv(args, options);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    auto pending = agent::pending_messages("bob", 0, kivery_dir());
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->size(), 3u);
    EXPECT_TRUE(fs::exists(perch("bob") / ".has-messages"));
  }
}

TEST_F(AgentCliTest, ReadersRunningAtOnceShowEachMessageOnlyOnce) {
  make_perch("bob");
  constexpr int kMessages = 300;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(enqueue("bob", "alice", "m" + std::to_string(i), kivery_dir()).has_value());
  }
  // All three readers are started before the first is waited for, so they compete for the same
  // spool. Holding them by pointer means that growth of the vector moves pointers and not the
  // objects that track running processes.
  std::vector<std::unique_ptr<test::KivProcess>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<test::KivProcess>(std::vector<std::string>{"inbox", "bob", "--json"},
                                                         test::tool_environment(home())));
  }
  // Counts how often each body was printed, over all readers together. Both checks below are
  // needed: 300 keys show that no message was lost, and a count of 1 shows that none was printed
  // twice. A message shown by two readers would still leave 300 keys.
  std::map<std::string, int> shown;
  for (auto& reader : readers) {
    ASSERT_EQ(reader->wait_exit(std::chrono::seconds(30)), 0) << reader->err();
    std::istringstream lines(reader->out());
    for (std::string line; std::getline(lines, line);) ++shown[nlohmann::json::parse(line)["body"]];
  }
  EXPECT_EQ(shown.size(), static_cast<std::size_t>(kMessages));
  for (const auto& [body, times] : shown) EXPECT_EQ(times, 1) << body;
  EXPECT_EQ(*pending_count("bob", kivery_dir()), 0);
}

// A reader that waits longer than the bound for its turn (another reader
// holds the perch, say one whose output is stuck) shows nothing rather than
// what the other one may be showing: the message stays pending, with its
// marker, and the next reader shows it once.
TEST_F(AgentCliTest, AReaderWithoutItsTurnShowsNothingAndLeavesTheMessagesPending) {
  make_perch("bob");
  ASSERT_TRUE(enqueue("bob", "alice", "only once", kivery_dir()).has_value());
  const std::string prompt = R"({"hook_event_name":"UserPromptSubmit","session_id":"s"})";
  {
    // The test itself plays the other reader by holding the lock on the perch directory until the
    // end of this block. Without the check that it is held, the runs below could go ahead
    // unhindered and fail for a misleading reason.
    const DirectoryLock other_reader(perch("bob"));
    ASSERT_TRUE(other_reader.held());

    const auto inbox = kiv({"inbox", "bob"});
    EXPECT_EQ(inbox.exit_code, 1);
    EXPECT_EQ(inbox.out, "");
    EXPECT_NE(inbox.err.find("has held the inbox for over two seconds; nothing shown"), std::string::npos)
        << inbox.err;

    RunOptions options;
    options.env = test::tool_environment(home(), {{"KIV", "bob"}});
    options.input = prompt;
    const auto hook = test::run_kiv({"hook", "user-prompt-submit"}, options);
    // The hook meets the same lock as the inbox but exits 0: it reports the delay on the error
    // stream and leaves its output empty, where the inbox command exits 1.
    EXPECT_EQ(hook.exit_code, 0);
    EXPECT_EQ(hook.out, "");
    EXPECT_NE(hook.err.find("the messages stay pending for the next prompt or tool use"), std::string::npos)
        << hook.err;

    EXPECT_EQ(*pending_count("bob", kivery_dir()), 1);
    EXPECT_TRUE(fs::exists(perch("bob") / ".has-messages"));
  }
  // A follower started while the other reader holds its turn shows the
  // message once the turn is free.
  std::optional<test::KivProcess> follower;
  {
    const DirectoryLock other_reader(perch("bob"));
    // The follower is declared outside the block so that it outlives the lock. The limit of 1
    // makes it end by itself after the message, which lets the test wait for its exit instead of
    // sending a signal.
    follower.emplace(std::vector<std::string>{"inbox", "bob", "--follow", "--limit", "1"},
                     test::tool_environment(home()));
    // Longer than the two seconds after which the plain inbox gives up. An exit or an output
    // caused by that bound would have happened by now, so this shows that a follower keeps waiting
    // for its turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(follower->out(), "");
  }
  ASSERT_EQ(follower->wait_exit(std::chrono::seconds(20)), 0) << follower->err();
  EXPECT_NE(follower->out().find("] alice: only once\n"), std::string::npos) << follower->out();
  EXPECT_EQ(*pending_count("bob", kivery_dir()), 0);
  EXPECT_EQ(kiv({"inbox", "bob"}).out, "");
}

// ---------------------------------------------------------------------------
// whoami

TEST_F(AgentCliTest, WhoamiReportsKivAndWhetherItsLiveProcessRuns) {
  test::Child agent;
  ASSERT_EQ(kiv({"perch", "open", "bob", "--pid", std::to_string(agent.pid())}).exit_code, 0);
  ASSERT_EQ(kiv({"perch", "open", "lis", "--state", "listener", "--pid", std::to_string(agent.pid())}).exit_code,
            0);
  ASSERT_EQ(kiv({"perch", "open", "gone", "--pid", std::to_string(test::dead_pid())}).exit_code, 0);

  // The exit code says whether KIV names an existing perch, and is_live says more: "lis" has a
  // running process but the listener state, "gone" has the live state but an ended process, and
  // both are false with exit 0. "nobody" still gets a record along with exit 1. Unset, empty and
  // malformed values print no record.
  const struct {
    std::optional<std::string> kiv;
    int exit_code;
    std::string out;
  } cases[] = {
      {"bob", 0, "{\"kiv_id\":\"bob\",\"is_live\":true}\n"},
      {"lis", 0, "{\"kiv_id\":\"lis\",\"is_live\":false}\n"},
      {"gone", 0, "{\"kiv_id\":\"gone\",\"is_live\":false}\n"},
      {"nobody", 1, "{\"kiv_id\":\"nobody\",\"is_live\":false}\n"},
      {std::nullopt, 1, ""},
      {"", 1, ""},
      {"a/b", 1, ""},
  };
  for (const auto& c : cases) {
    const auto r = kiv({"whoami", "--json"}, {{"KIV", c.kiv}});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.kiv.value_or("(unset)");
    EXPECT_EQ(r.out, c.out) << c.kiv.value_or("(unset)");
    if (c.exit_code != 0) {
      EXPECT_NE(r.err.find("KIV"), std::string::npos) << r.err;
    }
  }
}

// What list shows a person, and that whoami shows the same row: a running
// agent with its listener, a closed perch whose process still runs, a
// crashed agent with a message waiting.
TEST_F(AgentCliTest, ListAndWhoamiSayWhetherTheProcessRunsWhetherItIsReachableAndWhatWaits) {
  test::Child agent;
  const std::string pid = std::to_string(agent.pid());
  ASSERT_EQ(kiv({"perch", "open", "alice", "--pid", pid}).exit_code, 0);
  // No listener is started in this test. The registry entry, made with the pid of a running
  // process, is what gives alice her "yes" in the LISTENER column.
  ASSERT_TRUE(agent::register_listener("alice", "127.0.0.1:9", agent.pid(), kivery_dir()).has_value());
  ASSERT_EQ(kiv({"perch", "open", "carol", "--pid", pid}).exit_code, 0);
  ASSERT_EQ(kiv({"perch", "close", "carol"}).exit_code, 0);
  ASSERT_EQ(kiv({"perch", "open", "dave", "--pid", std::to_string(test::dead_pid())}).exit_code, 0);
  ASSERT_EQ(kiv({"send", "dave", "are you there?"}).out, "queued for dave (not online)\n");

  const std::string header = "ID     STATE  PROCESS  ONLINE  LISTENER  PENDING\n";
  // The map iterates in id order, the order in which list prints its rows. Carol and dave are both
  // offline for different reasons: her perch is closed while the process runs, his is open but the
  // process has ended.
  const std::map<std::string, std::string> rows = {
      {"alice", "alice  live   running  yes     yes             0\n"},
      {"carol", "carol  live   running  no      no              0\n"},
      {"dave", "dave   live   ended    no      no              1\n"},
  };
  const auto list = kiv({"list"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out, header + rows.at("alice") + rows.at("carol") + rows.at("dave"));
  for (const auto& [id, row] : rows) {
    const auto whoami = kiv({"whoami"}, {{"KIV", id}});
    EXPECT_EQ(whoami.exit_code, 0) << id;
    // The same words, in columns as wide as this one row needs.
    EXPECT_EQ(whoami.out.substr(0, 2), "ID") << whoami.out;
    // The comparison starts at the state because the id column is sized to the rows shown: dave
    // alone needs 4 characters, while the list pads him to the 5 of alice and carol. Alice already
    // has the full width, so her output can be compared whole.
    EXPECT_NE(whoami.out.find(row.substr(row.find("live"))), std::string::npos) << id << ": " << whoami.out;
  }
  EXPECT_EQ(kiv({"whoami"}, {{"KIV", "alice"}}).out, header + rows.at("alice"));

  // The records stay as they were.
  EXPECT_EQ(kiv({"list", "--json"}).out,
            R"({"online":[{"id":"alice","pending":0,"state":"live","online":true,"is_live":true}],"offline":[)"
            R"({"id":"carol","pending":0,"state":"live","online":false,"is_live":true},)"
            R"({"id":"dave","pending":1,"state":"live","online":false,"is_live":true}]})"
            "\n");
  // The two is_live values differ for dave: list gives true, although his process has ended, while
  // whoami gives false. A reader of the JSON cannot swap one for the other.
  EXPECT_EQ(kiv({"whoami", "--json"}, {{"KIV", "dave"}}).out, "{\"kiv_id\":\"dave\",\"is_live\":false}\n");
}

TEST_F(AgentCliTest, PerchOpenRefusesAPerchHeldByAnotherRunningProcessAndAnIdTooLong) {
  // Prepares one perch for each situation of a holder: "gina" is open with a running process,
  // "old" is open but its process has ended, and "shut" was closed while its process still runs.
  // Only the first may be refused to another pid.
  test::Child gina;
  test::Child other;
  const std::string gina_pid = std::to_string(gina.pid());
  ASSERT_EQ(kiv({"perch", "open", "gina", "--pid", gina_pid}).exit_code, 0);
  ASSERT_EQ(kiv({"perch", "open", "old", "--pid", std::to_string(test::dead_pid())}).exit_code, 0);
  ASSERT_EQ(kiv({"perch", "open", "shut", "--pid", gina_pid}).exit_code, 0);
  ASSERT_EQ(kiv({"perch", "close", "shut"}).exit_code, 0);
  const std::string name = process_name(gina.pid()).value_or("?");
  const std::string other_pid = std::to_string(other.pid());

  // The order matters for gina. The refusal has to leave her pid in the descriptor, so that the
  // second case is the holder opening again; the forced takeover comes last because it changes the
  // recorded pid.
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
    std::string recorded;  // the pid the descriptor records afterwards
  } cases[] = {
      {{"perch", "open", "gina", "--pid", other_pid}, 1,
       "kiv perch open: gina is held by pid " + gina_pid + " (" + name +
           "), which still runs; nothing was changed (--force takes it over)\n",
       gina_pid},
      {{"perch", "open", "gina", "--pid", gina_pid}, 0, "", gina_pid},  // its own holder opens again
      {{"perch", "open", "gina", "--pid", other_pid, "--force"}, 0, "", other_pid},
      {{"perch", "open", "old", "--pid", other_pid}, 0, "", other_pid},   // the holder has ended
      {{"perch", "open", "shut", "--pid", other_pid}, 0, "", other_pid},  // closed: nobody holds it
  };
  for (const auto& c : cases) {
    const auto r = kiv(c.args);
    const std::string line = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.exit_code, c.exit_code) << line << "\n" << r.err;
    EXPECT_EQ(r.err, c.err) << line;
    // The id is the third argument in each case. Checking the recorded pid after the refusal too
    // shows that "nothing was changed" is true and not just printed.
    EXPECT_EQ(recorded_pid(perch(c.args[2])), static_cast<std::uint32_t>(std::stoul(c.recorded))) << line;
  }

  const std::string long_id(300, 'g');
  const auto too_long = kiv({"perch", "open", long_id, "--pid", gina_pid});
  EXPECT_EQ(too_long.exit_code, 1);
  EXPECT_EQ(too_long.err, "kiv perch open: the id is too long (300 bytes; an id names one directory: at most 255)\n");
  // Looks for the name cut to the 255 bytes that fit: an id that is too long must be refused, not
  // silently shortened to another agent's name.
  EXPECT_FALSE(fs::exists(perch(long_id.substr(0, 255))));
}

TEST_F(AgentCliTest, PerchCloseStopsTheAgentsOwnListenerOrSaysItStillRuns) {
  test::Child agent;
  ASSERT_EQ(kiv({"perch", "open", "bob", "--pid", std::to_string(agent.pid())}).exit_code, 0);
  test::KivProcess listener({"listen", "bob"}, test::tool_environment(home()));
  ASSERT_TRUE(listener.wait_for_err("listening on ", std::chrono::seconds(10))) << listener.err();

  const auto closed = kiv({"perch", "close", "bob"});
  EXPECT_EQ(closed.exit_code, 0) << closed.err;
  EXPECT_EQ(closed.out, fmt::format("perch bob closed; its listener (pid {}) stopped\n", listener.pid()));
  EXPECT_EQ(closed.err, "");
  // Exit 0 means that the listener handled the signal and returned; a process killed by an
  // unhandled SIGTERM would not exit with 0.
  EXPECT_EQ(listener.wait_exit(std::chrono::seconds(10)), 0) << "it ended by its own SIGTERM handling";
  EXPECT_FALSE(registered_address("bob", kivery_dir()).has_value());
  EXPECT_TRUE(agent.has_exited() == false) << "the agent's own process is left alone";

  // A listener that does not end when asked is named.
  test::Child stubborn(test::Child::Mode::IgnoreTerm);
  ASSERT_EQ(kiv({"perch", "open", "eve", "--pid", std::to_string(agent.pid())}).exit_code, 0);
  // Registers a child that ignores SIGTERM as eve's listener. The close still succeeds and removes
  // her perch from service, but it has to name the process left running. It does not go on to kill
  // it, as the last check shows.
  ASSERT_TRUE(agent::register_listener("eve", "127.0.0.1:9", stubborn.pid(), kivery_dir()).has_value());
  const auto left = kiv({"perch", "close", "eve"});
  EXPECT_EQ(left.exit_code, 0);
  EXPECT_EQ(left.out, "perch eve closed\n");
  EXPECT_EQ(left.err,
            fmt::format("kiv perch close: eve's listener (pid {}) was asked to end and still runs\n", stubborn.pid()));
  EXPECT_FALSE(stubborn.has_exited());
}

// ---------------------------------------------------------------------------
// prune and forget

TEST_F(AgentCliTest, PruneAndForgetRemoveOnlyEndedAgentsPerchesWithNothingWaitingUnlessForced) {
  test::Child agent;
  ASSERT_EQ(kiv({"perch", "open", "alive", "--pid", std::to_string(agent.pid())}).exit_code, 0);
  ASSERT_EQ(kiv({"perch", "open", "gone", "--pid", std::to_string(test::dead_pid())}).exit_code, 0);
  ASSERT_EQ(kiv({"perch", "open", "unread", "--pid", std::to_string(test::dead_pid())}).exit_code, 0);
  ASSERT_EQ(kiv({"send", "unread", "hi"}).exit_code, 0);
  // A perch that is a link to a directory outside the workspace: the link
  // goes, nothing it leads to.
  const fs::path outside = home() / "outside";
  write(outside / "keep.txt", "mine");
  fs::create_directory_symlink(outside, perch("linked"));

  const std::string kept = "kept unread: 1 message waits (kiv inbox unread reads it; --force removes it)\n";
  // The cases run in this order on one workspace. The dry run must remove nothing, since prune
  // --yes later removes the same two perches, and the second --yes then finds none. The unread
  // perch survives every prune and the plain forget, so it is still there for the forced one,
  // which reports its one message.
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"prune"}, 2, "",
       "kiv: prune asks first, and no one is at a terminal to answer: add --yes to remove the perches of ended "
       "agents (--dry-run shows them); nothing was removed\nusage: kiv prune [--dry-run] [--yes] [--force]\n"},
      {{"prune", "--dry-run"}, 0, "would remove 2 perches of agents that have ended:\n  gone\n  linked\n", kept},
      {{"forget", "alive"}, 1, "",
       "kiv forget: alive is running (kiv list shows it); nothing was removed (kiv stop alive ends it; --force "
       "removes the perch under it)\n"},
      {{"forget", "unread"}, 1, "",
       "kiv forget: unread: 1 message waits; nothing was removed (kiv inbox unread reads it; --force removes it)\n"},
      {{"forget", "unraed"}, 1, "", "kiv forget: no perch for unraed: nothing was removed (did you mean 'unread'?)\n"},
      {{"prune", "--yes"}, 0, "removed gone\nremoved linked\n", kept},
      {{"prune", "--yes"}, 0, "nothing to prune\n", kept},
      {{"forget", "unread", "--force"}, 0, "forgot unread: removed its perch and 1 unread message\n", ""},
  };
  for (const auto& c : cases) {
    const auto r = kiv(c.args);
    const std::string line = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.exit_code, c.exit_code) << line;
    EXPECT_EQ(r.out, c.out) << line;
    EXPECT_EQ(r.err, c.err) << line;
  }
  EXPECT_TRUE(fs::exists(perch("alive") / "ready"));
  // Looks at the entry itself and does not follow a link, so a link left behind would be noticed
  // even if the directory it points to were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(perch("gone"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(perch("linked"))));
  EXPECT_EQ(read_file(outside / "keep.txt"), "mine");
  EXPECT_FALSE(fs::exists(perch("unread")));
  EXPECT_EQ(kiv({"list", "--json"}).out,
            R"({"online":[{"id":"alive","pending":0,"state":"live","online":true,"is_live":true}],"offline":[]})"
            "\n");
}

// ---------------------------------------------------------------------------
// an id that names no perch

TEST_F(AgentCliTest, AnIdWithoutAPerchFailsLoudlyWithTheNearestPerchAndCreatesNothing) {
  test::Child agent;
  ASSERT_EQ(kiv({"perch", "open", "alice", "--pid", std::to_string(agent.pid())}).exit_code, 0);
  ASSERT_EQ(kiv({"perch", "open", "bob", "--pid", std::to_string(agent.pid())}).exit_code, 0);

  // The suggestion appears for near misses: "alcie", "alce" and "alic" lead to alice, and "bobb"
  // to bob. "carol" and "nosuch" are too far from either name and get the plain message. With
  // --json, whoami still prints its record on standard output and keeps the explanation on the
  // error stream.
  const struct {
    std::vector<std::string> args;
    EnvChanges env;
    std::string out;
    std::string err;
  } cases[] = {
      {{"inbox", "alcie"}, {}, "", "kiv inbox: no perch for alcie: no inbox to read (did you mean 'alice'?)\n"},
      {{"inbox"}, {{"KIV", "carol"}}, "", "kiv inbox: no perch for carol: no inbox to read\n"},
      {{"listen", "bobb"}, {}, "", "kiv listen: no perch for bobb: not listening (did you mean 'bob'?)\n"},
      {{"whoami"}, {{"KIV", "nosuch"}}, "", "kiv whoami: no perch for nosuch: check $KIV\n"},
      {{"whoami"}, {{"KIV", "alic"}}, "", "kiv whoami: no perch for alic: check $KIV (did you mean 'alice'?)\n"},
      {{"whoami", "--json"}, {{"KIV", "alic"}}, "{\"kiv_id\":\"alic\",\"is_live\":false}\n",
       "kiv whoami: no perch for alic: check $KIV (did you mean 'alice'?)\n"},
      {{"perch", "close", "carol"}, {}, "", "kiv perch close: no perch for carol: nothing was closed\n"},
      {{"perch", "close", "alce"}, {}, "",
       "kiv perch close: no perch for alce: nothing was closed (did you mean 'alice'?)\n"},
  };
  for (const auto& c : cases) {
    const auto r = kiv(c.args, c.env);
    const std::string line = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.exit_code, 1) << line;
    EXPECT_EQ(r.out, c.out) << line;
    EXPECT_EQ(r.err, c.err) << line;
  }
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(kivery())) {
    // Plain files beside the perches are passed over, since the question is whether a mistyped id
    // created a perch directory. The result is sorted because directory iteration has no defined
    // order.
    if (e.is_directory()) entries.push_back(e.path().filename().string());
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"alice", "bob"}));
  // The failed listen must not have left an address behind either, or later sends to that id would
  // have a listener to try.
  EXPECT_FALSE(registered_address("bobb", kivery_dir()).has_value());
}

}  // namespace
}  // namespace kiv

#else

// Keeps the suite present as one skipped test on Windows, where the fixture and the tests above
// are not compiled.
TEST(AgentCliTest, RunsOnPosixOnly) { GTEST_SKIP() << "the tool is driven through posix_spawn"; }

#endif
