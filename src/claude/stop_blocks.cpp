/*
 * Turns the cap's text into a number and keeps the block count through the shared per-run
 * counters.
 */
#include "claude/stop_blocks.hpp"

#include <charconv>

namespace kiv::claude {

int stop_block_cap(const std::optional<std::string>& value) {
  if (!value || value->empty()) return kDefaultStopBlockCap;
  int cap = 0;
  const char* begin = value->data();
  const char* end = begin + value->size();
  const auto [at, ec] = std::from_chars(begin, end, cap);
  // The whole text must be consumed: "12" gives 12, while "12x", "+12", "0" and a number too large
  // for int give the default.
  if (ec != std::errc() || at != end || cap < 1) return kDefaultStopBlockCap;
  return cap;
}

std::optional<int> stop_blocks_used(const std::filesystem::path& perch, const StopRun& run) {
  return run_count(perch, kStopBlocksFile, run);
}

Result<int, std::string> record_stop_block(const std::filesystem::path& perch, const StopRun& run) {
  return add_run_count(perch, kStopBlocksFile, run, 1);
}

}  // namespace kiv::claude
