// K processes send 500 messages each, all at once, into one offline perch.
// Reported: throughput, the median and 99th percentile of a send's latency,
// and from the spool afterwards, read with SQLite's defaults: the messages
// stored, those stored more than once, those missing, and the sends that
// reported an error.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "kiv/send.hpp"
#include "workspace.hpp"

namespace kiv::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kSendsPerProcess = 500;

struct ChildReport {
  int errors = 0;
  char first_error[256] = {};
  double latency_us[kSendsPerProcess] = {};
};

// What a sending child does: wait for the start, send, report, exit.
[[noreturn]] void run_sender(int index, int start_fd, int report_fd) {
  char go = 0;
  if (::read(start_fd, &go, 1) < 0) ::_exit(3);
  ChildReport report;
  for (int i = 0; i < kSendsPerProcess; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    auto r = send_result("inbox", fmt::format("sender-{}", index), fmt::format("{}:{}", index, i));
    const auto end = std::chrono::steady_clock::now();
    report.latency_us[i] = std::chrono::duration<double, std::micro>(end - begin).count();
    if (!r || r->status != SendStatus::Queued) {
      if (report.errors++ == 0) {
        const std::string text = r ? "unexpected status" : r.error();
        text.copy(report.first_error, sizeof report.first_error - 1);
      }
    }
  }
  const char* p = reinterpret_cast<const char*>(&report);
  std::size_t left = sizeof report;
  while (left > 0) {
    const ssize_t n = ::write(report_fd, p, left);
    if (n <= 0) ::_exit(4);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(0);  // no destructors, no atexit: the parent owns the workspace
}

bool read_all(int fd, void* out, std::size_t size) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

struct Stored {
  std::int64_t rows = -1;
  std::int64_t distinct = -1;
};

// Read the way an agent would: SQLite's defaults, nothing of ours.
Stored read_spool(const fs::path& spool) {
  Stored out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(spool.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*), COUNT(DISTINCT body) FROM messages", -1, &stmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      out.rows = sqlite3_column_int64(stmt, 0);
      out.distinct = sqlite3_column_int64(stmt, 1);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db);
  return out;
}

void concurrent_senders(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const fs::path home = fresh_dir(fmt::format("concurrent-{}", k));
  use_home(home);
  fs::create_directories(kivery_of(home) / "inbox");

  std::vector<double> latencies;
  int errors = 0;
  double seconds = 0;
  for (auto _ : state) {
    int start[2];
    if (::pipe(start) != 0) fail("pipe");
    std::vector<std::pair<pid_t, int>> children;
    for (int c = 0; c < k; ++c) {
      int report[2];
      if (::pipe(report) != 0) fail("pipe");
      const pid_t pid = ::fork();
      if (pid < 0) fail("fork");
      if (pid == 0) {
        ::close(start[1]);
        ::close(report[0]);
        run_sender(c, start[0], report[1]);
      }
      ::close(report[1]);
      children.emplace_back(pid, report[0]);
    }
    ::close(start[0]);
    const auto begin = std::chrono::steady_clock::now();
    ::close(start[1]);  // every child's read returns: go

    for (const auto& [pid, fd] : children) {
      auto report = std::make_unique<ChildReport>();
      if (read_all(fd, report.get(), sizeof *report)) {
        errors += report->errors;
        if (report->errors > 0) std::fprintf(stderr, "concurrent_senders/%d: %s\n", k, report->first_error);
        latencies.insert(latencies.end(), report->latency_us, report->latency_us + kSendsPerProcess);
      } else {
        errors += kSendsPerProcess;  // a child that did not report counts as failing every send
      }
      ::close(fd);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.SetIterationTime(seconds);
  }

  const std::int64_t sent = static_cast<std::int64_t>(k) * kSendsPerProcess;
  const Stored stored = read_spool(kivery_of(home) / "inbox" / "spool.db");
  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](double q) {
    return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(q * (latencies.size() - 1))];
  };
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["stored"] = static_cast<double>(stored.rows);
  state.counters["duplicates"] = static_cast<double>(stored.rows - stored.distinct);
  state.counters["errors"] = errors;
  state.counters["per_s"] = seconds > 0 ? static_cast<double>(sent) / seconds : 0;
  state.counters["p50_ms"] = percentile(0.50) / 1000;
  state.counters["p99_ms"] = percentile(0.99) / 1000;
}

BENCHMARK(concurrent_senders)
    ->Name("concurrent_senders")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(32)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv::bench
