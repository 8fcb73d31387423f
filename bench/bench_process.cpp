// Whole processes, as a user or a hook runs them, each against what the user
// would run otherwise in the same run: `kiv --version` against /bin/true (the
// cost of starting any program), `kiv send` to an offline agent against the
// sqlite3 program inserting the same row. And the floor under every spool
// send: one device flush of a 4 KiB write in the same directory.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "common/spool.hpp"
#include "kiv/send.hpp"
#include "process.hpp"
#include "samples.hpp"
#include "straightforward.hpp"
#include "workspace.hpp"

namespace kiv::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBody = "Build finished; 3 tests failed in test_list. Can you take a look?";

struct ProcessWorkspace {
  fs::path home = fresh_dir("process");
  fs::path kivery = kivery_of(home);
  fs::path base_spool = kivery / "offline-base" / "spool.db";

  ProcessWorkspace() {
    fs::create_directories(kivery / "offline");
    fs::create_directories(kivery / "flush");
    fs::create_directories(base_spool.parent_path());
    // The sqlite3 program's spool exists as a straightforward program made it.
    if (!straightforward_enqueue(base_spool, "bench", kBody)) fail("baseline spool");
  }

  static ProcessWorkspace& get() {
    static ProcessWorkspace workspace;
    use_home(workspace.home);
    return workspace;
  }
};

void version(benchmark::State& state) {
  Samples samples(state);
  samples.run_pair([] { if (run_program({kiv_tool(), "--version"}) != 0) fail("kiv --version failed"); },
                   [] { if (run_program({"/bin/true"}) != 0) fail("/bin/true failed"); });
  samples.report();
}

void send_process(benchmark::State& state) {
  const auto& w = ProcessWorkspace::get();
  const std::string insert = fmt::format(
      "PRAGMA busy_timeout=5000; INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
      "VALUES ('bench', '{}', strftime('%s','now'), 0);",
      kBody);
  Samples samples(state);
  samples.run_pair(
      [] {
        if (run_program({kiv_tool(), "send", "offline", std::string(kBody)}, {"KIV=bench"}) != 0) {
          fail("kiv send failed");
        }
      },
      [&] {
        if (run_program({"sqlite3", w.base_spool.string(), insert}) != 0) fail("sqlite3 insert failed");
      });
  samples.report();
}

// The spool-path send in the process against one 4 KiB write and fdatasync
// of a file in a perch directory: what any durable store pays at least.
void flush_floor(benchmark::State& state) {
  const auto& w = ProcessWorkspace::get();
  const std::string page(4096, 'x');
  const std::string file = (w.kivery / "flush" / "page").string();
  Samples samples(state);
  samples.run_pair(
      [] {
        auto r = send_result("offline", "bench", kBody);
        if (!r || r->status != SendStatus::Queued) fail("send to the offline perch failed");
      },
      [&] {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::pwrite(fd, page.data(), page.size(), 0) != static_cast<ssize_t>(page.size()) ||
            ::fdatasync(fd) != 0) {
          fail("flush");
        }
        ::close(fd);
      });
  samples.report();
}

BENCHMARK(version)->Name("process/version")->MinTime(1.0);
BENCHMARK(send_process)->Name("process/send")->MinTime(1.0);
BENCHMARK(flush_floor)->Name("send/flush_floor")->MinTime(0.5);

}  // namespace
}  // namespace kiv::bench
