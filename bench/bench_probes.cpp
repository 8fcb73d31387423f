// The smaller operations: pending_count on a small and a large spool, the
// process probe, the descriptor parser, and the doctor's run.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <map>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "kiv/doctor.hpp"
#include "samples.hpp"
#include "straightforward.hpp"
#include "workspace.hpp"

namespace kiv::bench {
namespace {

namespace fs = std::filesystem;

// A spool of `rows` messages (filled in one transaction), and a copy of it
// for the baseline.
struct CountWorkspace {
  fs::path kivery;
  fs::path base_spool;

  explicit CountWorkspace(int rows) {
    const fs::path home = fresh_dir(fmt::format("count-{}", rows));
    kivery = kivery_of(home);
    {
      auto db = open_spool("big", kivery);
      if (!db) fail(db.error().text());
      auto insert = db->prepare(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
          "INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
          "SELECT 'bench', 'a message of some length', ?2, 0 FROM n",
          "fill");
      if (!insert) fail(insert.error().text());
      insert->bind(1, static_cast<std::int64_t>(rows)).bind(2, unix_now());
      if (!insert->run()) fail("fill");
    }
    fs::create_directories(kivery / "big-base");
    for (const char* name : {"spool.db", "spool.db-wal"}) {
      if (fs::exists(kivery / "big" / name)) fs::copy_file(kivery / "big" / name, kivery / "big-base" / name);
    }
    base_spool = kivery / "big-base" / "spool.db";
    const auto counted = pending_count("big", kivery);
    if (!counted || *counted != rows) fail("count fixture");
    if (straightforward_pending_count(base_spool) != rows) fail("count fixture (baseline)");
  }

  static CountWorkspace& get(int rows) {
    static std::map<int, std::unique_ptr<CountWorkspace>> workspaces;
    auto& w = workspaces[rows];
    if (!w) w = std::make_unique<CountWorkspace>(rows);
    use_home(w->kivery.parent_path().parent_path().parent_path());
    return *w;
  }
};

void count(benchmark::State& state) {
  const auto& w = CountWorkspace::get(static_cast<int>(state.range(0)));
  Samples samples(state);
  samples.run_pair([&] { benchmark::DoNotOptimize(pending_count("big", w.kivery)); },
                   [&] { benchmark::DoNotOptimize(straightforward_pending_count(w.base_spool)); });
  samples.report();
}

// Against the bare system call, for scale: kill(pid, 0).
void process_alive(benchmark::State& state) {
  const auto pid = static_cast<Pid>(::getpid());
  Samples samples(state);
  samples.run_pair(
      [&] {
        if (!is_process_alive(pid)) fail("own process reported dead");
      },
      [&] { benchmark::DoNotOptimize(::kill(static_cast<pid_t>(pid), 0)); });
  samples.report();
}

const std::string& descriptor_sample() {
  static const std::string text =
      "{\n  \"kiv_id\": \"reviewer-7\",\n  \"started\": \"2026-03-01T09:15:00Z\",\n  \"mode\": \"interactive\",\n"
      "  \"pid\": 48213,\n  \"session_id\": \"5d0c2f7e-51f4-4a55-9d2c-3f1b9c1d8e20\",\n  \"state\": \"live\",\n"
      "  \"parent_pid\": 48190,\n  \"parent_id\": \"lead\",\n  \"agent_id\": \"agent-3\"\n}\n";
  return text;
}

// Against the JSON parse alone, for scale.
void parse(benchmark::State& state) {
  Samples samples(state);
  samples.run_pair(
      [&] {
        if (!parse_descriptor(descriptor_sample())) fail("sample does not parse");
      },
      [&] { benchmark::DoNotOptimize(nlohmann::json::parse(descriptor_sample())); });
  samples.report();
}

// 100 perches with spools of a few messages, descriptors naming this
// (living) process, `ready` in every other one; no registry.
struct DoctorWorkspace {
  fs::path home = fresh_dir("doctor");

  DoctorWorkspace() {
    use_home(home);
    const fs::path kivery = kivery_of(home);
    const auto pid = static_cast<std::uint32_t>(::getpid());
    for (int i = 0; i < 100; ++i) {
      const std::string id = fmt::format("perch-{:03}", i);
      write_file(kivery / id / "info.json", descriptor_text("live", pid));
      if (i % 2 == 0) write_file(kivery / id / "ready", "");
      for (int m = 0; m < 3; ++m) {
        if (!enqueue(id, "bench", fmt::format("message {}", m), kivery)) fail("doctor fixture");
      }
    }
    for (const char* dir : {"ondrels/tracked", "quarns", "status", "logs_latest"}) {
      fs::create_directories(home / ".claude" / "vantle" / dir);
    }
  }

  static void use() {
    static const DoctorWorkspace workspace;
    use_home(workspace.home);
  }
};

void doctor(benchmark::State& state) {
  DoctorWorkspace::use();
  Samples samples(state);
  samples.run([&] { benchmark::DoNotOptimize(doctor_result(false)); });
  samples.report();
}

BENCHMARK(count)->Name("pending_count")->Arg(100)->Arg(100000)->MinTime(0.5);
BENCHMARK(process_alive)->Name("is_process_alive")->MinTime(0.2);
BENCHMARK(parse)->Name("parse_descriptor")->MinTime(0.2);
BENCHMARK(doctor)->Name("doctor/100")->MinTime(0.5);

}  // namespace
}  // namespace kiv::bench
