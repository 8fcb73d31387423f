// `kiv hook stop --wait SECONDS` through the real tool: a worker's Stop hook
// blocks until a message arrives and then keeps the session going with it
// ({"decision":"block"}), marking it only once written; it never blocks
// without a message, ends silently at its time limit, when the perch closes
// or the session ends, and keeps within print mode's cap of Stop blocks per
// run, leaving messages pending rather than showing them in a block the run
// would drop.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/process.hpp"
#include "common/spool.hpp"
#include "support/kiv_tool.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using kiv::test::EnvChanges;
using kiv::test::KivProcess;
using kiv::test::RunOptions;
using kiv::test::RunResult;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";

std::string stop_input(const std::string& session_id, bool active = false) {
  return R"({"session_id":")" + session_id +
         R"(","transcript_path":"/t.jsonl","cwd":"/home/u/p","permission_mode":"default","hook_event_name":"Stop",)"
         R"("stop_hook_active":)" +
         (active ? "true" : "false") + "}";
}

// A launcher that is no shell, so that kiv's session is the launcher itself:
// a process the test can end.
std::vector<std::string> python_session() {
  return {kPython, "-c", "import subprocess, sys\nsys.exit(subprocess.call(sys.argv[1:]))\n"};
}

// One session process that stops `runs` times, as one print-mode run does:
// before each stop it sends bob the message "m<i>" (from alice), then runs
// the hook with the same input. Each run's output follows a line
// "--- run <i> exit <status>" on standard output; its standard error goes to
// the launcher's.
std::vector<std::string> repeated_stops(int runs) {
  std::string code =
      "import subprocess, sys\n"
      "data = sys.stdin.buffer.read()\n"
      "args = sys.argv[1:]\n"
      "for i in range(" + std::to_string(runs) + "):\n"
      "    subprocess.run([args[0], 'send', '--from', 'alice', 'bob', 'm%d' % i], check=True, capture_output=True)\n"
      "    r = subprocess.run(args, input=data, stdout=subprocess.PIPE)\n"
      "    sys.stdout.buffer.write(b'--- run %d exit %d\\n' % (i, r.returncode) + r.stdout)\n"
      "    sys.stdout.flush()\n";
  return {kPython, "-c", code};
}

// The blocks a hook printed, as their reasons (each must be one JSON object
// {"decision":"block","reason":...} on a line of its own).
std::vector<std::string> reasons(const std::string& out) {
  std::vector<std::string> found;
  std::size_t at = 0;
  while (at < out.size()) {
    auto end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line.rfind("--- run", 0) == 0) continue;
    const auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j.size(), 2u) << line;
    EXPECT_EQ(j.at("decision"), "block") << line;
    found.push_back(j.at("reason").get<std::string>());
  }
  return found;
}

class HookWorkerTest : public kiv::test::TempHomeTest {
 protected:
  void SetUp() override {
    if (!fs::exists(kPython)) GTEST_SKIP() << "no " << kPython << " to stand for the session process";
  }

  EnvChanges env(const EnvChanges& extra = {}) {
    EnvChanges changes = {{"KIV", "bob"}};
    for (const auto& [k, v] : extra) changes[k] = v;
    return kiv::test::tool_environment(home(), changes);
  }

  RunResult hook(const std::vector<std::string>& args, const std::string& input,
                 const std::vector<std::string>& launcher = python_session(), const EnvChanges& extra = {},
                 bool stdout_broken = false) {
    RunOptions options;
    options.env = env(extra);
    options.input = input;
    options.launcher = launcher;
    options.stdout_broken = stdout_broken;
    return kiv::test::run_kiv(args, options);
  }

