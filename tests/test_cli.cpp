// The kiv tool, run as a real child process against a temporary HOME: exit
// statuses, the exact bytes of --json, message bodies from words and from
// standard input, usage errors, fatal workspace conditions, the renderings
// for people and when they are coloured.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/system.hpp"
#include "support/child.hpp"
#include "support/kiv_tool.hpp"
#include "support/posix_fd.hpp"
#include "support/temp_home.hpp"


namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Running the tool

using kiv::test::Fd;
using kiv::test::make_pipe;
using kiv::test::Pipe;

using kiv::test::EnvChanges;
using kiv::test::run_kiv;
using kiv::test::RunOptions;
using kiv::test::RunResult;

// ---------------------------------------------------------------------------
// Fixture

class CliTest : public kiv::test::TempHomeTest {
 protected:
  // Runs the tool in this test's HOME, with KIV, LIVE and NO_COLOR removed
  // unless `options.env` sets them.
  RunResult kiv(const std::vector<std::string>& args, RunOptions options = {}) {
    // The options come in by value, so replacing their environment here leaves the caller's object
    // as it was. One RunOptions can therefore serve several runs in a row, as the tests that set a
    // launcher do.
    options.env = kiv::test::tool_environment(home(), options.env);
    return run_kiv(args, options);
  }

  // A perch with its `ready` marker and no descriptor: online.
  void make_online_perch(std::string_view id) { write(make_perch(id) / "ready", ""); }

  // A perch with a descriptor of `state` whose process has ended, no `ready`.
  void make_offline_perch(std::string_view id, std::string_view state) {
    // The descriptor is what sets such a perch apart from a bare make_perch(): the list takes its
    // state from `state` and shows the process as "ended", where a perch without a descriptor
    // shows "unknown" and "-".
    write(make_perch(id) / "info.json", descriptor(state, std::to_string(kiv::test::dead_pid())));
  }

  // The five sub-directories the doctor expects.
  void make_complete_workspace() {
    // create_directories makes missing parents too, so "ondrels/tracked" also brings "ondrels"
    // into being. That is why five names here cover the six directories that init reports below
    // the root.
    for (const char* sub : {"kivery", "ondrels/tracked", "quarns", "status", "logs_latest"}) {
      fs::create_directories(vantle() / sub);
    }
  }

  // (from_id, body) of every message in the perch's spool, oldest first.
  std::vector<std::pair<std::string, std::string>> stored_messages(std::string_view id) {
    std::vector<std::pair<std::string, std::string>> rows;
    const fs::path spool = kivery() / std::string(id) / "spool.db";
    // A perch that never had a message may have no spool.db, and that reads as no messages. A
    // perch that does not exist gives the same empty result, so a test that cares about the
    // difference has to check the directory itself.
    if (!fs::exists(spool)) return rows;
    auto db = kiv::Database::open(spool, 5000);
    if (!db) throw std::runtime_error("cannot open " + spool.string());
    auto stmt = db->prepare("SELECT from_id, body FROM messages ORDER BY id", "read messages");
    if (!stmt) throw std::runtime_error("cannot read " + spool.string());
    for (;;) {
      auto step = stmt->step();
      if (!step || *step == kiv::Statement::Step::Done) break;
      // A NULL column becomes "<null>" and so stays distinct from an empty one. The sender tests
      // rely on this: a message without a sender is expected to be stored with the text "", not
      // with NULL.
      rows.emplace_back(stmt->column_text(0).value_or("<null>"), stmt->column_text(1).value_or("<null>"));
    }
    return rows;
  }
};

using Messages = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------
// --json: standard output is the record's JSON text and one line feed

TEST_F(CliTest, JsonOutputIsExactlyTheRecordAndExitStatusFollowsIt) {
  // Setup is a function, not work done while the table is built: the loop below removes the
  // workspace before each case, so perches made any earlier would be gone by the time the tool
  // runs.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> args;
    std::function<std::string()> expected;  // built after setup (paths)
    int exit_code;
    EnvChanges env = {};
  };
  // Turns a fixed text into the callable that `expected` wants. The inner lambda captures the
  // string by value, so it stays valid after this call has returned.
  const auto text = [](std::string s) { return [s] { return s; }; };
  // Makes four perches: b is online, a, c and d are offline. The states decide what a filter
  // keeps: d, an "ondrel", appears just with --include-ondrel, and c, the "live" one, is what
  // --live leaves.
  const auto three_perches = [this] {
    make_offline_perch("a", "listener");
    make_online_perch("b");
    make_offline_perch("c", "live");
    make_offline_perch("d", "ondrel");
  };
  const std::string b_online = R"({"id":"b","pending":0,"state":"unknown","online":true,"is_live":false})";
  const std::string a_offline = R"({"id":"a","pending":0,"state":"listener","online":false,"is_live":false})";
  // is_live follows the recorded state and not the process: c's process has ended and it is
  // offline, yet its state "live" makes the field true.
  const std::string c_offline = R"({"id":"c","pending":0,"state":"live","online":false,"is_live":true})";
  const std::string d_offline = R"({"id":"d","pending":0,"state":"ondrel","online":false,"is_live":false})";

  // The exit status follows "status", not "queued": "sent" and "no_perch" both carry queued false,
  // but the first exits 0 and the second 1. For the doctor one failed check is enough for 1. The
  // doctor texts use the raw string delimiter J because a detail ends in a parenthesis directly
  // before its closing quote, and those two characters would end a plain raw string early.
  const std::vector<Case> cases = {
      {"send to an id without a perch", [] {}, {"send", "--json", "ghost", "hello"},
       text(R"({"target":"ghost","status":"no_perch","queued":false})"), 1},
      {"target with a quote and a backslash", [] {}, {"send", "--json", "a\"b\\c", "hello"},
       text(R"({"target":"a\"b\\c","status":"no_perch","queued":false})"), 1},
      {"blank message", [this] { make_perch("p"); }, {"send", "--json", "p", "   "},
       text(R"({"target":"p","status":"empty_message","queued":false})"), 1},
      {"offline perch", [this] { make_perch("p"); }, {"send", "--json", "p", "hi"},
       text(R"({"target":"p","status":"queued","queued":true})"), 0},
      {"online perch, --json after the words", [this] { make_online_perch("p"); }, {"send", "p", "hi", "--json"},
       text(R"({"target":"p","status":"sent","queued":false})"), 0},
      {"list of an empty workspace", [] {}, {"list", "--json"}, text(R"({"online":[],"offline":[]})"), 0},
      {"list", three_perches, {"list", "--json"},
       text(R"({"online":[)" + b_online + R"(],"offline":[)" + a_offline + "," + c_offline + "]}"), 0},
      {"list --online", three_perches, {"list", "--online", "--json"},
       text(R"({"online":[)" + b_online + R"(],"offline":[]})"), 0},
      {"list --live", three_perches, {"list", "--json", "--live"},
       text(R"({"online":[],"offline":[)" + c_offline + "]}"), 0},
      {"list --include-ondrel", three_perches, {"list", "--include-ondrel", "--json"},
       text(R"({"online":[)" + b_online + R"(],"offline":[)" + a_offline + "," + c_offline + "," + d_offline +
            "]}"),
       0},
      {"stop one id", [this] { make_perch("p"); }, {"stop", "--json", "p"}, text(R"({"stopped":["p"],"mode":"single"})"),
       0},
      {"stop --all", [this] { make_perch("a"); }, {"stop", "--all", "--json"},
       text(R"({"stopped":["a"],"mode":"all"})"), 0},
      {"doctor on a fresh home fails the layout check", [] {}, {"doctor", "--json"},
       text(R"J({"checks":[)J"
            R"J({"name":"vantle layout","status":"fail","detail":"missing: kivery, ondrels/tracked, quarns, status, logs_latest"},)J"
            R"J({"name":"env vars","status":"warn","detail":"missing: $KIV, $LIVE (run env-setup or restart Claude Code)"},)J"
            R"J({"name":"stale perches","status":"pass","detail":"0 active, 0 stale"},)J"
            R"J({"name":"registry","status":"pass","detail":"no registry database (normal if never used TCP)"},)J"
            R"J({"name":"pid files","status":"pass","detail":"0 wrapper pid files, all alive"},)J"
            R"J({"name":"spool capacity","status":"pass","detail":"all spools within limits"}],)J"
            R"J("pass_count":4,"warn_count":1,"fail_count":1})J"),
       1},
      {"doctor on a complete workspace passes", [this] { make_complete_workspace(); }, {"doctor", "--json"},
       [this] {
         // The path is pasted in without JSON escaping. The comparison holds as long as the
         // temporary HOME's path has no quote, backslash or control character in it.
         return R"J({"checks":[)J"
                R"J({"name":"vantle layout","status":"pass","detail":"all subdirectories present at )J" +
                kiv::path_text(vantle()) +
                R"J("},)J"
                R"J({"name":"env vars","status":"pass","detail":"$KIV and $LIVE both set"},)J"
                R"J({"name":"stale perches","status":"pass","detail":"0 active, 0 stale"},)J"
                R"J({"name":"registry","status":"pass","detail":"no registry database (normal if never used TCP)"},)J"
                R"J({"name":"pid files","status":"pass","detail":"0 wrapper pid files, all alive"},)J"
                R"J({"name":"spool capacity","status":"pass","detail":"all spools within limits"}],)J"
                R"J("pass_count":6,"warn_count":0,"fail_count":0})J";
       },
       0, EnvChanges{{"KIV", "me"}, {"LIVE", "1"}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parent of vantle() is HOME's .claude directory, so this clears whatever the previous
    // case or its run left there. Before the first case nothing exists, and remove_all then simply
    // removes nothing.
    fs::remove_all(vantle().parent_path());
    c.setup();
    const RunResult r = kiv(c.args, RunOptions{.env = c.env, .input = {}, .stdout_pty = false});
    // The whole of standard output is compared, so a missing line feed, a second one or a stray
    // notice fails the case. Such a notice on standard error is caught by the next check.
    EXPECT_EQ(r.out, c.expected() + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, c.exit_code);
  }
}

