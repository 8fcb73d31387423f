// send_result on its two paths, each against its bare baseline, and the
// registry lookup that every send makes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <memory>

#include "common/registry.hpp"
#include "common/sqlite.hpp"
#include "kiv/send.hpp"
#include "samples.hpp"
#include "straightforward.hpp"
#include "workspace.hpp"

namespace kiv::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBody =
    "Build finished; 3 tests failed in test_list (ordering of upper-case names). Can you take a look?";

// One workspace: "offline" (a perch without `ready` and without a registry
// entry: the spool path), "offline-base" (the baseline's spool), "direct" (a
// perch registered at a listening child process: the direct path).
struct SendWorkspace {
  fs::path home = fresh_dir("send");
  fs::path kivery = kivery_of(home);
  fs::path base_registry = home / "baseline" / ".registry";
  Listener listener;

  SendWorkspace() {
    for (const char* id : {"offline", "offline-base", "direct"}) fs::create_directories(kivery / id);
    {
      auto db = open_registry(kivery);
      if (!db) fail(db.error().text());
      auto insert =
          db->prepare("INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)", "register");
      if (!insert) fail(insert.error().text());
      insert->bind(1, std::string_view("direct"))
          .bind(2, std::string_view(listener.address()))
          .bind(3, static_cast<std::int64_t>(::getpid()))
          .bind(4, std::string_view("2026-01-01T00:00:00Z"));
      if (!insert->run()) fail("register the listener");
    }
    // The baselines look up a registry of their own with the same entries.
    // On one shared file each side would pay for the other's habits at
    // every lookup: a straightforward close deletes the log and its index,
    // which kiv's next lookup then makes again, while kiv keeps its log.
    {
      auto stock = Database::open(kivery / ".registry", 5000);
      if (!stock || !stock->exec("PRAGMA wal_checkpoint(TRUNCATE)", "checkpoint the registry")) fail("checkpoint");
    }
    fs::create_directories(base_registry.parent_path());
    fs::copy_file(kivery / ".registry", base_registry);
  }

  static SendWorkspace& get() {
    static SendWorkspace workspace;
    use_home(workspace.home);
    return workspace;
  }
};

// One send_result to the perch that is not online: the spool path.
void send_offline() {
  auto r = send_result("offline", "bench", kBody);
  if (!r || r->status != SendStatus::Queued) fail("send to the offline perch failed");
}

// Spool path: the whole send_result against the straightforward insert.
void send_spool(benchmark::State& state) {
  const auto& w = SendWorkspace::get();
  const fs::path spool = w.kivery / "offline-base" / "spool.db";
  Samples samples(state);
  samples.run_pair(
      send_offline,
      [&] {
        if (!straightforward_enqueue(spool, "bench", kBody)) fail("straightforward insert failed");
      });
  samples.report();
}

// The same with the registry lookup that every send makes before it falls
// back to the spool, also done the straightforward way.
void send_spool_with_lookup(benchmark::State& state) {
  const auto& w = SendWorkspace::get();
  const fs::path spool = w.kivery / "offline-base" / "spool.db";
  const fs::path& registry = w.base_registry;
  Samples samples(state);
  samples.run_pair(
      send_offline,
      [&] {
        if (straightforward_registered_address(registry, "offline-base") ||
            !straightforward_enqueue(spool, "bench", kBody)) {
          fail("straightforward send failed");
        }
      });
  samples.report();
}

// Direct path: the whole send_result against a bare connect, write, close.
void send_direct(benchmark::State& state) {
  const auto& w = SendWorkspace::get();
  Samples samples(state);
  samples.run_pair(
      [&] {
        auto r = send_result("direct", "bench", kBody);
        if (!r || r->status != SendStatus::Queued) fail("send to the listener failed");
      },
      [&] {
        if (!bare_deliver(w.listener.port(), "bench", kBody)) fail("bare delivery failed");
      });
  samples.report();
  // Every message went over the wire: the fallback never ran.
  if (fs::exists(w.kivery / "direct" / "spool.db")) fail("a direct send fell back to the spool");
}

void registry_lookup(benchmark::State& state) {
  const auto& w = SendWorkspace::get();
  const fs::path& registry = w.base_registry;
  Samples samples(state);
  samples.run_pair(
      [&] {
        if (!registered_address("direct", w.kivery)) fail("lookup failed");
      },
      [&] {
        if (!straightforward_registered_address(registry, "direct")) fail("lookup failed");
      });
  samples.report();
}

BENCHMARK(send_spool)->Name("send/spool")->MinTime(1.0);
BENCHMARK(send_spool_with_lookup)->Name("send/spool_with_lookup")->MinTime(1.0);
BENCHMARK(send_direct)->Name("send/direct")->MinTime(0.5);
BENCHMARK(registry_lookup)->Name("registry_lookup")->MinTime(0.5);

}  // namespace
}  // namespace kiv::bench
