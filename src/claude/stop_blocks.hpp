// How many times a session's Stop hooks kept one Claude Code run going, and
// how many times that run allows.
//
// Print mode (`claude -p`) honours at most a fixed number of Stop-hook
// blocks per run (8 in Claude Code 2.1.351; the environment variable
// CLAUDE_CODE_STOP_HOOK_BLOCK_CAP raises it); a block beyond the cap is not
// shown to the model and the run ends. The worker (`kiv hook stop --wait`)
// counts its blocks in the perch (`.stop-blocks`), per run: a run is told by
// its session id and the session's process id (a resumed session is a new
// run). It records a block before it writes it, so that a count can only be
// too high, never too low: it never shows, and marks, messages in a block the
// run would drop. A file that cannot be read counts as at the cap
// (run_counts.hpp): the messages then stay pending, and the worker says so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "claude/run_counts.hpp"
#include "common/result.hpp"

namespace kiv::claude {

// The perch's file of block counts.
inline constexpr std::string_view kStopBlocksFile = ".stop-blocks";
// The cap when CLAUDE_CODE_STOP_HOOK_BLOCK_CAP does not set one.
inline constexpr int kDefaultStopBlockCap = 8;

// The cap that `value` (the text of CLAUDE_CODE_STOP_HOOK_BLOCK_CAP, nullopt
// when unset) gives: a whole number from 1 up; anything else gives the
// default.
int stop_block_cap(const std::optional<std::string>& value);

// The blocks recorded for `run` in perch `perch`; 0 when none are (or the
// file is missing); nullopt when the file cannot be read or is malformed.
std::optional<int> stop_blocks_used(const std::filesystem::path& perch, const StopRun& run);

// Records one more block for `run` (written atomically) and returns the new
// count; the error text when the file could not be written. Callers hold
// the perch's lock.
Result<int, std::string> record_stop_block(const std::filesystem::path& perch, const StopRun& run);

}  // namespace kiv::claude