// ---------------------------------------------------------------------------
// The message body and the sender

TEST_F(CliTest, SendJoinsWordsReadsStandardInputForADashAndTakesTheSenderFromKiv) {
  // `input` is filled in even where the tool should not touch it: the case with "-" among other
  // words supplies "not read", and would store that text if the dash were taken for standard
  // input.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    EnvChanges env;
    Messages stored;
  };
  // "two  blanks" arrives as one argument, so its two inner blanks survive while the joints get
  // one each: "hello two  blanks world". Standard input is trimmed at both ends but not inside: "
  // \n line one\nline two\t\n" is stored as "line one\nline two", with the line feed in the middle
  // kept. Without --from and KIV the sender is the empty text.
  const std::vector<Case> cases = {
      {"words joined with single blanks", {"send", "p", "hello", "two  blanks", "world"}, "", {},
       {{"", "hello two  blanks world"}}},
      {"a single - reads standard input, trimmed", {"send", "p", "-"}, " \n line one\nline two\t\n", {},
       {{"", "line one\nline two"}}},
      {"a - among other words is a word", {"send", "p", "a", "-", "b"}, "not read", {}, {{"", "a - b"}}},
      {"-- lets the message begin with a dash", {"send", "p", "--", "-1", "is", "the", "answer"}, "", {},
       {{"", "-1 is the answer"}}},
      {"options after -- are words", {"send", "p", "--", "--json", "-x", "--from", "x"}, "", {},
       {{"", "--json -x --from x"}}},
      {"subcommand names are words", {"send", "p", "list", "stop", "doctor"}, "", {}, {{"", "list stop doctor"}}},
      {"--from defaults to $KIV", {"send", "p", "hi"}, "", {{"KIV", "alice"}}, {{"alice", "hi"}}},
      {"--from wins over $KIV", {"send", "--from", "bob", "p", "hi"}, "", {{"KIV", "alice"}}, {{"bob", "hi"}}},
      {"an empty --from wins over $KIV", {"send", "--from", "", "p", "hi"}, "", {{"KIV", "alice"}}, {{"", "hi"}}},
      {"an empty $KIV is an empty sender", {"send", "p", "hi"}, "", {{"KIV", ""}}, {{"", "hi"}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(vantle().parent_path());
    // The perch has no `ready` marker, so it is offline in each case. That fixes the reply to
    // "queued for p" and leaves the message in the spool, where stored_messages can read it back.
    make_perch("p");
    const RunResult r = kiv(c.args, RunOptions{.env = c.env, .input = c.input, .stdout_pty = false});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "queued for p (not online)\n");
    EXPECT_EQ(r.err, "") << "nothing is said when standard input is not a terminal";
    EXPECT_EQ(stored_messages("p"), c.stored);
  }
}

// broadcast: one send per perch but the sender's own, each reported; the
// whole fails when one send did.
TEST_F(CliTest, BroadcastSendsToEveryOtherPerchAndReportsEach) {
  // `out` must match in full, but `err` is just a beginning, because the report of a failed
  // delivery goes on with a reason that the table does not fix. `alice` and `bob` are the messages
  // expected in those spools afterwards.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool broken_carl;  // carl's spool cannot be written
    int exit_code;
    std::string out;
    std::string err;  // the beginning of standard error
    Messages alice, bob;
  };
  const Messages hi{{"me", "hi"}};
  // A perch that could not be reached has no record in the --json array: carl appears on standard
  // error alone, and the status 1 is the sign that the array is incomplete. The others still get
  // their message. A blank message is refused once for the whole broadcast, not once per perch.
  const std::vector<Case> cases = {
      {"every perch, online or not", {"broadcast", "--from", "me", "hi"}, false, 0,
       "sent to alice\nqueued for bob (not online)\n", "", hi, hi},
      {"the sender from $KIV", {"broadcast", "hi"}, false, 0, "sent to alice\nqueued for bob (not online)\n", "", hi,
       hi},
      {"--json: the send records", {"broadcast", "--json", "--from", "me", "hi"}, false, 0,
       R"([{"target":"alice","status":"sent","queued":false},{"target":"bob","status":"queued","queued":true}])"
       "\n",
       "", hi, hi},
      {"--online", {"broadcast", "--online", "--from", "me", "hi"}, false, 0, "sent to alice\n", "", hi, {}},
      {"an empty message, refused once", {"broadcast", "--from", "me", " \t"}, false, 1, "",
       "kiv: empty message: nothing was sent\n", {}, {}},
      {"one not delivered", {"broadcast", "--from", "me", "hi"}, true, 1,
       "sent to alice\nqueued for bob (not online)\n", "kiv: carl: message not delivered", hi, hi},
      {"one not delivered, --json", {"broadcast", "--json", "--from", "me", "hi"}, true, 1,
       R"([{"target":"alice","status":"sent","queued":false},{"target":"bob","status":"queued","queued":true}])"
       "\n",
       "kiv: carl: message not delivered", hi, hi},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(vantle().parent_path());
    make_online_perch("alice");
    make_offline_perch("bob", "live");
    // The sender has a perch of its own, so leaving it out is really put to the test: without this
    // line its spool would be empty in any case.
    make_perch("me");
    // A directory named spool.db cannot be opened as a database, and carl is not online, so there
    // is no other way to deliver. carl exists in the broken cases alone; in the others he would
    // show up in the expected output.
    if (c.broken_carl) fs::create_directories(make_perch("carl") / "spool.db");
    const RunResult r = kiv(c.args, RunOptions{.env = {{"KIV", "me"}}, .input = "", .stdout_pty = false});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    // An empty `err` is a prefix of any text, so the comparison above would pass whatever was
    // written. A case that expects silence needs this second, exact check.
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(stored_messages("alice"), c.alice);
    EXPECT_EQ(stored_messages("bob"), c.bob);
    EXPECT_EQ(stored_messages("me"), Messages{}) << "the sender's own perch is left out";
  }

  // No one to send to: nothing fails.
  fs::remove_all(vantle().parent_path());
  // The sender's own perch exists, yet the tool says "no perches": what counts is who is left
  // after the sender is taken out. Nobody to send to is a success, unlike an empty message, which
  // exits 1.
  make_perch("me");
  const RunResult people = kiv({"broadcast", "--from", "me", "hi"});
  EXPECT_EQ(people.exit_code, 0);
  EXPECT_EQ(people.out, "");
  EXPECT_EQ(people.err, "no perches: nothing was sent\n");
  // With --json an empty array is still written, so a program that reads the output gets valid
  // JSON and needs no special case for silence.
  const RunResult json = kiv({"broadcast", "--json", "--from", "me", "hi"});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(json.out, "[]\n");
}

