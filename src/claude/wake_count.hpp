// How many times in a row background hooks have woken an idle interactive
// session, and how many Claude Code lets through.
//
// Claude Code (2.1.351, measured) starts at most 8 turns in a row from
// background (asyncRewake) hooks; the 9th wake's output is held ("background
// hooks hit their wake limit · their output waits for your next message")
// and no turn starts, so no Stop hook runs and no waiter follows it. The
// count starts again when a person gives a prompt. No setting to raise it
// was found in the CLI.
//
// The waiter counts its wakes in the perch (`.wakes`, per run as in
// run_counts.hpp) and records a wake before it writes it; the
// UserPromptSubmit hook sets the run's count back to 0 on a prompt a person
// gave. At the cap (or when the count cannot be read) the waiter steps aside
// without showing or marking anything: the messages stay pending for the
// next prompt's hook, which shows them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "claude/run_counts.hpp"
#include "common/result.hpp"

namespace kiv::claude {

inline constexpr std::string_view kWakesFile = ".wakes";
inline constexpr int kWakeCap = 8;

// The wakes recorded for `run`; nullopt when the file cannot be read.
std::optional<int> wakes_used(const std::filesystem::path& perch, const StopRun& run);

// Records one more wake; callers hold the perch's lock.
Result<int, std::string> record_wake(const std::filesystem::path& perch, const StopRun& run);

// Sets the count of `run` back to 0; callers hold the perch's lock.
Result<int, std::string> reset_wakes(const std::filesystem::path& perch, const StopRun& run);

}  // namespace kiv::claude
