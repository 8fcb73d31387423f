// `kiv hook wait` through the real tool: the background waiter blocks on an
// open perch, wakes (exit 2, the messages on standard error, marked
// delivered) when a message arrives, shows nothing twice beside the
// synchronous hooks, and ends silently (exit 0) when the perch closes, its
// session process ends, a newer waiter takes over, its output cannot be
// written, or the session is in print mode.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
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

const std::string kStopInput =
    R"({"session_id":"5f1c","transcript_path":"/t.jsonl","cwd":"/home/u/p","permission_mode":"default",)"
    R"("hook_event_name":"Stop","stop_hook_active":false})";
const std::string kPromptInput =
    R"({"session_id":"5f1c","transcript_path":"/t.jsonl","cwd":"/home/u/p","permission_mode":"default",)"
    R"("hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{},"tool_response":{}})";

constexpr const char* kPython = "/usr/bin/python3";

// A launcher that is no shell, so that kiv's session is the launcher itself:
// a process the test can end. Its own arguments (`extra`) come after the
// program text; `stderr_to` redirects the tool's standard error ("full":
// /dev/full; "closed": a pipe whose reader has gone; "": unchanged).
std::vector<std::string> python_session(const std::vector<std::string>& extra = {}, const std::string& stderr_to = "") {
  std::string code = "import os, subprocess, sys\n";
  code += "err = None\n";
  if (stderr_to == "full") code += "err = open('/dev/full', 'w')\n";
  if (stderr_to == "closed") code += "r, err = os.pipe()\nos.close(r)\n";
  code += "args = [a for a in sys.argv[1:] if a not in ('-p', '--print')]\n";
  code += "sys.exit(subprocess.call(args, stderr=err))\n";
  std::vector<std::string> launcher = {kPython, "-c", code};
  launcher.insert(launcher.end(), extra.begin(), extra.end());
  return launcher;
}

// `text` as a Python string literal (paths of a temporary directory: no
// quotes or backslashes in them).
std::string python_literal(const std::string& text) { return "'" + text + "'"; }

class HookWaitTest : public kiv::test::TempHomeTest {
 protected:
  void SetUp() override {
    if (!fs::exists(kPython)) GTEST_SKIP() << "no " << kPython << " to stand for the session process";
  }

  EnvChanges env(const std::string& kiv = "bob") { return kiv::test::tool_environment(home(), {{"KIV", kiv}}); }

  RunResult hook(const std::string& event, const std::string& input, const std::vector<std::string>& launcher = {}) {
    RunOptions options;
    options.env = env();
    options.input = input;
    options.launcher = launcher;
    return kiv::test::run_kiv({"hook", event}, options);
  }