TEST_F(CliTest, BlankStandardInputIsAnEmptyMessage) {
  make_perch("p");
  // The input is trimmed before it is judged: " \n\t\n" leaves nothing, which gives the same
  // "empty_message" record and status 1 as a blank word on the command line.
  const RunResult r = kiv({"send", "--json", "p", "-"}, RunOptions{.env = {}, .input = " \n\t\n", .stdout_pty = false});
  EXPECT_EQ(r.out, "{\"target\":\"p\",\"status\":\"empty_message\",\"queued\":false}\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(stored_messages("p").empty());
}

TEST_F(CliTest, MessageThatCannotBeStoredFailsWithTheErrorOnStandardError) {
  // Not online, not registered: the spool is the only way, and it is a
  // directory, so the message cannot be stored.
  fs::create_directories(make_perch("p") / "spool.db");
  // Both forms must behave alike: a message that cannot be stored yields no record even with
  // --json. A caller that parses the output has to look at the exit status first.
  for (const auto& args : {std::vector<std::string>{"send", "--json", "p", "hi"},
                           std::vector<std::string>{"send", "p", "hi"}}) {
    // The second argument is what tells the two runs apart in a failure report: "--json" in one,
    // "p" in the other.
    SCOPED_TRACE(args[1]);
    const RunResult r = kiv(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("not delivered"), std::string::npos) << r.err;
    // back() on an empty string is undefined behaviour, so the test has to stop here when nothing
    // was written; an EXPECT would carry on into the next line.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n');
  }
}

// ---------------------------------------------------------------------------
// Usage errors, help, fatal conditions

TEST_F(CliTest, UsageErrorsExitTwoWithAShortUsageOnStandardErrorAndRunNothing) {
  // These command lines are wrong in different ways: no command, an unknown one, a missing
  // argument or option value, an unknown option, an option that belongs to another command, one
  // argument too many, and an ID together with --all. They share one outcome, status 2 and a usage
  // text.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"--json"},
      {"send"},
      {"send", "p"},
      {"send", "p", "-x"},
      {"send", "--from"},
      {"send", "--bogus", "p", "hi"},
      {"list", "extra"},
      {"list", "--fix"},
      {"stop", "a", "b"},
      {"stop", "--all", "x"},
      {"stop", "x", "--all", "--json"},
      {"doctor", "--all"},
      {"doctor", "--fix=maybe"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE("kiv " + joined);
    const RunResult r = kiv(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: kiv"), std::string::npos) << r.err;
    // A command that starts creates its workspace under HOME's .claude, so a missing directory
    // shows that the arguments were refused first. The cases share one HOME and nothing is cleaned
    // in between: if one of them ran a command, the later cases would report it as well.
    EXPECT_FALSE(fs::exists(home() / ".claude")) << "a command ran";
  }
}

TEST_F(CliTest, UsageOfASubcommandNamesThatSubcommand) {
  const RunResult r = kiv({"list", "--bogus"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("usage: kiv list [--online] [--live] [--include-ondrel] [--json]\n"), std::string::npos)
      << r.err;
  // The text for the whole tool would mention the other commands. That "kiv send" is absent shows
  // that the usage belongs to list alone.
  EXPECT_EQ(r.err.find("kiv send"), std::string::npos) << r.err;
}

TEST_F(CliTest, StopWithoutIdOrAllExitsTwoWithItsMessage) {
  // --json makes no difference here: a wrong command line gives the same two lines on standard
  // error and no record, although other failures of stop do print one.
  for (const auto& args : {std::vector<std::string>{"stop"}, std::vector<std::string>{"stop", "--json"}}) {
    SCOPED_TRACE(args.back());
    const RunResult r = kiv(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kiv: stop requires an ID or --all\nusage: kiv stop [--yes] [--json] (ID | --all)\n");
  }
}

TEST_F(CliTest, HelpAndVersionGoToStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> mentions;
  };
  // Words are looked for, not whole texts, so the wording and layout of the help can change
  // freely. What must stay is that each help names its own options and arguments.
  const std::vector<Case> cases = {
      {{"--help"}, {"send", "list", "stop", "doctor", "--version"}},
      {{"send", "--help"}, {"--from", "--json", "TARGET", "MESSAGE"}},
      {{"list", "--help"}, {"--online", "--live", "--include-ondrel", "--json"}},
      {{"stop", "--help"}, {"ID", "--all", "--json"}},
      {{"doctor", "--help"}, {"--fix", "--json"}},
      {{"--version"}, {"kiv "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const RunResult r = kiv(c.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    for (const auto& word : c.mentions) EXPECT_NE(r.out.find(word), std::string::npos) << word << "\n" << r.out;
    EXPECT_FALSE(fs::exists(home() / ".claude")) << "a command ran";
  }
  const RunResult version = kiv({"--version"});
  // This guard also keeps the one-line check below honest. For an empty string find() returns
  // npos, and size() - 1 wraps round to that same value, so the comparison would pass with no
  // output at all.
  ASSERT_FALSE(version.out.empty());
  EXPECT_EQ(version.out.rfind("kiv ", 0), 0u);
  // The first line feed must be the last byte: that rules out both a second line and a missing
  // line end.
  EXPECT_EQ(version.out.find('\n'), version.out.size() - 1) << "one line";
}

// Help and version text that cannot be written (standard output on a full
// device, or closed) is a failure, as any other output that is lost.
TEST_F(CliTest, HelpAndVersionThatCannotBeWrittenFail) {
  // Writing to /dev/full fails with "no space left on device", and ">&-" starts the tool with its
  // standard output closed. The first lets a write begin and fail, the second leaves nothing to
  // write to.
  for (const char* redirect : {">/dev/full", ">&-"}) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--help"}, {"send", "--help"}, {"--version", "--help"}, {"--version"}}) {
      SCOPED_TRACE(std::string(redirect) + " " + args.front() + " " + args.back());
      RunOptions options;
      // The launcher comes before the tool's path and arguments, so in the shell "$0" is the tool
      // and "$@" its arguments. The script becomes, for example, `"$0" "$@" >/dev/full; exit $?`:
      // the redirection covers the tool alone, and its status is handed on as the shell's own.
      options.launcher = {"/bin/sh", "-c", std::string("\"$0\" \"$@\" ") + redirect + "; exit $?"};
      EXPECT_EQ(kiv(args, options).exit_code, 1);
    }
  }
}

TEST_F(CliTest, NoHomeIsFatalWithItsMessageOnStandardError) {
  // std::nullopt removes a variable, where an empty string would set it to nothing. Both names
  // have to go, since either one would give the tool a home.
  const EnvChanges no_home{{"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}};
  const std::vector<std::vector<std::string>> cases = {
      {"send", "p", "hi"}, {"send", "--json", "p", "hi"}, {"list"}, {"list", "--json"},
      {"stop", "p"},       {"stop", "--all"},             {"doctor"}, {"doctor", "--json"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front() + " " + args.back());
    const RunResult r = kiv(args, RunOptions{.env = no_home, .input = {}, .stdout_pty = false});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 is a test for the beginning. What follows the last colon is left open,
    // and the next check makes sure that it stays on the same line.
    EXPECT_EQ(r.err.rfind("kiv: HOME or USERPROFILE must be set: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
}

TEST_F(CliTest, UnusableWorkspaceDirectoryIsFatalAndNamesThePath) {
  // HOME is a file: the workspace root below it cannot be created.
  write(home() / "file", "");
  // The path the tool builds from the HOME given below, two levels under a plain file. It is made
  // with path_text, as the other expected paths are, so that the texts can be compared.
  const std::string root = kiv::path_text(home() / "file" / ".claude" / "vantle");
  const RunResult r = kiv({"list"}, RunOptions{.env = {{"HOME", kiv::path_text(home() / "file")}}, .input = {},
                                               .stdout_pty = false});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The text after the path is the reason for the failure and is not fixed here; it just has to
  // end the single line.
  EXPECT_EQ(r.err.rfind("kiv: Failed to create vantle directory: " + root + ": ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
}

TEST_F(CliTest, MistakesBeforeTheCommandAreNamedWithTheNearestCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
    bool alone = false;  // the line names the fix: no usage follows
  };
  // A usage text is left out when the line already gives the correction for the tool's own command
  // or option, as for 'lsit' or a misplaced --json. It follows when there is nothing to suggest
  // ('bogus'), and also for mistakes inside a known command, even with a suggestion ('--jsn',
  // 'opne'). An option before a command is recognised as misplaced because a command follows;
  // "--json" by itself is merely unknown.
  const std::vector<Case> cases = {
      {{}, "kiv: no command given"},
      {{"bogus"}, "kiv: unknown command 'bogus'"},
      {{"lsit", "--json"}, "kiv: unknown command 'lsit' (did you mean 'list'?)", true},
      {{"doc"}, "kiv: unknown command 'doc' (did you mean 'doctor'?)", true},
      {{"sned", "p", "hi"}, "kiv: unknown command 'sned' (did you mean 'send'?)", true},
      {{"brodcast", "hi"}, "kiv: unknown command 'brodcast' (did you mean 'broadcast'?)", true},
      {{""}, "kiv: unknown command ''"},
      {{"help"}, "kiv: unknown command 'help' (did you mean 'kiv --help'?)", true},
      {{"-V"}, "kiv: unknown option '-V' (did you mean '--version'?)", true},
      {{"--verison"}, "kiv: unknown option '--verison' (did you mean '--version'?)", true},
      {{"--json", "list"}, "kiv: put --json after the command: kiv list --json ...", true},
      {{"--fix", "doctor"}, "kiv: put --fix after the command: kiv doctor --fix ...", true},
      {{"--json"}, "kiv: unknown option '--json'"},
      {{"list", "--jsn"}, "kiv: The following argument was not expected: --jsn (did you mean '--json'?)"},
      // A command's own subcommand, mistyped.
      {{"perch", "opne", "x"}, "kiv: unknown perch command 'opne' (did you mean 'open'?)"},
      {{"perch", "shut"}, "kiv: unknown perch command 'shut'"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The quotes make an empty argument visible in the trace: the case with one empty word shows
    // as kiv '' and not as a bare kiv.
    for (const auto& a : c.args) joined += "'" + a + "' ";
    SCOPED_TRACE("kiv " + joined);
    const RunResult r = kiv(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    // Cuts off the first line. Should the output have no line feed, find() gives npos and the
    // whole text is compared.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line) << r.err;
    if (c.alone) {
      // Equality with the complete output is what proves that no usage text comes after the line.
      EXPECT_EQ(r.err, c.first_line + "\n");
    } else {
      EXPECT_NE(r.err.find("usage: kiv"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(home() / ".claude")) << "a command ran";
  }
}

// A value that breaks an option's rule is refused before anything runs, in
// words that name the rule.
TEST_F(CliTest, BadValuesExitTwoNamingTheRule) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // The values sit just outside the ranges where that is possible: -1 and 86401 for 0 to 86400, 0
  // for "at least 1", 65536 for a port. "-1" after an option is taken as its value and not as
  // another option, so the message can name the rule. A host name is refused whatever its port,
  // because the address has to be numeric.
  const std::vector<Case> cases = {
      {{"ring", "--timeout", "-1", "--from", "al", "bob", "hi"}, "kiv: --timeout: must be from 0 to 86400, not -1"},
      {{"ring", "--timeout=86401", "--from", "al", "bob", "hi"}, "kiv: --timeout: must be from 0 to 86400, not 86401"},
      {{"inbox", "--limit", "0", "al"}, "kiv: --limit: must be at least 1, not 0"},
      {{"inbox", "--limit", "-1", "al"}, "kiv: --limit: must be at least 1, not -1"},
      {{"inbox", "--follow", "--limit", "x"}, "kiv: --limit: 'x' is not a whole number (must be at least 1)"},
      {{"listen", "--address", "127.0.0.1:99999", "al"}, "kiv: --address: port out of range (0 to 65535): 99999"},
      {{"listen", "--address", "[::1]:65536", "al"}, "kiv: --address: port out of range (0 to 65535): 65536"},
      {{"listen", "--address", "localhost:5", "al"},
       "kiv: --address: 'localhost:5' is not a numeric address (a.b.c.d:port or [ipv6]:port)"},
      {{"listen", "--max-bytes", "0", "al"}, "kiv: --max-bytes: must be from 1 to 4294967295, not 0"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE("kiv " + joined);
    const RunResult r = kiv(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line) << r.err;
    // The line feed in front means that the usage starts a line of its own after the message, and
    // the first argument makes sure that it is the usage of the command that was typed.
    EXPECT_NE(r.err.find("\nusage: kiv " + c.args.front()), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(home() / ".claude")) << "a command ran";
  }
}

// Claude Code runs the hooks with their input on a pipe: whatever the
// command line, status 0 and a word on standard error. A person at a
// terminal who mistypes gets a usage error.
TEST_F(CliTest, AHookWithoutAKnownEventIsAUsageErrorOnlyAtATerminal) {
  struct Case {
    std::vector<std::string> args;
    bool terminal;
    int exit_code;
    std::string err;  // on a terminal: the beginning of everything written
  };
  // The same command line can appear twice, once for a pipe and once for a terminal: "hook stop
  // --wait 0" is named and ignored with status 0 on the pipe, but refused with status 2 and a
  // usage text at the terminal. Suggestions such as "did you mean 'install'?" are given at the
  // terminal alone.
  const std::vector<Case> cases = {
      {{"hook", "instal"}, false, 0, "kiv hook: unknown event 'instal'\n"},
      {{"hook"}, false, 0, "kiv hook: no event given\n"},
      {{"hook", "stop", "--linger", "5"}, false, 0, "kiv hook: ignored what this version does not know: --linger 5\n"},
      {{"hook", "stop", "--bogus"}, false, 0, "kiv hook: ignored what this version does not know: --bogus\n"},
      {{"hook", "stop"}, false, 0, ""},
      // A bad value is named and ignored: --wait as not given (the plain Stop
      // hook), --limit as its default. Exit 2 would block the stop or wake the
      // session.
      {{"hook", "stop", "--wait", "100000"}, false, 0,
       "kiv hook: ignored --wait: must be from 1 to 86400, not 100000\n"},
      {{"hook", "stop", "--wait", "0"}, false, 0, "kiv hook: ignored --wait: must be from 1 to 86400, not 0\n"},
      {{"hook", "stop", "--wait=x"}, false, 0,
       "kiv hook: ignored --wait: 'x' is not a whole number (must be from 1 to 86400)\n"},
      {{"hook", "wait", "--limit", "0"}, false, 0, "kiv hook: ignored --limit: must be from 1 to 86400, not 0\n"},
      {{"hook", "wait", "--limit", "90000"}, false, 0,
       "kiv hook: ignored --limit: must be from 1 to 86400, not 90000\n"},
      {{"hook", "instal"}, true, 2,
       "kiv hook: unknown event 'instal' (did you mean 'install'?)\nusage: kiv hook EVENT [--wait SECONDS] | kiv hook install"},
      {{"hook", "sesion-start"}, true, 2,
       "kiv hook: unknown event 'sesion-start' (did you mean 'session-start'?)\nusage: kiv hook EVENT"},
      {{"hook"}, true, 2, "kiv hook: no event given\nusage: kiv hook EVENT"},
      {{"hook", "wait", "--limit", "0"}, true, 2, "kiv: --limit: must be from 1 to 86400, not 0\nusage: kiv hook"},
      {{"hook", "stop", "--wait", "0"}, true, 2, "kiv: --wait: must be from 1 to 86400, not 0\nusage: kiv hook"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE("kiv " + joined + (c.terminal ? "(terminal)" : "(pipe)"));
    if (c.terminal) {
      // Standard output and standard error both end up in `out` here, since the tool writes them
      // to the same terminal. The usage text runs on past what the table holds, so just the
      // beginning is compared.
      const RunResult r = kiv::test::run_kiv_on_terminal(c.args, kiv::test::tool_environment(home()), "");
      EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
      EXPECT_EQ(r.out.rfind(c.err, 0), 0u) << r.out;
    } else {
      // An empty JSON object stands in for the hook's input: well formed, but with no field that
      // could ask for anything. What is written to standard error then comes from the command line
      // alone.
      const RunResult r = kiv(c.args, RunOptions{.env = {}, .input = "{}", .stdout_pty = false});
      EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST_F(CliTest, HelpListsTheExitStatusesAndTheEnvironment) {
  const RunResult r = kiv({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  // The blanks are part of the check. Two in front of a status fix its place in the list, and the
  // one after "KIV" or "LIVE" makes the name end there, so a longer word that starts the same way
  // does not count.
  for (const char* text : {"Exit status:", "  0  success", "  1  the command did not do what was asked",
                           "  2  the command line was wrong", "KIV ", "LIVE ", "NO_COLOR", "kiv init"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
}

// Each command's help closes with its own exit statuses, never with those of
// the command above it: `hook install` once told that it always exits 0, as
// the hooks do, while a settings file it cannot read makes it exit 1.
TEST_F(CliTest, EachCommandsHelpEndsWithItsOwnExitStatuses) {
  const std::vector<std::vector<std::string>> commands = {
      {"send"},  {"list"},          {"stop"},          {"doctor"},         {"hook"},  {"hook", "install"},
      {"mcp"},   {"perch"},         {"perch", "open"}, {"perch", "close"}, {"inbox"}, {"ring"},
      {"whoami"}, {"listen"},       {"init"},          {"prune"},          {"forget"},         {"web"},
  };
  std::map<std::string, std::string> exit_line;  // "hook install" -> "0 ..., 1 ..., 2 ..."
  // `args` is a copy because --help is appended to it; the name is put together first and so stays
  // free of the option.
  for (auto args : commands) {
    std::string name;
    for (const auto& word : args) name += (name.empty() ? "" : " ") + word;
    args.push_back("--help");
    const RunResult r = kiv(args);
    SCOPED_TRACE(r.out);
    EXPECT_EQ(r.exit_code, 0);
    const auto at = r.out.find("\nExit status: ");
    ASSERT_NE(at, std::string::npos);
    // `at` is the position of the line feed, at + 1 the "E" of the line just found. Starting at at
    // + 2 skips that one, so any hit is a second list of statuses.
    EXPECT_EQ(r.out.find("Exit status", at + 2), std::string::npos) << "twice";
    EXPECT_EQ(r.out.find('\n', at + 1), r.out.size() - 1) << "not the last line";
    // The text searched for is 14 characters long with its leading line feed, so the statuses
    // start at at + 14. The length, size - at - 15, stops one short of the end and drops the
    // closing line feed.
    exit_line[name] = r.out.substr(at + 14, r.out.size() - at - 15);
  }
  // 0 whatever happens, but for the waiter's wake.
  EXPECT_EQ(exit_line["hook"].rfind("0, whatever happens", 0), 0u) << exit_line["hook"];
  EXPECT_NE(exit_line["hook"].find("; wait: 2 when it showed messages"), std::string::npos) << exit_line["hook"];
  EXPECT_EQ(exit_line["hook install"].find("always"), std::string::npos) << exit_line["hook install"];
  EXPECT_NE(exit_line["hook install"].find(", 1 "), std::string::npos) << exit_line["hook install"];
  fs::create_directories(home() / ".claude");
  // Holds the help to its word: the line for `hook install` names a status 1, and a settings file
  // that is not JSON brings it about.
  write(home() / ".claude" / "settings.json", "{not json");
  EXPECT_EQ(kiv({"hook", "install"}).exit_code, 1);
}

// ---------------------------------------------------------------------------
// First run: init, then a doctor that passes

TEST_F(CliTest, InitCreatesTheOwnerOnlyLayoutOnceAndTheDoctorThenPasses) {
  // The empty name stands for the workspace root itself. "ondrels" is listed beside
  // "ondrels/tracked" because init reports a parent it had to make in a line of its own.
  const std::vector<std::string> layout = {"", "kivery", "ondrels", "ondrels/tracked", "quarns", "status",
                                           "logs_latest"};
  const RunResult first = kiv({"init"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  for (const auto& sub : layout) {
    // Appending an empty name would put a slash at the end of the path, and "created ROOT/" would
    // not be found in the output. The root is therefore used as it is.
    const fs::path dir = sub.empty() ? vantle() : vantle() / sub;
    SCOPED_TRACE(dir.string());
    EXPECT_TRUE(fs::is_directory(dir));
    // The line feed at the end matters: without it the line for "ondrels/tracked" would also
    // satisfy the search for "ondrels".
    EXPECT_NE(first.out.find("created " + kiv::path_text(dir) + "\n"), std::string::npos) << first.out;
    // Masking with perms::all leaves the nine read, write and execute bits, so a set-group-ID bit
    // does not disturb the comparison. The result must be 0700: nothing for the group or others,
    // whatever the umask.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_TRUE(first.out.ends_with("workspace ready at " + kiv::path_text(vantle()) + "\n")) << first.out;

  // A second init finds everything in place, succeeds and says so. The --json form expresses the
  // same with an empty "created" array.
  const RunResult again = kiv({"init"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "workspace ready at " + kiv::path_text(vantle()) + " (nothing to create)\n");
  const RunResult json = kiv({"init", "--json"});
  EXPECT_EQ(json.out, R"({"workspace":")" + kiv::path_text(vantle()) + R"(","created":[]})" "\n");

  // A fresh user: no KIV, no LIVE. Only the environment warning remains.
  const RunResult doctor = kiv({"doctor"});
  // A warning does not fail the doctor: 5 passes and 1 warning make up the six checks, and the
  // status is 0. No repair is offered either, since no command of kiv's can set the variables of
  // the shell that called it.
  EXPECT_EQ(doctor.exit_code, 0) << doctor.out;
  EXPECT_NE(doctor.out.find("5 pass, 1 warn, 0 fail\n"), std::string::npos) << doctor.out;
  EXPECT_EQ(doctor.out.find("to repair"), std::string::npos) << doctor.out;
}

TEST_F(CliTest, InitCompletesAPartialWorkspaceAndLeavesWhatExists) {
  fs::create_directories(vantle() / "kivery" / "p");
  // 0750 differs from the 0700 that init gives to new directories. If init adjusted what it finds,
  // the mode checked at the end would give it away.
  fs::permissions(vantle() / "kivery", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const RunResult r = kiv({"init", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto quoted = [](const fs::path& p) { return "\"" + kiv::path_text(p) + "\""; };
  // "created" names just what was missing, a parent before its child. The root and kivery already
  // existed, so neither is listed.
  EXPECT_EQ(r.out, R"({"workspace":)" + quoted(vantle()) + R"(,"created":[)" + quoted(vantle() / "ondrels") + "," +
                       quoted(vantle() / "ondrels/tracked") + "," + quoted(vantle() / "quarns") + "," +
                       quoted(vantle() / "status") + "," + quoted(vantle() / "logs_latest") + "]}\n");
  EXPECT_TRUE(fs::is_directory(vantle() / "kivery" / "p"));
  EXPECT_EQ(fs::status(vantle() / "kivery").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(CliTest, InitRefusesAFileWhereADirectoryBelongs) {
  fs::create_directories(vantle());
  write(vantle() / "quarns", "not a directory");
  const RunResult r = kiv({"init"});
  EXPECT_EQ(r.exit_code, 1);
  // Some directories were made before init came to the file, but their "created" lines are not
  // printed: after a failure standard output stays empty. A later init would find those
  // directories in place.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kiv: " + kiv::path_text(vantle() / "quarns") + " exists and is not a directory\n");
  std::ifstream quarns(vantle() / "quarns", std::ios::binary);
  // The file must still hold its old text: it was neither emptied nor replaced by a directory.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(quarns), {}), "not a directory");
  EXPECT_TRUE(fs::is_directory(vantle() / "ondrels/tracked")) << "what comes before is made";
}

TEST_F(CliTest, DoctorEndsWithTheCommandThatRepairsWhatItFound) {
  make_complete_workspace();
  // This perch has a `ready` marker, and the descriptor written two lines further on names an
  // ended process. The two together make it stale: it looks online, but nothing is behind it. The
  // pid file is a second leftover of the same kind in another place.
  make_online_perch("gone");
  write(vantle() / "status" / ".ondrel-wrapper-1.pid", std::to_string(kiv::test::dead_pid()));
  write(kivery() / "gone" / "info.json", descriptor("live", std::to_string(kiv::test::dead_pid())));
  // With both variables set the environment check passes, so the leftovers are all the doctor has
  // to report. The last run can then expect six passes and no warning.
  const EnvChanges env{{"KIV", "me"}, {"LIVE", "1"}};
  const RunResult r = kiv({"doctor"}, RunOptions{.env = env, .input = {}, .stdout_pty = false});
  // What --fix can clear is no failure: the status stays 0, and the closing line tells a person
  // what to do.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.ends_with("to repair: kiv doctor --fix (clears what belongs to ended processes)\n")) << r.out;

  const RunResult fixed = kiv({"doctor", "--fix"}, RunOptions{.env = env, .input = {}, .stdout_pty = false});
  EXPECT_EQ(fixed.out.find("to repair"), std::string::npos) << fixed.out;
  // A fresh run, not the output of --fix, shows that the repair is there on disk: the doctor looks
  // again and finds nothing.
  const RunResult clean = kiv({"doctor"}, RunOptions{.env = env, .input = {}, .stdout_pty = false});
  EXPECT_TRUE(clean.out.ends_with("6 pass, 0 warn, 0 fail\n")) << clean.out;
}

// ---------------------------------------------------------------------------
// A person at a terminal

TEST_F(CliTest, StopWithoutAPerchStillPrintsItsRecordWithJsonAndFails) {
  make_perch("alpha");
  const RunResult r = kiv({"stop", "--json", "alpah"});
  EXPECT_EQ(r.exit_code, 1);
  // The record holds the id that was asked for even though nothing was stopped. The exit status
  // and standard error carry the real outcome, so a program must not take "stopped" alone as
  // proof.
  EXPECT_EQ(r.out, R"({"stopped":["alpah"],"mode":"single"})" "\n");
  EXPECT_EQ(r.err, "kiv: no perch for alpah: nothing was stopped (did you mean 'alpha'?)\n");
  // The near match is a suggestion and no more: alpha is not stopped in place of the mistyped id.
  EXPECT_TRUE(fs::is_directory(kivery() / "alpha"));
}

TEST_F(CliTest, StopAllAsksOnATerminalUnlessYesOrJson) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string typed;
    bool asked;
    bool stopped;
  };
  // The running agent's process is listed before the question; the other
  // perch's is not running.
  const std::string listed =
      "These processes, and those they started, will be asked to end, then ended by force:\n  a  pid ";
  const std::string question = "Stop every agent and clear 2 perches? [y/N] ";
  // Anything but a clear yes keeps the agents: Enter alone takes the default, the capital N, and
  // "\x04" is Ctrl-D, which the terminal turns into end of input. Blanks around "yes" do no harm.
  // --json counts as consent, just as --yes does, so a program is never left waiting at a
  // question.
  const std::vector<Case> cases = {
      {"yes", {"stop", "--all"}, "y\n", true, true},
      {"yes, spelled out", {"stop", "--all"}, " yes \n", true, true},
      {"no", {"stop", "--all"}, "n\n", true, false},
      {"just Enter", {"stop", "--all"}, "\n", true, false},
      {"end of input", {"stop", "--all"}, "\x04", true, false},
      {"--yes", {"stop", "--all", "--yes"}, "", false, true},
      {"-y", {"stop", "-y", "--all"}, "", false, true},
      {"--json", {"stop", "--all", "--json"}, "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(vantle().parent_path());
    make_perch("a");
    make_perch("b");
    // A new process for each case, because the cases that stop it end it for good. a's descriptor
    // names it, while b has no descriptor and so stands for a perch with nothing running.
    kiv::test::Child agent;
    write(kivery() / "a" / "info.json", descriptor("live", std::to_string(agent.pid())));
    const RunResult r = kiv::test::run_kiv_on_terminal(c.args, kiv::test::tool_environment(home()), c.typed);
    // Compares two truth values, so it works both ways: the question has to be there when `asked`
    // is true and must be missing when it is false. The list of processes below is tied to it in
    // the same way.
    EXPECT_EQ(r.out.find(question) != std::string::npos, c.asked) << r.out;
    EXPECT_EQ(r.out.find(listed + std::to_string(agent.pid())) != std::string::npos, c.asked) << r.out;
    // A refusal gives 1 and not 0: the command did not do what was asked, even if that was the
    // person's own choice at the prompt.
    EXPECT_EQ(r.exit_code, c.stopped ? 0 : 1) << r.out;
    EXPECT_EQ(fs::exists(kivery() / "b"), !c.stopped);  // a perch without a descriptor goes
    if (c.stopped) {
      // Waits for the process, which may take a moment to go after the tool has returned. The
      // other branch asks without waiting, since there the process has to be still running.
      EXPECT_TRUE(agent.wait_exit());
    } else {
      EXPECT_FALSE(agent.has_exited());
    }
    // Leaves out the --json case, the one whose last argument is --json; the line about b is
    // looked for in the renderings for people.
    if (c.stopped && !c.args.empty() && c.args.back() != "--json") {
      EXPECT_NE(r.out.find("b was not running\n"), std::string::npos) << r.out;
    }
    if (!c.stopped) {
      EXPECT_NE(r.out.find("kiv: nothing was stopped\n"), std::string::npos) << r.out;
    }
  }
}

// A user who stops an agent whose recorded process is another user's may not
// signal it: no "stopped", status 1, the process runs on and its perch stays.
// Processes an agent started that are another user's are named as still
// running. Needs root to run the tool as nobody (65534).
TEST_F(CliTest, StopSaysWhatItMayNotSignalAndKeepsThatPerch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv to run the tool as another user";
  // Placed before the tool's path, this switches user and group to 65534 and drops the
  // supplementary groups. Without the last part the tool would run as nobody but keep root's
  // groups.
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534",
                                              "--clear-groups"};
  // bob: root's process. carol: nobody's process with a child of root's.
  kiv::test::Child roots;
  // carol's process uses the pipe to pass on the process id of its child, which the test could not
  // learn otherwise: fork tells that id just to the process that made the call.
  Pipe ready = make_pipe();
  const pid_t carol = ::fork();
  ASSERT_GE(carol, 0);
  if (carol == 0) {
    // The order counts. The child is forked while the process is still root and so remains root's;
    // the parent gives up its rights afterwards, the group before the user, because after setuid
    // it could no longer change its group.
    const pid_t child = ::fork();
    if (child == 0) {
      // pause() returns once a signal has been handled, hence the loop: the process stays until a
      // signal ends it.
      for (;;) ::pause();
    }
    // _exit leaves the forked copy at once, without running the test program's exit handlers or
    // flushing its buffers a second time. The failure reaches the test as a line that stays empty.
    if (child < 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const std::string text = std::to_string(child) + "\n";
    if (::write(ready.write.get(), text.data(), text.size()) < 0) ::_exit(3);
    for (;;) ::pause();
  }
  // The test's own copy of the write end has to go before the read loop. As long as it is open the
  // pipe has a writer, and the loop would wait for ever if carol's process ended without a word.
  ready.write.reset();
  // Read byte by byte up to the line feed, not to end of input: carol's process and its child keep
  // the pipe open while they wait, so end of input does not come.
  std::string line;
  char c = 0;
  while (::read(ready.read.get(), &c, 1) == 1 && c != '\n') line += c;
  ASSERT_FALSE(line.empty()) << "carol's process did not start its child";
  const pid_t roots_grandchild = static_cast<pid_t>(std::stoi(line));
  // Signal 0 is not delivered; kill just reports whether the process exists and may be signalled.
  // The test runs as root, so a process of another user does not come out as missing.
  const auto alive = [](pid_t pid) { return ::kill(pid, 0) == 0; };

  write(kivery() / "bob" / "info.json", descriptor("live", std::to_string(roots.pid())));
  write(kivery() / "carol" / "info.json", descriptor("live", std::to_string(carol)));
  make_perch("dave");
  // The files were made by root, and the tool, as nobody, has to read and remove them. lchown
  // changes a symbolic link itself and not its target. The iterator yields what is inside HOME but
  // not HOME, which is why that follows on its own.
  for (const auto& entry : fs::recursive_directory_iterator(home())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
  }
  ASSERT_EQ(::lchown(home().c_str(), 65534, 65534), 0);

  RunOptions options;
  options.launcher = as_nobody;
  const RunResult one = kiv({"stop", "bob"}, options);
  EXPECT_EQ(one.exit_code, 1) << one.out << one.err;
  // Checks both sides of the refusal: no claim of success on standard output, and on standard
  // error the pid that could not be signalled. The process and its descriptor must then still be
  // there, so that bob can be stopped later by someone who may.
  EXPECT_EQ(one.out.find("stopped bob"), std::string::npos) << one.out;
  EXPECT_NE(one.err.find("kiv: could not stop bob: pid " + std::to_string(roots.pid())), std::string::npos) << one.err;
  EXPECT_FALSE(roots.has_exited());
  EXPECT_TRUE(fs::exists(kivery() / "bob" / "info.json"));

  const RunResult json = kiv({"stop", "bob", "--json"}, options);
  EXPECT_EQ(json.exit_code, 1) << json.err;
  // An id whose process may not be signalled is left out of "stopped". That differs from a
  // mistyped id, which the record does repeat; both exit 1.
  EXPECT_EQ(json.out, "{\"stopped\":[],\"mode\":\"single\"}\n");
  EXPECT_FALSE(roots.has_exited());

  // carol's own process is ended; the child of root's it started is named.
  const RunResult tree = kiv({"stop", "carol"}, options);
  // Status 0 although a process is left over: carol's recorded process did end, and that is what
  // decides. The child that could not be ended is reported on standard error so that someone can
  // deal with it.
  EXPECT_EQ(tree.exit_code, 0) << tree.err;
  EXPECT_NE(tree.err.find("carol: pid " + std::to_string(roots_grandchild)), std::string::npos) << tree.err;
  EXPECT_NE(tree.err.find("still runs after the forced end"), std::string::npos) << tree.err;
  int status = 0;
  // carol's process is a child of this test, so it stays as a zombie until it is waited for here.
  // The call also confirms that it ended: it blocks until then and returns its id.
  EXPECT_EQ(::waitpid(carol, &status, 0), carol);
  EXPECT_TRUE(alive(roots_grandchild));
  ::kill(roots_grandchild, SIGKILL);

  // --all stops what it may and keeps bob.
  const RunResult all = kiv({"stop", "--all", "--yes"}, options);
  // One perch that could not be stopped makes the whole command fail, but does not hold up the
  // rest: dave, without a descriptor, is cleared in the same run.
  EXPECT_EQ(all.exit_code, 1) << all.err;
  EXPECT_NE(all.err.find("kiv: could not stop bob"), std::string::npos) << all.err;
  EXPECT_FALSE(roots.has_exited());
  EXPECT_TRUE(fs::exists(kivery() / "bob" / "info.json"));
  EXPECT_FALSE(fs::exists(kivery() / "dave"));
}

TEST_F(CliTest, SendDashOnATerminalSaysItReadsUntilEndOfInput) {
  make_perch("p");
  // NO_COLOR keeps escape sequences out of the terminal's output, which is compared in full.
  // Ctrl-D comes right after a line feed, where a terminal takes it as end of input.
  const RunResult r =
      kiv::test::run_kiv_on_terminal({"send", "p", "-"}, kiv::test::tool_environment(home(), {{"NO_COLOR", "1"}}),
                                     "line one\nline two\n\x04");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "kiv: reading the message until end of input (Ctrl-D)\nqueued for p (not online)\n");
  // The line feed after "line two" is trimmed, as with input from a pipe; the one between the
  // lines stays.
  EXPECT_EQ(stored_messages("p"), (Messages{{"", "line one\nline two"}}));
}

// ---------------------------------------------------------------------------
// Renderings for people

TEST_F(CliTest, RenderingsForPeople) {
  // `expected_err` defaults to empty, and the loop compares it in every case, so a case that
  // leaves it out demands silence on standard error.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> args;
    std::string expected;
    int exit_code;
    std::string expected_err = {};
  };
  const std::vector<Case> cases = {
      {"send, sent", [this] { make_online_perch("p"); }, {"send", "p", "hi"}, "sent to p\n", 0},
      {"send, queued", [this] { make_perch("p"); }, {"send", "p", "hi"}, "queued for p (not online)\n", 0},
      {"send, no perch", [] {}, {"send", "ghost", "hi"}, "", 1, "kiv: no perch for ghost: nothing was sent\n"},
      {"send, no perch, a near id", [this] { make_perch("alpha"); }, {"send", "alpah", "hi"}, "", 1,
       "kiv: no perch for alpah: nothing was sent (did you mean 'alpha'?)\n"},
      {"send, empty id", [] {}, {"send", "", "hi"}, "", 1, "kiv: the agent id is empty: nothing was sent\n"},
      {"send, not an id", [] {}, {"send", "a/b", "hi"}, "", 1,
       "kiv: 'a/b' is not a plain agent id: nothing was sent\n"},
      {"send, empty", [this] { make_perch("p"); }, {"send", "p", " "}, "", 1,
       "kiv: empty message: nothing was sent to p\n"},
      {"stop one", [this] { make_perch("p"); }, {"stop", "p"}, "stopped p\n", 0},
      {"stop one without a perch", [] {}, {"stop", "ghost"}, "", 1, "kiv: no perch for ghost: nothing was stopped\n"},
      {"stop, empty id", [] {}, {"stop", ""}, "", 1, "kiv: the agent id is empty: nothing was stopped\n"},
      {"stop one without a perch, a near id", [this] { make_perch("alpha"); }, {"stop", "alpah"}, "", 1,
       "kiv: no perch for alpah: nothing was stopped (did you mean 'alpha'?)\n"},
      {"stop all", [this] { make_perch("a"); }, {"stop", "--all", "--yes"}, "stopped all: a\n", 0,
       "a was not running\n"},
      {"stop all of nothing", [] {}, {"stop", "--all", "--yes"}, "stopped all: no perches\n", 0},
      {"stop all without a terminal to confirm", [this] { make_perch("a"); }, {"stop", "--all"}, "", 2,
       "kiv: stop --all asks first, and no one is at a terminal to answer: add --yes (or --json) to stop every "
       "agent; nothing was stopped\nusage: kiv stop [--yes] [--json] (ID | --all)\n"},
      {"list of nothing", [] {}, {"list"}, "no perches\n", 0},
      {"list, aligned",
       [this] {
         // The longest id, "longer-name", has 11 characters; with two blanks after it, the next
         // column starts at 13 in each row. It is made before c but listed after it, so the rows
         // do not follow the order of creation.
         make_online_perch("a");
         make_offline_perch("longer-name", "listener");
         make_offline_perch("c", "live");
       },
       {"list"},
       "ID           STATE     PROCESS  ONLINE  LISTENER  PENDING\n"
       "a            unknown   -        yes     no              0\n"
       "c            live      ended    no      no              0\n"
       "longer-name  listener  ended    no      no              0\n",
       0},
      {"list, aligned by display width (wide characters, emoji, combining marks)",
       [this] {
         // Six characters, 18 bytes, 12 columns: each of them is two columns wide. This is the
         // widest id, so the next column starts at 14. Counting bytes or characters would put it
         // elsewhere.
         make_online_perch("\xe3\x82\xa8\xe3\x83\xbc\xe3\x82\xb8\xe3\x82\xa7\xe3\x83\xb3\xe3\x83\x88");  // エージェント
         // The literal is in two pieces because a hexadecimal escape takes in all hex digits that
         // follow: written in one, the "b" of "bot" would become part of \x96. The face is two
         // columns wide, so the id takes 5 and is padded with 9 blanks.
         make_online_perch("\xf0\x9f\xa4\x96" "bot");                                     // robot face + "bot"
         // The combining accent takes no column of its own. The id counts as 4 columns and gets 10
         // blanks, although it is six bytes long.
         make_online_perch("cafe\xcc\x81");                                          // e + combining acute
       },
       {"list"},
       "ID            STATE    PROCESS  ONLINE  LISTENER  PENDING\n"
       "cafe\xcc\x81          unknown  -        yes     no              0\n"
       "\xe3\x82\xa8\xe3\x83\xbc\xe3\x82\xb8\xe3\x82\xa7\xe3\x83\xb3\xe3\x83\x88  unknown  -        yes     no              0\n"
       "\xf0\x9f\xa4\x96" "bot         unknown  -        yes     no              0\n",
       0},
      {"doctor",
       [] {},
       {"doctor"},
       "fail  vantle layout   missing: kivery, ondrels/tracked, quarns, status, logs_latest\n"
       "warn  env vars        missing: $KIV, $LIVE\n"
       "pass  stale perches   0 active, 0 stale\n"
       "pass  registry        no registry database (normal if never used TCP)\n"
       "pass  pid files       0 wrapper pid files, all alive\n"
       "pass  spool capacity  all spools within limits\n"
       "4 pass, 1 warn, 1 fail\n"
       "note: $KIV and $LIVE are set in an agent's session (kiv's session-start hook writes them into Claude Code's "
       "$CLAUDE_ENV_FILE: run kiv hook install once, then start Claude Code with KIV=ID); outside one, this warning "
       "is expected\n"
       "to repair: kiv init (creates the missing directories)\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(vantle().parent_path());
    c.setup();
    // No environment is passed, so KIV and LIVE are unset in these runs; the doctor's warning and
    // its note come from that.
    const RunResult r = kiv(c.args);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.err, c.expected_err);
    EXPECT_EQ(r.exit_code, c.exit_code);
  }
}

// The doctor's advice for people names kiv's own commands and counts what
// waits to be read; the record keeps its text.
TEST_F(CliTest, DoctorForPeopleSaysWhatToRunAndCountsWhatWaits) {
  make_complete_workspace();
  make_perch("p");
  // The messages go in through the library and not through 101 runs of the tool. Both have to mean
  // the same place, so kivery_dir() must resolve to this test's HOME. With one byte per message
  // the bodies come to 101 bytes, which the doctor shows as 0KB.
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(kiv::enqueue("p", "a", "x", kiv::kivery_dir()).has_value());
  const RunResult r = kiv({"doctor"});
  EXPECT_NE(r.out.find("warn  env vars       missing: $KIV, $LIVE\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  spool:p        101 messages, 0KB, 101 waiting to be read -- read them: kiv inbox p\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("env-setup"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("kiv hook install"), std::string::npos) << r.out;
  // The same state seen through the record: here the advice is "consider draining" and env-setup
  // is named, the very wording that people no longer get. Programs may compare these texts, so a
  // change to the renderings must leave them alone.
  const RunResult json = kiv({"doctor", "--json"});
  EXPECT_NE(json.out.find(R"("detail":"101 messages, 0KB -- consider draining")"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("(run env-setup or restart Claude Code)"), std::string::npos) << json.out;
}

TEST_F(CliTest, ControlCharactersInRecordsAreShownAsEscapes) {
  // A perch name is whatever directory an agent created; it must not reach
  // the terminal as control sequences.
  make_online_perch("evil\x1b]0;owned\x07\xc2\x9b" "2J");
  const RunResult r = kiv({"list"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("evil\\x1b]0;owned\\x07\\u009b2J  unknown"), std::string::npos) << r.out;

  // --json writes the name as the record holds it, escaped by JSON's rules.
  const RunResult json = kiv({"list", "--json"});
  EXPECT_NE(json.out.find(R"("id":"evil\u001b]0;owned\u0007)" "\xc2\x9b" R"(2J")"), std::string::npos)
      << json.out;
}

TEST_F(CliTest, ColourOnlyOnATerminalWithoutNoColorOrADumbTerm) {
  struct Case {
    const char* name;
    bool pty;
    EnvChanges env;
    bool coloured;
  };
  // Being on a terminal is the condition, and two variables can switch the colour off: NO_COLOR
  // with some content, or TERM set to "dumb". An empty NO_COLOR and a missing TERM do not.
  const std::vector<Case> cases = {
      {"terminal", true, {{"TERM", "xterm"}}, true},
      {"terminal, TERM unset", true, {{"TERM", std::nullopt}}, true},
      {"terminal, NO_COLOR=1", true, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
      {"terminal, NO_COLOR empty counts as unset", true, {{"TERM", "xterm"}, {"NO_COLOR", ""}}, true},
      {"terminal, TERM=dumb", true, {{"TERM", "dumb"}}, false},
      {"pipe", false, {{"TERM", "xterm"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In a HOME without a workspace the doctor reports a failed check, which gives status 1 and a
    // "fail" that can be coloured. The cases need no cleaning in between, because the doctor does
    // not create the directories it misses.
    const RunResult r = kiv({"doctor"}, RunOptions{.env = c.env, .input = {}, .stdout_pty = c.pty});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("vantle layout"), std::string::npos) << r.out;
    // 31 switches to red and 0 back to normal. The check after it looks for any escape byte at
    // all, so an uncoloured run may not contain a different sequence either.
    EXPECT_EQ(r.out.find("\x1b[31mfail\x1b[0m") != std::string::npos, c.coloured) << r.out;
    EXPECT_EQ(r.out.find('\x1b') != std::string::npos, c.coloured) << r.out;
  }
  // --json is never coloured.
  const RunResult json = kiv({"doctor", "--json"}, RunOptions{.env = {}, .input = {}, .stdout_pty = true});
  // This run has a terminal and no NO_COLOR, so it is --json alone that keeps the escape sequences
  // out.
  EXPECT_EQ(json.out.find('\x1b'), std::string::npos) << json.out;
}

// ---------------------------------------------------------------------------
// The bash completion made from the help (share/bash-completion/completions/kiv)

// What the completion offers for `words` (the last one being completed), one
// per line and sorted, with bash's working directory in HOME.
std::vector<std::string> completions(const fs::path& home, const std::vector<std::string>& words) {
  // Found from the tool's own path: up from the file and its directory, then down into share. The
  // script under test is thus the one that belongs to the tool being run.
  const fs::path script = fs::path(kiv::test::kiv_path()).parent_path().parent_path() / "share" /
                          "bash-completion" / "completions" / "kiv";
  // bash -c's $0 is the tool's path (appended to the launcher), the words follow.
  RunOptions options{.env = kiv::test::tool_environment(home, {{"COMPLETION", script.string()}}),
                     .input = {},
                     .stdout_pty = false};
  // Does what bash does at the Tab key: fills COMP_WORDS, points COMP_CWORD at the last word and
  // calls _kiv, which leaves its offers in COMPREPLY. For kiv, send and an empty word there are 3
  // arguments, so the index is 2. The names are sorted as bytes, so the order does not depend on
  // the locale. As the steps are joined with &&, a script that fails to load gives a status other
  // than 0.
  options.launcher = {"/bin/bash", "-c",
                      "cd \"$HOME\" && source \"$COMPLETION\" && COMP_WORDS=(\"$@\") && "
                      "COMP_CWORD=$(($# - 1)) && _kiv && printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort"};
  const RunResult r = run_kiv(words, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  for (auto end = r.out.find('\n'); end != std::string::npos; start = end + 1, end = r.out.find('\n', start)) {
    // printf writes one empty line when there are no offers at all. Skipping empty lines turns
    // that into an empty list.
    if (end > start) lines.push_back(r.out.substr(start, end - start));
  }
  return lines;
}

TEST_F(CliTest, CompletionOffersPerchNamesAsQuotedTextAndNeverRunsOrGlobsThem) {
  // The completion is written from the tool's help right after it is linked,
  // except in sanitizer and fuzzer builds (scripts/check-package checks it in
  // the native build as well).
  if (!fs::exists(fs::path(kiv::test::kiv_path()).parent_path().parent_path() / "share" / "bash-completion" /
                  "completions" / "kiv")) {
    GTEST_SKIP() << "this build writes no bash completion (sanitizer or fuzzer build)";
  }
  // Some names would act as shell code if they were evaluated. ${IFS} expands to white space, so
  // "x$(touch${IFS}PWNED)" would run touch and leave a file PWNED, without a blank in the name
  // itself. An unquoted "*" would be replaced by file names.
  for (const char* id : {"alice", "x$(touch${IFS}PWNED)", "y`touch${IFS}TICKED`", "*", "a b", "c:d", "e\\f"}) {
    make_perch(id);
  }
  using Offers = std::vector<std::string>;
  // Sorted as bytes; each as it goes on the command line. "c:d" and "e\f" are
  // no plain ids: not offered.
  const Offers every = {"\\*", "a\\ b", "alice", "x\\$\\(touch\\$\\{IFS\\}PWNED\\)",
                        "y\\`touch\\$\\{IFS\\}TICKED\\`"};
  struct Case {
    std::vector<std::string> words;
    Offers offered;
  };
  // The position decides what is offered: perch names for a target or for the value of --from,
  // nothing once the target is given and the message begins. In the ring case the 5 belongs to
  // --timeout, so the empty word after it is still the target. "x$" and "x\$" lead to the same
  // name, since a prefix may be typed plain or quoted.
  const std::vector<Case> cases = {
      {{"kiv", "send", ""}, every},
      {{"kiv", "stop", ""}, every},
      {{"kiv", "send", "--from", ""}, every},
      {{"kiv", "ring", "--timeout", "5", ""}, every},
      // A prefix is text, as typed or as quoted; '*' is no pattern.
      {{"kiv", "send", "*"}, {"\\*"}},
      {{"kiv", "send", "x$"}, {"x\\$\\(touch\\$\\{IFS\\}PWNED\\)"}},
      {{"kiv", "send", "x\\$"}, {"x\\$\\(touch\\$\\{IFS\\}PWNED\\)"}},
      {{"kiv", "send", "a\\ "}, {"a\\ b"}},
      {{"kiv", "send", "al"}, {"alice"}},
      {{"kiv", "send", "alice", ""}, {}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& w : c.words) joined += "[" + w + "]";
    SCOPED_TRACE(joined);
    EXPECT_EQ(completions(home(), c.words), c.offered);
  }
  // Nothing in a name ran: HOME holds the workspace only.
  std::vector<std::string> in_home;
  // The completion ran with HOME as its working directory, so a file made by one of the names
  // would appear here next to .claude.
  for (const auto& entry : fs::directory_iterator(home())) in_home.push_back(entry.path().filename().string());
  EXPECT_EQ(in_home, std::vector<std::string>{".claude"});
}

}  // namespace

#else  // _WIN32

// A plain TEST, since the fixture is not defined in this branch. The skip keeps the suite visible
// in the test report where the real tests are not built.
TEST(CliTest, RunsOnPosixOnly) { GTEST_SKIP() << "the tool is driven through posix_spawn"; }

#endif
