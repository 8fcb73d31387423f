/*
 * Binds the shared per-run counters to the wakes file.
 */
#include "claude/wake_count.hpp"

namespace kiv::claude {

std::optional<int> wakes_used(const std::filesystem::path& perch, const StopRun& run) {
  return run_count(perch, kWakesFile, run);
}

Result<int, std::string> record_wake(const std::filesystem::path& perch, const StopRun& run) {
  return add_run_count(perch, kWakesFile, run, 1);
}

// Setting rather than subtracting gives 0 whatever was stored, even when the old file was
// malformed.
Result<int, std::string> reset_wakes(const std::filesystem::path& perch, const StopRun& run) {
  return set_run_count(perch, kWakesFile, run, 0);
}

}  // namespace kiv::claude