  // Opens bob's perch for a session that has ended since (a launcher that
  // ran only the session-start hook): the waiters below, run by other
  // sessions, are not nested in it.
  void open_perch() {
    const RunResult r = hook("session-start", "", python_session());
    ASSERT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.err, "");
    ASSERT_TRUE(fs::exists(perch() / "ready"));
  }

  fs::path perch() const { return kivery() / "bob"; }

  std::unique_ptr<KivProcess> start_waiter(const std::vector<std::string>& launcher = python_session()) {
    return std::make_unique<KivProcess>(std::vector<std::string>{"hook", "wait"}, env(), false, launcher);
  }

  // The process id `.waiter` names, once it names one other than `other`
  // (waits up to 10 s); 0 when none came.
  std::uint32_t claimed_by(std::uint32_t other = 0) {
    for (int i = 0; i < 1000; ++i) {
      const auto text = kiv::read_file(perch() / ".waiter");
      if (text && !text->empty()) {
        const auto pid = static_cast<std::uint32_t>(std::stoul(*text));
        if (pid != other) return pid;
      }
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }

  // What `.waiter` holds, for failure messages.
  std::string waiter_file() const { return kiv::read_file(perch() / ".waiter").value_or("<none>"); }

  void send(const std::string& body) {
    RunOptions options;
    options.env = env("alice");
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

  // How many times `needle` occurs in `text`.
  static int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
  }

  // Waits up to 10 s for process `pid` (not this test's child) to end.
  static bool ends(std::uint32_t pid) {
    for (int i = 0; i < 1000; ++i) {
      if (!kiv::is_process_alive(pid)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(HookWaitTest, AWaiterBlocksUntilAMessageArrivesThenShowsItOnStandardErrorExits2AndMarksIt) {
  open_perch();
  auto waiter = start_waiter();
  ASSERT_NE(claimed_by(), 0u);
  // Nothing pending: it waits (a marker left with nothing pending does not
  // wake it either).
  ASSERT_TRUE(kiv::write_file_atomically(perch() / ".has-messages", "").has_value());
  EXPECT_EQ(waiter->wait_exit(300ms), std::nullopt) << waiter->err();

  send("The build on main is green again.");
  const auto status = waiter->wait_exit(10s);
  ASSERT_EQ(status, std::optional<int>(2)) << waiter->err();
  EXPECT_EQ(waiter->out(), "");
  const std::string& err = waiter->err();
  EXPECT_EQ(err.rfind("kiv: 1 message for you (agent \"bob\") from other agents on this machine.", 0), 0u) << err;
  EXPECT_NE(err.find("{\"from\":\"alice\",\"sent\":\""), std::string::npos) << err;
  EXPECT_EQ(count(err, "\"text\":\"The build on main is green again.\"}\n"), 1) << err;
  EXPECT_EQ(flags(), std::vector<std::string>{"The build on main is green again.=1"});
  // Shown once: the next synchronous hook shows nothing.
  EXPECT_EQ(hook("post-tool-use", kPromptInput, python_session()).out, "");
}

TEST_F(HookWaitTest, AWaiterAndSynchronousHooksRacingShowEachMessageExactlyOnce) {
  open_perch();
  std::string shown;
  constexpr int kRounds = 12;
  std::unique_ptr<KivProcess> waiter;
  // The process id `.waiter` names: the last waiter's, also once it has
  // ended (a waiter that wakes is still the one named there, and nothing
  // clears it). Each new waiter's claim is awaited as the change from it, so
  // that a waiter never starts before the previous one has claimed: one that
  // claimed after it would rightly be the newer one.
  std::uint32_t last = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Each round a new waiter (the last one, still waiting, steps aside).
    auto next = start_waiter();
    last = claimed_by(last);
    ASSERT_NE(last, 0u) << "round " << round << ": no new claim; .waiter: " << waiter_file();
    if (waiter) {
      ASSERT_TRUE(waiter->wait_exit(10s).has_value())
          << "round " << round << ": the last waiter did not step aside for " << last
          << "; .waiter: " << waiter_file() << "; its standard error: " << waiter->err();
      shown += waiter->err();
    }
    waiter = std::move(next);
    // A message, and at once a synchronous hook, as when a message arrives
    // during a tool call that ends.
    ASSERT_TRUE(kiv::enqueue("bob", "alice", "m" + std::to_string(round), kiv::kivery_dir()).has_value());
    KivProcess sync({"hook", "post-tool-use"}, env(), true, python_session());
    sync.write_input(kPromptInput);
    sync.close_input();
    ASSERT_EQ(sync.wait_exit(10s), std::optional<int>(0));
    shown += sync.out();
    const auto status = waiter->wait_exit(round % 2 == 0 ? 2s : 0ms);
    if (status) {
      EXPECT_EQ(*status, 2) << waiter->err();
      shown += waiter->err();
      waiter.reset();
      EXPECT_EQ(waiter_file(), std::to_string(last) + "\n") << "round " << round << ": a waiter woke not in charge";
    }
  }
  if (waiter) {
    waiter->signal(SIGTERM);
    ASSERT_TRUE(waiter->wait_exit(10s).has_value());
    shown += waiter->err();
  }
  for (int round = 0; round < kRounds; ++round) {
    // The synchronous hook's JSON escapes nothing in "mN", so one count
    // covers both forms.
    EXPECT_EQ(count(shown, "\"text\":\"m" + std::to_string(round) + "\"") +
                  count(shown, "\\\"text\\\":\\\"m" + std::to_string(round) + "\\\""),
              1)
        << "m" << round << " in:\n"
        << shown;
  }
  for (const auto& flag : flags()) EXPECT_EQ(flag.back(), '1') << flag;
}

// A synchronous hook that holds the perch while it writes (its output is a
// pipe of one page that nobody reads until the test says so), and a waiter
// that starts meanwhile with the same messages pending: the waiter waits for
// its turn and then finds them shown; it never shows them too.
TEST_F(HookWaitTest, AWaiterNeverShowsWhatASynchronousHookHoldingThePerchIsShowing) {
  open_perch();
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(kiv::enqueue("bob", "alice", "m" + std::to_string(i) + " " + std::string(1000, 'x'), kiv::kivery_dir())
                    .has_value());
  }
  const fs::path blocked = home() / "blocked";
  const fs::path go = home() / "go";
  // The launcher gives the hook a one-page pipe as its output, says when the
  // hook is stuck writing into it (the page is full), and reads it only once
  // `go` exists; it passes on what it read. Each wait is bounded (10 s).
  std::string code =
      "import fcntl, os, struct, subprocess, sys, time\n"
      "r, w = os.pipe()\n"
      "fcntl.fcntl(w, 1031, 4096)\n"  // F_SETPIPE_SZ
      "p = subprocess.Popen(sys.argv[1:], stdout=w, stdin=subprocess.PIPE)\n"
      "os.close(w)\n"
      "p.stdin.write(sys.stdin.buffer.read()); p.stdin.close()\n"
      "for _ in range(1000):\n"
      "    if struct.unpack('i', fcntl.ioctl(r, 0x541B, b'\\0\\0\\0\\0'))[0] >= 4096: break\n"
      "    time.sleep(0.01)\n"
      "open(" + python_literal(blocked.string()) + ", 'w').close()\n"
      "for _ in range(1000):\n"
      "    if os.path.exists(" + python_literal(go.string()) + "): break\n"
      "    time.sleep(0.01)\n"
      "data = b''\n"
      "while True:\n"
      "    chunk = os.read(r, 65536)\n"
      "    if not chunk: break\n"
      "    data += chunk\n"
      "sys.stdout.buffer.write(data); sys.stdout.flush()\n"
      "sys.exit(p.wait())\n";
  KivProcess sync({"hook", "post-tool-use"}, env(), true, {kPython, "-c", code});
  ASSERT_TRUE(sync.write_input(kPromptInput));
  sync.close_input();
  for (int i = 0; i < 1000 && !fs::exists(blocked); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(blocked));

  auto waiter = start_waiter();
  ASSERT_NE(claimed_by(), 0u);
  // The waiter must not show what the hook is showing: give it the chance.
  const auto early = waiter->wait_exit(3s);
  EXPECT_EQ(early, std::nullopt) << waiter->err();

  ASSERT_TRUE(kiv::write_file_atomically(go, "").has_value());
  ASSERT_EQ(sync.wait_exit(10s), std::optional<int>(0)) << sync.err();
  std::unique_ptr<KivProcess> next;
  if (!early) {
    // Done with its turn, it waits on, having shown nothing: a newer waiter
    // ends it.
    const std::uint32_t first = claimed_by();
    next = start_waiter();
    ASSERT_NE(claimed_by(first), 0u);
    EXPECT_EQ(waiter->wait_exit(10s), std::optional<int>(0));
  }
  const std::string shown = sync.out() + waiter->err();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(count(shown, "m" + std::to_string(i) + " xxx"), 1) << "m" << i;
  }
  for (const auto& flag : flags()) EXPECT_EQ(flag.back(), '1');
}

TEST_F(HookWaitTest, AWaiterEndsSilentlyWhenThePerchCloses) {
  open_perch();
  auto waiter = start_waiter();
  ASSERT_NE(claimed_by(), 0u);
  // The session that the perch records has ended: session-end closes it.
  ASSERT_EQ(hook("session-end", "", python_session()).exit_code, 0);
  ASSERT_FALSE(fs::exists(perch() / "ready"));
  EXPECT_EQ(waiter->wait_exit(10s), std::optional<int>(0));
  EXPECT_EQ(waiter->err(), "");
  // A message stored for the closed perch waits for the next session.
  send("later");
  EXPECT_EQ(flags(), std::vector<std::string>{"later=0"});
}

TEST_F(HookWaitTest, AWaiterEndsSilentlyWhenItsSessionProcessEnds) {
  open_perch();
  auto waiter = start_waiter();
  const std::uint32_t pid = claimed_by();
  ASSERT_NE(pid, 0u);
  // The session (the launcher) is killed; the waiter, its child, is left.
  ::kill(waiter->pid(), SIGKILL);
  const bool ended = ends(pid);
  // A waiter left running would hold the outputs open: end it here, so
  // that the test fails instead of waiting for it.
  if (!ended) ::kill(static_cast<pid_t>(pid), SIGKILL);
  EXPECT_TRUE(ended);
  ASSERT_TRUE(waiter->wait_exit(10s).has_value());
  // It showed nothing: a message sent now stays pending.
  send("after the session");
  EXPECT_EQ(flags(), std::vector<std::string>{"after the session=0"});
}

TEST_F(HookWaitTest, ANewWaiterReplacesTheOldOneWhichEndsSilently) {
  open_perch();
  auto first = start_waiter();
  const std::uint32_t first_pid = claimed_by();
  ASSERT_NE(first_pid, 0u);
  auto second = start_waiter();
  ASSERT_NE(claimed_by(first_pid), 0u);
  EXPECT_EQ(first->wait_exit(10s), std::optional<int>(0));
  EXPECT_EQ(first->err(), "");
  send("for the newest waiter");
  EXPECT_EQ(second->wait_exit(10s), std::optional<int>(2));
  EXPECT_EQ(count(second->err(), "\"text\":\"for the newest waiter\""), 1) << second->err();
  EXPECT_EQ(flags(), std::vector<std::string>{"for the newest waiter=1"});
}

TEST_F(HookWaitTest, AWaiterWhoseStandardErrorCannotBeWrittenLeavesTheMessagePending) {
  for (const char* where : {"full", "closed"}) {
    SCOPED_TRACE(where);
    open_perch();
    auto waiter = start_waiter(python_session({}, where));
    ASSERT_NE(claimed_by(), 0u);
    send(std::string("to ") + where);
    const auto status = waiter->wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    const auto now = flags();
    ASSERT_FALSE(now.empty());
    EXPECT_EQ(now.back(), std::string("to ") + where + "=0");
    // The next hook shows it.
    const RunResult r = hook("post-tool-use", kPromptInput, python_session());
    EXPECT_NE(r.out.find(std::string("to ") + where), std::string::npos) << r.out;
    std::error_code ec;
    fs::remove(perch() / ".waiter", ec);
  }
}

TEST_F(HookWaitTest, APrintModeSessionANestedOneAndOneWithoutKivDoNotWait) {
  open_perch();
  send("pending");
  // Print mode: the session's command line holds -p or --print.
  for (const char* flag : {"-p", "--print"}) {
    SCOPED_TRACE(flag);
    auto waiter = start_waiter(python_session({flag}));
    EXPECT_EQ(waiter->wait_exit(10s), std::optional<int>(0));
    EXPECT_EQ(waiter->err(), "");
  }
  // Without $KIV.
  {
    KivProcess waiter({"hook", "wait"}, kiv::test::tool_environment(home()), false, python_session());
    EXPECT_EQ(waiter.wait_exit(10s), std::optional<int>(0));
    EXPECT_EQ(waiter.err(), "");
  }
  // A session inside the agent's own live session: the perch records this
  // test, and the waiter's session runs below it.
  ASSERT_EQ(hook("session-start", "").exit_code, 0);
  {
    auto waiter = start_waiter();
    EXPECT_EQ(waiter->wait_exit(10s), std::optional<int>(0));
    EXPECT_EQ(waiter->err(), "");
  }
  EXPECT_FALSE(fs::exists(perch() / ".waiter"));
  EXPECT_EQ(flags(), std::vector<std::string>{"pending=0"});
}

// While another reader keeps the perch's lock, the waiter still ends at
// once when a termination request comes (and shows nothing, even once the
// lock is free), when the perch closes, and at its time limit.
TEST_F(HookWaitTest, AWaiterKeptFromTheLockStillEndsOnAStopRequestAClosedPerchOrItsTimeLimit) {
  for (const std::string how : {"stop request", "perch closed", "time limit"}) {
    SCOPED_TRACE(how);
    fs::remove_all(kivery());
    open_perch();
    std::optional<kiv::DirectoryLock> other_reader;
    other_reader.emplace(perch());
    ASSERT_TRUE(other_reader->held());
    KivProcess waiter({"hook", "wait", "--limit", how == "time limit" ? "2" : "60"}, env(), false, python_session());
    const std::uint32_t pid = claimed_by();
    ASSERT_NE(pid, 0u);
    send("held back");
    std::this_thread::sleep_for(500ms);
    if (how == "stop request") {
      ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
      std::this_thread::sleep_for(300ms);
      other_reader.reset();
    } else if (how == "perch closed") {
      fs::remove(perch() / "ready");
    }
    const bool ended = ends(pid);
    if (!ended) ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_TRUE(ended) << "the waiter outlived its " << how << " while the lock was held";
    ASSERT_TRUE(waiter.wait_exit(10s).has_value());
    EXPECT_EQ(waiter.err(), "");
    other_reader.reset();
    EXPECT_EQ(flags(), std::vector<std::string>{"held back=0"});
  }
}

// A launcher that stands for one interactive session and runs, one after
// the other as its children, the steps of `plan` (one per line: "send BODY";
// "wait"; "wake-prompt" and "person-prompt": the UserPromptSubmit hook with
// the prompt of a background hook's wake, or one a person typed). It prints,
// per step, "--- STEP exit N" and then "STDOUT|STDERR".
std::vector<std::string> session_plan(const std::string& plan) {
  const std::string code = R"(import json, os, subprocess, sys
plan, kiv = sys.argv[1], sys.argv[2]
wake = '<task-notification>\n<summary>Stop hook feedback</summary>\n</task-notification>\nkiv: 1 message'
for step in plan.split('\n'):
    kind, _, arg = step.partition(' ')
    env = dict(os.environ)
    if kind == 'send':
        env['KIV'] = 'alice'
        r = subprocess.run([kiv, 'send', 'bob', arg], env=env, capture_output=True, text=True)
    elif kind == 'wait':
        r = subprocess.run([kiv, 'hook', 'wait', '--limit', '5'], input='{"session_id":"s9","hook_event_name":"Stop"}',
                           capture_output=True, text=True)
    else:
        prompt = wake if kind == 'wake-prompt' else 'a person types'
        hook_input = json.dumps({'session_id': 's9', 'hook_event_name': 'UserPromptSubmit', 'prompt': prompt})
        r = subprocess.run([kiv, 'hook', 'user-prompt-submit'], input=hook_input, capture_output=True, text=True)
    print('--- %s exit %d' % (kind, r.returncode))
    print(r.stdout + '|' + r.stderr)
    sys.stdout.flush()
)";
  return {kPython, "-c", code, plan};
}

