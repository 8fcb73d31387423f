// list_result over 10 to 10000 perches, per perch, against the
// straightforward cost of a perch: its descriptor read and a straightforward
// open + count + close of its spool.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/spool.hpp"
#include "common/types.hpp"
#include "kiv/list.hpp"
#include "process.hpp"
#include "samples.hpp"
#include "straightforward.hpp"
#include "workspace.hpp"

namespace kiv::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kMessagesPerPerch = 3;

// A spool holding a few messages, made once by each side's own code and
// copied into every perch (making each by sending would take minutes for
// 10000 perches). Ours keeps its log: spool.db with spool.db-wal, as sends
// leave it. The baseline's is a lone spool.db, as its close leaves it.
struct Templates {
  fs::path ours;
  fs::path base;

  Templates() {
    const fs::path home = fresh_dir("list-template");
    use_home(home);
    const fs::path kivery = kivery_of(home);
    for (int i = 0; i < kMessagesPerPerch; ++i) {
      if (!enqueue("t", "bench", fmt::format("message {}", i), kivery)) fail("template enqueue");
      fs::create_directories(kivery / "b");
      if (!straightforward_enqueue(kivery / "b" / "spool.db", "bench", fmt::format("message {}", i))) {
        fail("template straightforward enqueue");
      }
    }
    ours = kivery / "t";
    base = kivery / "b";
  }

  static const Templates& get() {
    static const Templates templates;
    return templates;
  }
};

void copy_spool(const fs::path& from_perch, const fs::path& to_perch) {
  for (const char* name : {"spool.db", "spool.db-wal"}) {
    if (fs::exists(from_perch / name)) fs::copy_file(from_perch / name, to_perch / name);
  }
}

// N perches: a descriptor each (states Live and Listener in turn, the
// process id of this program, so alive), `ready` in every other one.
struct ListWorkspace {
  fs::path home;
  std::vector<fs::path> base_perches;

  explicit ListWorkspace(int n) {
    const auto& templates = Templates::get();
    home = fresh_dir(fmt::format("list-{}", n));
    const fs::path base_home = fresh_dir(fmt::format("list-{}-base", n));
    const auto pid = static_cast<std::uint32_t>(::getpid());
    for (int i = 0; i < n; ++i) {
      const std::string id = fmt::format("perch-{:05}", i);
      const std::string info = descriptor_text(i % 2 == 0 ? "live" : "listener", pid);
      for (const fs::path& root : {kivery_of(home), kivery_of(base_home)}) {
        const fs::path perch = root / id;
        write_file(perch / "info.json", info);
        if (i % 2 == 0) write_file(perch / "ready", "");
        copy_spool(root == kivery_of(home) ? templates.ours : templates.base, perch);
      }
      base_perches.push_back(kivery_of(base_home) / id);
    }

    // A first pass of each side, unmeasured, also checks the fixture.
    use_home(home);
    const auto listed = list_result(false, false, false);
    std::uint64_t pending = 0;
    for (const auto* list : {&listed.online, &listed.offline}) {
      for (const auto& p : *list) pending += p.pending;
    }
    if (listed.online.size() + listed.offline.size() != static_cast<std::size_t>(n) ||
        pending != static_cast<std::uint64_t>(n) * kMessagesPerPerch) {
      fail(fmt::format("list of {} perches listed {} with {} pending", n,
                       listed.online.size() + listed.offline.size(), pending));
    }
    for (const auto& perch : base_perches) {
      if (straightforward_pending_count(perch / "spool.db") != kMessagesPerPerch) fail("baseline count");
    }
  }

  static ListWorkspace& get(int n) {
    static std::map<int, std::unique_ptr<ListWorkspace>> workspaces;
    auto& w = workspaces[n];
    if (!w) w = std::make_unique<ListWorkspace>(n);
    use_home(w->home);
    return *w;
  }
};

void list(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto& w = ListWorkspace::get(n);
  Samples samples(state);
  samples.run_pair([&] { benchmark::DoNotOptimize(list_result(false, false, false)); },
                   [&] {
                     for (const auto& perch : w.base_perches) {
                       benchmark::DoNotOptimize(read_descriptor(perch));
                       benchmark::DoNotOptimize(straightforward_pending_count(perch / "spool.db"));
                     }
                   });
  samples.report(n);
}

// The whole `kiv list` process over 1000 perches, against the figure the
// same command took before the tool was linked for a fast start and built
// with its own SQLite (measured on this machine class; a fixed reference, as
// the old build is not part of this one).
constexpr double kListProcessBeforeUs = 370000;

void list_process(benchmark::State& state) {
  ListWorkspace::get(1000);
  Samples samples(state);
  samples.run([] {
    if (run_program({kiv_tool(), "list"}) != 0) fail("kiv list failed");
  });
  samples.report();
  state.counters["base_p50_us"] = kListProcessBeforeUs;
  state.counters["ratio"] = state.counters["p50_us"] / kListProcessBeforeUs;
}

BENCHMARK(list_process)->Name("process/list_1000")->Iterations(8);
BENCHMARK(list)->Name("list")->Arg(10)->Arg(100)->MinTime(0.5);
BENCHMARK(list)->Name("list")->Arg(1000)->Iterations(4);
BENCHMARK(list)->Name("list")->Arg(10000)->Iterations(1);

}  // namespace
}  // namespace kiv::bench
