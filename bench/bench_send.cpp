// send_result on its two paths, each against its bare baseline, and the
// registry lookup that every send makes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <memory>

#include "common/registry.hpp"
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
  Listener listener;

  SendWorkspace() {
    for (const char* id : {"offline", "offline-base", "direct"}) fs::create_directories(kivery / id);
    auto db = open_registry(kivery);
    if (!db) fail(db.error().text());
    auto insert = db->prepare("INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)", "register");
    if (!insert) fail(insert.error().text());
    insert->bind(1, std::string_view("direct"))
        .bind(2, std::string_view(listener.address()))
        .bind(3, static_cast<std::int64_t>(::getpid()))
        .bind(4, std::string_view("2026-01-01T00:00:00Z"));
    if (!insert->run()) fail("register the listener");
  }

  static SendWorkspace& get() {
    static SendWorkspace workspace;
    use_home(workspace.home);
    return workspace;
  }
};

void send_spool(benchmark::State& state) {
  SendWorkspace::get();
  Samples samples(state);
  samples.run([&] {
    auto r = send_result("offline", "bench", kBody);
    if (!r || r->status != SendStatus::Queued) state.SkipWithError("send to the offline perch failed");
  });
  samples.report();
}

void send_spool_baseline(benchmark::State& state) {
  const auto& w = SendWorkspace::get();
  const fs::path spool = w.kivery / "offline-base" / "spool.db";
  Samples samples(state);
  samples.run([&] {
    if (!straightforward_enqueue(spool, "bench", kBody)) state.SkipWithError("straightforward insert failed");
  });
  samples.report();
}

void send_direct(benchmark::State& state) {
  const auto& w = SendWorkspace::get();
  Samples samples(state);
  samples.run([&] {
    auto r = send_result("direct", "bench", kBody);
    if (!r || r->status != SendStatus::Queued) state.SkipWithError("send to the listener failed");
  });
  samples.report();
  // Every message went over the wire: the fallback never ran.
  if (fs::exists(w.kivery / "direct" / "spool.db")) state.SkipWithError("a direct send fell back to the spool");
}

void send_direct_baseline(benchmark::State& state) {
  const auto& w = SendWorkspace::get();
  Samples samples(state);
  samples.run([&] {
    if (!bare_deliver(w.listener.port(), "bench", kBody)) state.SkipWithError("bare delivery failed");
  });
  samples.report();
}

void registry_lookup(benchmark::State& state) {
  const auto& w = SendWorkspace::get();
  Samples samples(state);
  samples.run([&] {
    if (!registered_address("direct", w.kivery)) state.SkipWithError("lookup failed");
  });
  samples.report();
}

void registry_lookup_baseline(benchmark::State& state) {
  const auto& w = SendWorkspace::get();
  const fs::path registry = w.kivery / ".registry";
  Samples samples(state);
  samples.run([&] {
    if (!straightforward_registered_address(registry, "direct")) state.SkipWithError("lookup failed");
  });
  samples.report();
}

BENCHMARK(send_spool)->Name("send/spool")->MinTime(0.5);
BENCHMARK(send_spool_baseline)->Name("send/spool/baseline")->MinTime(0.5);
BENCHMARK(send_direct)->Name("send/direct")->MinTime(0.3);
BENCHMARK(send_direct_baseline)->Name("send/direct/baseline")->MinTime(0.3);
BENCHMARK(registry_lookup)->Name("registry_lookup")->MinTime(0.3);
BENCHMARK(registry_lookup_baseline)->Name("registry_lookup/baseline")->MinTime(0.3);

}  // namespace
}  // namespace kiv::bench