// Claude Code starts at most 8 turns in a row from background hooks: the
// waiter wakes the session 8 times, then steps aside at once without showing
// or marking (the 9th wake's text would be held, and lost if the session
// ended); a wake's own prompt does not start the count again, a person's
// does. A count that cannot be read counts as at the limit.
TEST_F(HookWaitTest, AWaiterStepsAsideAtClaudeCodesLimitOfWakesInARowUntilAPersonGivesAPrompt) {
  open_perch();
  std::string plan;
  for (int i = 0; i < 8; ++i) plan += "send m" + std::to_string(i) + "\nwait\n";
  plan += "send m8\nwait\nwake-prompt\nsend m9\nwait\nperson-prompt\nsend m10\nwait";
  auto start = std::chrono::steady_clock::now();
  RunResult r = kiv::test::run_kiv({"hook", "wait"}, RunOptions{env(), "", false, false, session_plan(plan)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "a waiter at the limit waited for its time limit";
  EXPECT_EQ(count(r.out, "--- wait exit 2\n"), 9) << r.out << r.err;
  // The two waiters at the limit showed nothing and said nothing.
  EXPECT_EQ(count(r.out, "--- wait exit 0\n|\n"), 2) << r.out;
  // m8 and m9 were shown by the prompts' hooks (standard output), m8 by the
  // wake's prompt and m9 by the person's.
  EXPECT_NE(r.out.find("--- wake-prompt exit 0\n{"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--- person-prompt exit 0\n{"), std::string::npos) << r.out;
  std::vector<std::string> all;
  for (int i = 0; i <= 10; ++i) all.push_back("m" + std::to_string(i) + "=1");
  EXPECT_EQ(flags(), all);

  // Another session (a new run) whose count cannot be read: it steps aside,
  // says why, and a person's prompt starts the count again.
  ASSERT_TRUE(kiv::write_file_atomically(perch() / ".wakes", "{not json").has_value());
  start = std::chrono::steady_clock::now();
  r = kiv::test::run_kiv({"hook", "wait"},
                         RunOptions{env(), "", false, false, session_plan("send n0\nwait\nperson-prompt\nsend n1\nwait")});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_NE(r.out.find("--- wait exit 0\n|kiv hook: .wakes in the perch cannot be read; counted as at Claude Code's "
                       "limit of wakes in a row"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("--- person-prompt exit 0\n{"), std::string::npos) << r.out;
  EXPECT_EQ(count(r.out, "--- wait exit 2\n"), 1) << r.out;
  EXPECT_NE(r.out.find("\"text\":\"n1\""), std::string::npos) << r.out;
}

TEST_F(HookWaitTest, AWaiterEndsSilentlyAtItsTimeLimit) {
  open_perch();
  KivProcess waiter({"hook", "wait", "--limit", "1"}, env(), false, python_session());
  EXPECT_EQ(waiter.wait_exit(10s), std::optional<int>(0));
  EXPECT_EQ(waiter.err(), "");
}

}  // namespace

#endif  // _WIN32
