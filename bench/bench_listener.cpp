// The listener under load: 16 processes send 500 messages each, all at once,
// to an online agent whose listener (a child process running the listener)
// stores them; against the same 16 processes sending to an offline agent,
// straight into its spool. Both sides alternate, one run each per iteration.
// The listener's side is timed until its spool holds every message.
// Reported: throughput of both sides, their ratio, and from the listener's
// spool the messages stored, stored more than once and missing, plus the
// sends that did not report `sent`.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/listener.hpp"
#include "agent/listener_registry.hpp"
#include "kiv/send.hpp"
#include "workspace.hpp"

namespace kiv::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSenders = 16;
constexpr int kSendsEach = 500;

volatile std::sig_atomic_t listener_stop = 0;
extern "C" void on_listener_stop(int) { listener_stop = 1; }

// A child process running the listener for "inbox" in `home`; its address
// comes back through a pipe. SIGTERM ends it.
struct ListenerChild {
  pid_t pid = -1;
  std::string address;

  explicit ListenerChild(const fs::path& home) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) fail("pipe");
    pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
      ::close(pipe_fds[0]);
      std::signal(SIGTERM, on_listener_stop);
      use_home(home);
      agent::ListenerOptions options;
      options.id = "inbox";
      agent::ListenerHooks hooks;
      hooks.ready = [&](const std::string& address) {
        const std::string line = address + "\n";
        if (::write(pipe_fds[1], line.data(), line.size()) < 0) ::_exit(3);
        ::close(pipe_fds[1]);
      };
      hooks.note = [](const std::string& line) { std::fprintf(stderr, "listener: %s\n", line.c_str()); };
      hooks.stop_requested = [] { return listener_stop != 0; };
      ::_exit(agent::run_listener(options, hooks) ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(pipe_fds[0]);
    if (address.empty()) fail("the listener did not start");
  }
  ~ListenerChild() {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

std::int64_t count_rows(const fs::path& spool, std::int64_t* distinct = nullptr) {
  std::int64_t rows = 0;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(spool.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*), COUNT(DISTINCT body) FROM messages", -1, &stmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      rows = sqlite3_column_int64(stmt, 0);
      if (distinct != nullptr) *distinct = sqlite3_column_int64(stmt, 1);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db);
  return rows;
}

// Distinct message bodies found in either spool: what reached the listener
// plus what fell back into the senders' spool (a send that could not be
// delivered directly stores its message there, as it would in the perch the
// listener serves). 0 when the listener's spool cannot be read.
std::int64_t distinct_in_either(const fs::path& listener_spool, const fs::path& fallback_spool) {
  std::int64_t distinct = 0;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(listener_spool.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    const bool attached = fs::exists(fallback_spool) &&
                          sqlite3_exec(db, fmt::format("ATTACH DATABASE '{}' AS fallback",
                                                       fallback_spool.string()).c_str(),
                                       nullptr, nullptr, nullptr) == SQLITE_OK;
    const char* sql = attached ? "SELECT COUNT(DISTINCT body) FROM (SELECT body FROM main.messages UNION ALL "
                                 "SELECT body FROM fallback.messages)"
                               : "SELECT COUNT(DISTINCT body) FROM messages";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      distinct = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db);
  return distinct;
}

// Runs the senders (each sends to `target` as `expected`) and returns the
// number of sends that did not report it, once every child has ended.
int run_senders(const char* target, SendStatus expected, const std::string& tag) {
  int start[2];
  if (::pipe(start) != 0) fail("pipe");
  std::vector<pid_t> children;
  for (int c = 0; c < kSenders; ++c) {
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
      ::close(start[1]);
      char go = 0;
      if (::read(start[0], &go, 1) < 0) ::_exit(255);
      int wrong = 0;
      for (int i = 0; i < kSendsEach; ++i) {
        auto r = send_result(target, fmt::format("sender-{}", c), fmt::format("{}:{}:{}", tag, c, i));
        if (!r || r->status != expected) ++wrong;
      }
      ::_exit(wrong > 254 ? 254 : wrong);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  int wrong = 0;
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    wrong += WIFEXITED(status) ? WEXITSTATUS(status) : kSendsEach;
  }
  return wrong;
}

void listener_senders(benchmark::State& state) {
  const fs::path senders = fresh_dir("listener-senders");
  const fs::path receiver = fresh_dir("listener-receiver");
  const std::int64_t total = std::int64_t{kSenders} * kSendsEach;

  double listener_seconds = 0;
  double spool_seconds = 0;
  std::int64_t stored = 0;
  std::int64_t duplicates = 0;
  std::int64_t missing = 0;
  std::int64_t fallbacks = 0;
  std::int64_t lost = 0;
  int not_sent = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    // The listener's side: a fresh receiving workspace and listener.
    fs::remove_all(receiver);
    fs::create_directories(kivery_of(receiver));
    use_home(senders);
    fs::remove_all(kivery_of(senders));
    {
      ListenerChild listener(receiver);
      const fs::path perch = kivery_of(senders) / "inbox";
      write_file(perch / "ready", "");
      write_file(perch / "info.json", descriptor_text("listener", static_cast<std::uint32_t>(listener.pid)));
      if (!agent::register_listener("inbox", listener.address, static_cast<Pid>(listener.pid), kivery_of(senders))) {
        fail("registry");
      }
      const fs::path spool = kivery_of(receiver) / "inbox" / "spool.db";
      const auto begin = Clock::now();
      not_sent += run_senders("inbox", SendStatus::Sent, fmt::format("l{}", round));
      const auto wait_until = Clock::now() + std::chrono::seconds(60);
      while (count_rows(spool) < total && Clock::now() < wait_until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      listener_seconds += std::chrono::duration<double>(Clock::now() - begin).count();
      std::int64_t distinct = 0;
      const std::int64_t rows = count_rows(spool, &distinct);
      stored += rows;
      duplicates += rows - distinct;
      missing += total - distinct;
      // A send that fell back to the spool put its message into the senders' workspace.
      const fs::path fallback_spool = kivery_of(senders) / "inbox" / "spool.db";
      fallbacks += count_rows(fallback_spool);
      lost += total - distinct_in_either(spool, fallback_spool);
    }

    // The baseline: the same senders into the spool of an offline agent.
    fs::remove_all(kivery_of(senders));
    fs::create_directories(kivery_of(senders) / "offline");
    const auto begin = Clock::now();
    not_sent += run_senders("offline", SendStatus::Queued, fmt::format("s{}", round));
    spool_seconds += std::chrono::duration<double>(Clock::now() - begin).count();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
  }
  const double rounds = round > 0 ? round : 1;
  state.counters["sent"] = static_cast<double>(total);
  state.counters["stored"] = static_cast<double>(stored) / rounds;
  state.counters["duplicates"] = static_cast<double>(duplicates);
  state.counters["missing"] = static_cast<double>(missing);
  state.counters["not_sent"] = not_sent;
  state.counters["fallbacks"] = static_cast<double>(fallbacks);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["listener_per_s"] = listener_seconds > 0 ? static_cast<double>(total) * rounds / listener_seconds : 0;
  state.counters["spool_per_s"] = spool_seconds > 0 ? static_cast<double>(total) * rounds / spool_seconds : 0;
  state.counters["ratio"] = listener_seconds > 0 ? spool_seconds / listener_seconds : 0;
}

BENCHMARK(listener_senders)
    ->Name("listener_senders/16")
    ->Iterations(2)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv::bench
