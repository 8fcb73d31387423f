// Per-run counters kept in a perch file: how many times something happened
// in one Claude Code run (a run is told by its session id and the session's
// process id; a resumed session is a new run). The Stop-block count of
// stop_blocks.hpp and the wake count of wake_count.hpp are kept this way.
//
// Reads fail closed: a file that exists but cannot be read, is too large or
// is malformed gives no count at all (nullopt), and callers then take the
// count as at its cap: a count may be too high, never too low.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kiv::claude {

struct StopRun {
  std::string session_id;  // from the hook's input; may be empty
  std::uint32_t pid = 0;   // the session's process; 0 when unknown
};

// How many runs a file remembers (the latest ones).
inline constexpr std::size_t kRememberedRuns = 16;

// The count for `run` in `file` of `perch`: 0 when the file is missing or
// has no entry for it; nullopt when the file cannot be read or is malformed.
std::optional<int> run_count(const std::filesystem::path& perch, std::string_view file, const StopRun& run);

// Adds `delta` to the count of `run` (set_to: sets it instead) and writes the
// file atomically; returns the new count, or the error text. A file that
// cannot be read is started afresh. Callers hold the perch's lock.
Result<int, std::string> add_run_count(const std::filesystem::path& perch, std::string_view file, const StopRun& run,
                                       int delta);
Result<int, std::string> set_run_count(const std::filesystem::path& perch, std::string_view file, const StopRun& run,
                                       int value);

}  // namespace kiv::claude
