// send_result on its two paths, each against its bare baseline, the direct
// path against the spool path, and the registry lookup that every send makes
// against its floor.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <fmt/chrono.h>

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

// The registry's `started` for an entry written now: a listener's process
// counts as the agent only when it started no later than its entry.
std::string started_now() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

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
          .bind(4, std::string_view(started_now()));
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

// The direct path against the spool path, in the same run: a send to an
// agent that listens must stay far cheaper than one that is made durable.
void send_direct_against_spool(benchmark::State& state) {
  SendWorkspace::get();
  Samples samples(state);
  samples.run_pair(
      [] {
        auto r = send_result("direct", "bench", kBody);
        if (!r || r->status != SendStatus::Queued) fail("send to the listener failed");
      },
      send_offline);
  samples.report();
}

// The floor under a lookup: SQLite opening the same file immutable (no
// locks, no log, no shared memory), the same SELECT, and the close. kiv
// cannot open the registry that way, since listeners write it meanwhile.
bool immutable_lookup(const fs::path& registry, std::string_view id) {
  const std::string uri = "file:" + registry.string() + "?immutable=1";
  sqlite3* db = nullptr;
  bool found = false;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT address FROM agents WHERE id = ?1", -1, &stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      found = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_bytes(stmt, 0) > 0;
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db);
  return found;
}

void registry_lookup(benchmark::State& state) {
  const auto& w = SendWorkspace::get();
  const fs::path registry = w.kivery / ".registry";
  Samples samples(state);
  samples.run_pair(
      [&] {
        if (!registered_address("direct", w.kivery)) fail("lookup failed");
      },
      [&] {
        if (!immutable_lookup(registry, "direct")) fail("immutable lookup failed");
      });
  samples.report();
}

// The same lookup against a straightforward program's (information only).
void registry_lookup_straightforward(benchmark::State& state) {
  const auto& w = SendWorkspace::get();
  Samples samples(state);
  samples.run_pair(
      [&] {
        if (!registered_address("direct", w.kivery)) fail("lookup failed");
      },
      [&] {
        if (!straightforward_registered_address(w.base_registry, "direct")) fail("lookup failed");
      });
  samples.report();
}

BENCHMARK(send_spool)->Name("send/spool")->MinTime(1.0);
BENCHMARK(send_spool_with_lookup)->Name("send/spool_with_lookup")->MinTime(1.0);
BENCHMARK(send_direct)->Name("send/direct")->MinTime(0.5);
BENCHMARK(send_direct_against_spool)->Name("send/direct_vs_spool")->MinTime(0.5);
BENCHMARK(registry_lookup)->Name("registry_lookup")->MinTime(0.5);
BENCHMARK(registry_lookup_straightforward)->Name("registry_lookup/straightforward")->MinTime(0.5);

}  // namespace
}  // namespace kiv::bench
