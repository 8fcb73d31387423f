// The benchmark program. Runs every benchmark in a temporary directory of its
// own: HOME and USERPROFILE point there from the start, so nothing can reach
// the user's real workspace, and the directory is removed at the end.
// KIV_BENCH_DIR chooses where the temporary directory is made (default:
// TMPDIR, else /tmp); the file system under it is the one measured.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "system_sqlite.hpp"
#include "workspace.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const char* parent = std::getenv("KIV_BENCH_DIR");
  if (parent == nullptr || *parent == '\0') parent = std::getenv("TMPDIR");
  if (parent == nullptr || *parent == '\0') parent = "/tmp";
  std::string pattern = (fs::path(parent) / "kiv-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("kiv_bench: mkdtemp");
    return 2;
  }
  const fs::path root = pattern;
  kiv::bench::set_temp_root(root);
  kiv::bench::use_home(kiv::bench::fresh_dir("home"));

  // The baselines must use the system's SQLite, kiv its own: say which
  // libraries answered, and refuse to compare a library with itself unless
  // kiv itself was built on the system's.
  const std::string ours = std::string(sqlite3_libversion()) + " " + sqlite3_sourceid();
  const std::string base = kiv::bench::system_sqlite_version();
  std::fprintf(stderr, "kiv's SQLite: %s\nbaselines' SQLite (system): %s\n", ours.c_str(), base.c_str());
#ifndef KIV_BENCH_SYSTEM_SQLITE
  if (ours == base) {
    std::fprintf(stderr, "kiv_bench: the baselines reached kiv's own SQLite, not the system's\n");
    return 2;
  }
#endif

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
