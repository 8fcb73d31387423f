// The agent's side as its hooks and its terminal meet it, whole processes:
// `kiv inbox` and `kiv hook user-prompt-submit` with nothing pending (what
// every prompt of a Claude Code session pays) against `kiv --version`; the
// hook with one message pending against the sqlite3 program reading one
// pending row and marking it delivered in one invocation, on a spool of the
// same schema (a whole process against a whole process); and the wake-up of
// `kiv inbox --follow`: from a send's start to the message's line on the
// follower's output.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include <unistd.h>

#include "agent/inbox.hpp"
#include "agent/perch.hpp"
#include "common/spool.hpp"
#include "kiv/send.hpp"
#include "process.hpp"
#include "samples.hpp"
#include "workspace.hpp"

namespace kiv::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBody = "Please rebase onto main before you push; I changed the registry schema.";
const std::string kPromptInput =
    R"({"hook_event_name":"UserPromptSubmit","session_id":"bench","cwd":"/tmp","prompt":"go on"})";

// "idle": an open perch whose spool has held messages, all read; "pending": one
// that gets a message before each measured hook; "spool": the sqlite3
// program's spool, made by kiv (the same schema), which gets a message before
// each of its runs; "follow": the perch a follower watches.
struct InboxWorkspace {
  fs::path home = fresh_dir("inbox");
  fs::path kivery = kivery_of(home);

  InboxWorkspace() {
    use_home(home);
    for (const char* id : {"idle", "pending", "spool", "follow"}) {
      if (!enqueue(id, "bench", kBody, kivery)) fail("enqueue");
    }
    if (run_program({kiv_tool(), "inbox", "idle"}) != 0) fail("kiv inbox failed");
    if (fs::exists(kivery / "idle" / ".has-messages")) fail("the read inbox kept its marker");
    // Open, as a session's perch is: the descriptor records the session's
    // process, which for a hook run from here is this one, so the hook
    // reads the descriptor and its session's process, as in a session.
    agent::PerchOptions session;
    session.pid = static_cast<std::uint32_t>(::getpid());
    session.session_id = "bench";
    for (const char* id : {"idle", "pending"}) {
      if (!agent::open_perch(id, session)) fail("open perch");
    }
  }

  static InboxWorkspace& get() {
    static InboxWorkspace workspace;
    use_home(workspace.home);
    return workspace;
  }
};

void version_once() {
  if (run_program({kiv_tool(), "--version"}) != 0) fail("kiv --version failed");
}

void inbox_empty(benchmark::State& state) {
  InboxWorkspace::get();
  Samples samples(state);
  samples.run_pair([] { if (run_program({kiv_tool(), "inbox", "idle"}) != 0) fail("kiv inbox failed"); },
                   version_once);
  samples.report();
}

void hook_idle(benchmark::State& state) {
  InboxWorkspace::get();
  Samples samples(state);
  samples.run_pair(
      [] {
        if (run_program({kiv_tool(), "hook", "user-prompt-submit"}, {"KIV=idle"}, kPromptInput) != 0) {
          fail("kiv hook failed");
        }
      },
      version_once);
  samples.report();
}

// The sqlite3 program's part: the busy time-out, the pending row's columns
// the hook shows, and the mark, as one invocation.
constexpr std::string_view kReadAndMarkSql =
    "PRAGMA busy_timeout=5000;"
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 "
    "AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= strftime('%s','now')) ORDER BY id;"
    "UPDATE messages SET delivered = 1 WHERE delivered = 0;";

void hook_pending(benchmark::State& state) {
  const auto& w = InboxWorkspace::get();
  const std::string spool = (w.kivery / "spool" / "spool.db").string();
  Samples samples(state);
  samples.run_pair_prepared(
      [&] {
        // Run before each side: each perch gets a message only when the
        // previous run has taken the last one.
        for (const char* id : {"pending", "spool"}) {
          auto waiting = agent::pending_messages(id);
          if (!waiting) fail("pending");
          if (waiting->empty() && !enqueue(id, "bench", kBody, w.kivery)) fail("enqueue");
        }
      },
      [] {
        if (run_program({kiv_tool(), "hook", "user-prompt-submit"}, {"KIV=pending"}, kPromptInput) != 0) {
          fail("kiv hook failed");
        }
      },
      [&] {
        if (run_program({"sqlite3", spool, std::string(kReadAndMarkSql)}) != 0) fail("sqlite3 read and mark failed");
      });
  samples.report();
}

// From the start of a send to a perch being followed (the spool
// path, woken by the file system's notification) to the line on the
// follower's standard output.
void inbox_wakeup(benchmark::State& state) {
  const auto& w = InboxWorkspace::get();
  // A message queued before the start shows that the follower runs. The
  // library calls this function more than once (it widens the iteration
  // count until the minimum time is reached), so each call queues its own
  // and skips what an earlier follower left unread.
  static int calls = 0;
  const std::string ready = fmt::format("ready {}", calls++);
  if (!enqueue("follow", "bench", ready, w.kivery)) fail("enqueue");
  LineReader follower({kiv_tool(), "inbox", "follow", "--follow", "--json"}, {});
  while (follower.next_line(10000).find(ready) == std::string::npos) {
  }
  static int n = 0;
  Samples samples(state);
  samples.run([&] {
    const std::string body = fmt::format("wake-up {}", n++);
    auto r = send_result("follow", "bench", body);
    if (!r) fail("send failed");
    const std::string line = follower.next_line(10000);
    if (line.find(body) == std::string::npos) fail(fmt::format("unexpected line: {}", line));
  });
  samples.report();
}

BENCHMARK(inbox_empty)->Name("process/inbox_empty")->MinTime(1.0);
BENCHMARK(hook_idle)->Name("process/hook_idle")->MinTime(1.0);
BENCHMARK(hook_pending)->Name("process/hook_pending")->MinTime(1.0);
BENCHMARK(inbox_wakeup)->Name("inbox/wakeup")->MinTime(1.0);

}  // namespace
}  // namespace kiv::bench