  // Opens bob's perch for a session that has ended since: the hooks below,
  // run by other sessions, are not nested in it.
  void open_perch() {
    const RunResult r = hook({"hook", "session-start"}, "");
    ASSERT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.err, "");
    ASSERT_TRUE(fs::exists(perch() / "ready"));
  }

  fs::path perch() const { return kivery() / "bob"; }

  std::unique_ptr<KivProcess> start_worker(const std::string& seconds, const std::string& input = stop_input("s1")) {
    auto p = std::make_unique<KivProcess>(std::vector<std::string>{"hook", "stop", "--wait", seconds}, env(), true,
                                          python_session());
    EXPECT_TRUE(p->write_input(input));
    p->close_input();
    return p;
  }

  void send(const std::string& body) {
    RunOptions options;
    options.env = env({{"KIV", "alice"}});
    const RunResult r = kiv::test::run_kiv({"send", "bob", body}, options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // The delivered flag of each stored message, oldest first: "body=1".
  std::vector<std::string> flags() {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((perch() / "spool.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return {"<no spool>"};
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT body, delivered FROM messages ORDER BY id", -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        out.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) + "=" +
                      std::to_string(sqlite3_column_int(stmt, 1)));
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }
};

TEST_F(HookWorkerTest, AWorkerBlocksUntilAMessageArrivesThenKeepsTheSessionGoingWithItAndMarksIt) {
  open_perch();
  auto worker = start_worker("30");
  // Nothing pending: it waits, and a marker with nothing pending does not
  // make it block.
  ASSERT_TRUE(kiv::write_file_atomically(perch() / ".has-messages", "").has_value());
  EXPECT_EQ(worker->wait_exit(500ms), std::nullopt) << worker->out() << worker->err();
  EXPECT_EQ(worker->out(), "");

  send("please rebase onto main");
  ASSERT_EQ(worker->wait_exit(10s), std::optional<int>(0)) << worker->err();
  EXPECT_EQ(worker->err(), "");
  const auto shown = reasons(worker->out());
  ASSERT_EQ(shown.size(), 1u) << worker->out();
  EXPECT_EQ(shown[0].rfind("kiv: 1 message for you (agent \"bob\") from other agents on this machine.", 0), 0u)
      << shown[0];
  EXPECT_NE(shown[0].find("{\"from\":\"alice\",\"sent\":\""), std::string::npos) << shown[0];
  EXPECT_NE(shown[0].find("\"text\":\"please rebase onto main\"}\n"), std::string::npos) << shown[0];
  EXPECT_EQ(flags(), std::vector<std::string>{"please rebase onto main=1"});
}

// Unlike the plain Stop hook, the worker shows what is pending even while
// Claude Code continues because of an earlier block: each block needs a
// message, which is what ends the loop.
TEST_F(HookWorkerTest, PendingMessagesAreShownAtOnceAlsoWhileAStopHookIsActive) {
  open_perch();
  send("first");
  send("second");
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = hook({"hook", "stop", "--wait", "30"}, stop_input("s1", true));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  const auto shown = reasons(r.out);
  ASSERT_EQ(shown.size(), 1u) << r.out;
  EXPECT_EQ(shown[0].rfind("kiv: 2 messages for you", 0), 0u) << shown[0];
  EXPECT_EQ(flags(), (std::vector<std::string>{"first=1", "second=1"}));
  // Without --wait the same input shows nothing (the plain hook blocks once).
  send("third");
  EXPECT_EQ(hook({"hook", "stop"}, stop_input("s1", true)).out, "");
}

// Every way the wait ends without a message: silently, status 0, nothing on
// either output, nothing marked.
TEST_F(HookWorkerTest, TheWaitEndsSilentlyAtItsLimitWhenThePerchClosesAndWhenTheSessionEnds) {
  open_perch();
  {
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = hook({"hook", "stop", "--wait", "1"}, stop_input("s1"));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
  }
  {
    auto worker = start_worker("60");
    EXPECT_EQ(worker->wait_exit(300ms), std::nullopt) << worker->err();
    RunOptions options;
    options.env = env();
    ASSERT_EQ(kiv::test::run_kiv({"perch", "close", "bob"}, options).exit_code, 0);
    EXPECT_EQ(worker->wait_exit(5s), std::optional<int>(0)) << "the worker did not end when the perch closed";
    EXPECT_EQ(worker->out(), "");
    EXPECT_EQ(worker->err(), "");
  }
  // A closed perch is not waited on at all.
  {
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = hook({"hook", "stop", "--wait", "60"}, stop_input("s1"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
  }
  {
    open_perch();
    auto worker = start_worker("60");
    EXPECT_EQ(worker->wait_exit(300ms), std::nullopt) << worker->err();
    // The session (the launcher) is killed; the hook, its orphan, follows.
    const pid_t session = worker->pid();
    std::uint32_t hook_pid = 0;
    std::ifstream("/proc/" + std::to_string(session) + "/task/" + std::to_string(session) + "/children") >> hook_pid;
    ASSERT_NE(hook_pid, 0u) << "the launcher's child (the hook) cannot be told";
    ASSERT_EQ(::kill(session, SIGKILL), 0);
    ASSERT_TRUE(worker->wait_exit(5s).has_value());
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
      ended = !kiv::is_process_alive(hook_pid);
      if (!ended) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended) << "the worker's hook still runs after its session ended";
    if (!ended) ::kill(static_cast<pid_t>(hook_pid), SIGKILL);
  }
  send("late");
  EXPECT_EQ(flags(), std::vector<std::string>{"late=0"});
}

// Print mode honours only so many Stop blocks per run: a session that stops
// again and again, with a new message each time, is kept going up to the cap
// and no further; the message the capped stop would have shown stays
// pending (and the hook says why), and the next run is served again.
TEST_F(HookWorkerTest, BlocksStopAtTheCapOfTheRunAndTheMessageBeyondItStaysPending) {
  struct Case {
    std::optional<std::string> cap_env;
    int cap;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, 8}, {"3", 3}, {"not a number", 8}}) {
    SCOPED_TRACE(c.cap_env.value_or("<unset>"));
    fs::remove_all(kivery());
    open_perch();
    const int runs = c.cap + 1;
    const RunResult r =
        hook({"hook", "stop", "--wait", "30"}, stop_input("run-1"), repeated_stops(runs),
             {{"CLAUDE_CODE_STOP_HOOK_BLOCK_CAP", c.cap_env}, {"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto shown = reasons(r.out);
    ASSERT_EQ(shown.size(), static_cast<std::size_t>(c.cap)) << r.out;
    for (int i = 0; i < c.cap; ++i) {
      EXPECT_NE(shown[i].find("\"text\":\"m" + std::to_string(i) + "\"}"), std::string::npos) << shown[i];
    }
    EXPECT_NE(r.out.find("--- run " + std::to_string(c.cap) + " exit 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("the most Claude Code allows in print mode (raise it with CLAUDE_CODE_STOP_HOOK_BLOCK_CAP)"),
              std::string::npos)
        << r.err;
    const auto now = flags();
    ASSERT_EQ(now.size(), static_cast<std::size_t>(runs));
    for (int i = 0; i < c.cap; ++i) EXPECT_EQ(now[i], "m" + std::to_string(i) + "=1");
    EXPECT_EQ(now.back(), "m" + std::to_string(c.cap) + "=0") << "a capped stop marked its message";

    // Another run (another session id and process) is served again, the
    // message left pending first.
    const RunResult next = hook({"hook", "stop", "--wait", "30"}, stop_input("run-2"));
    const auto again = reasons(next.out);
    ASSERT_EQ(again.size(), 1u) << next.out << next.err;
    EXPECT_NE(again[0].find("\"text\":\"m" + std::to_string(c.cap) + "\"}"), std::string::npos) << again[0];
  }
}

// While another reader keeps the perch's lock, the worker still ends at its
// time limit, and a termination request that comes meanwhile means nothing
// is written or marked once the lock is free.
TEST_F(HookWorkerTest, AWorkerKeptFromTheLockStillEndsAtItsLimitOrOnAStopRequestWithoutShowing) {
  for (const std::string how : {"stop request", "time limit"}) {
    SCOPED_TRACE(how);
    fs::remove_all(kivery());
    open_perch();
    send("held back");
    std::optional<kiv::DirectoryLock> other_reader;
    other_reader.emplace(perch());
    ASSERT_TRUE(other_reader->held());
    const auto start = std::chrono::steady_clock::now();
    auto worker = start_worker(how == "time limit" ? "2" : "60");
    std::this_thread::sleep_for(500ms);
    if (how == "stop request") {
      const pid_t session = worker->pid();
      std::uint32_t hook_pid = 0;
      std::ifstream("/proc/" + std::to_string(session) + "/task/" + std::to_string(session) + "/children") >> hook_pid;
      ASSERT_NE(hook_pid, 0u) << "the launcher's child (the hook) cannot be told";
      ASSERT_EQ(::kill(static_cast<pid_t>(hook_pid), SIGTERM), 0);
      std::this_thread::sleep_for(300ms);
      other_reader.reset();
    }
    const auto status = worker->wait_exit(8s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 7s);
    if (!status) worker->signal(SIGKILL);
    ASSERT_EQ(status, std::optional<int>(0)) << worker->err();
    other_reader.reset();
    EXPECT_EQ(worker->out(), "");
    EXPECT_EQ(flags(), std::vector<std::string>{"held back=0"});
  }
}

// A block count that cannot be read counts as at the cap: the worker neither
// shows nor marks, says why, and returns at once.
TEST_F(HookWorkerTest, AnUnreadableBlockCountCountsAsAtTheCapAndLeavesTheMessagesPending) {
  struct Case {
    const char* name;
    std::string content;  // "<dir>": a directory in its place
  };
  for (const auto& c : std::vector<Case>{{"malformed", "{not json"},
                                         {"not an array", "{}\n"},
                                         {"a bad entry", R"([{"session_id":"w1","pid":"x","blocks":0}])"},
                                         {"oversized", "[" + std::string(70 * 1024, ' ') + "]"},
                                         {"a directory", "<dir>"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(kivery());
    open_perch();
    send("kept");
    const fs::path file = perch() / ".stop-blocks";
    if (c.content == "<dir>") {
      fs::create_directory(file);
    } else {
      ASSERT_TRUE(kiv::write_file_atomically(file, c.content).has_value());
    }
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = hook({"hook", "stop", "--wait", "30"}, stop_input("w1"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(reasons(r.out).size(), 0u) << r.out;
    EXPECT_NE(r.err.find(".stop-blocks in the perch cannot be read; counted as at the cap"), std::string::npos)
        << r.err;
    EXPECT_EQ(flags(), std::vector<std::string>{"kept=0"});
  }
}

TEST_F(HookWorkerTest, OutputThatCannotBeWrittenLeavesTheMessagesPendingAndUncounted) {
  open_perch();
  send("kept");
  const RunResult r = hook({"hook", "stop", "--wait", "30"}, stop_input("s1"), python_session(), {}, true);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("the messages stay pending"), std::string::npos) << r.err;
  EXPECT_EQ(flags(), std::vector<std::string>{"kept=0"});
  const RunResult next = hook({"hook", "stop", "--wait", "30"}, stop_input("s1"));
  EXPECT_EQ(reasons(next.out).size(), 1u) << next.out;
  EXPECT_EQ(flags(), std::vector<std::string>{"kept=1"});
}

// A session started inside bob's own session (its shell tool ran
// `claude -p`) leaves bob's messages alone and does not wait.
TEST_F(HookWorkerTest, ANestedSessionNeitherWaitsNorShows) {
  RunOptions options;
  options.env = env();
  ASSERT_EQ(kiv::test::run_kiv({"perch", "open", "bob", "--pid", std::to_string(::getpid())}, options).exit_code, 0);
  send("for the outer session");
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = hook({"hook", "stop", "--wait", "30"}, stop_input("inner"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(flags(), std::vector<std::string>{"for the outer session=0"});
}

TEST_F(HookWorkerTest, WaitIsForTheStopEventOnly) {
  open_perch();
  send("hello");
  const RunResult r = hook({"hook", "post-tool-use", "--wait", "30"},
                           R"({"session_id":"s1","hook_event_name":"PostToolUse","tool_name":"Bash"})");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "kiv hook: --wait is for the stop event; ignored for post-tool-use\n");
  EXPECT_NE(r.out.find("\"additionalContext\""), std::string::npos) << r.out;
  EXPECT_EQ(flags(), std::vector<std::string>{"hello=1"});
  // A bad value from Claude Code's side (not a terminal) is named and
  // ignored: the plain Stop hook runs, and the session is never blocked by it.
  for (const char* bad : {"0", "-1", "x"}) {
    const RunResult plain = hook({"hook", "stop", "--wait", bad}, stop_input("s1"));
    EXPECT_EQ(plain.exit_code, 0) << bad;
    EXPECT_NE(plain.err.find("ignored --wait"), std::string::npos) << plain.err;
    EXPECT_EQ(plain.out, "") << bad;
  }
}

}  // namespace

#endif  // _WIN32
