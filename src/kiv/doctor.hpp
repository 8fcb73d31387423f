// The doctor command: six health checks, optionally repairing what is dead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcomes.hpp"

namespace kiv {

// Sub-directories the workspace root should hold, in the order the layout
// check reports them missing ("ondrels/tracked" is joined as one piece).
inline constexpr std::string_view kVantleLayoutDirs[] = {"kivery", "ondrels/tracked", "quarns", "status",
                                                         "logs_latest"};

enum class CheckStatus { Pass, Warn, Fail };

// "pass", "warn", "fail".
std::string_view status_text(CheckStatus status) noexcept;

struct CheckResult {
  std::string name;
  std::string detail;
  CheckStatus status;
};

// Each check reads the workspace afresh and returns its results in its own
// order; per-item results follow the directory listing (never sorted). None
// throws except for the workspace's fatal conditions (FatalError).

// "vantle layout": exactly one result. Fail naming the missing ones of
// kivery, ondrels/tracked, quarns, status, logs_latest (a file counts as
// present). Creates only the workspace root.
std::vector<CheckResult> check_vantle_layout();
// "env vars": exactly one result; Warn when $KIV or $LIVE is unset.
std::vector<CheckResult> check_env_vars();
// "stale perches": a Warn "perch:<id>" per perch with `ready` whose recorded
// pid and parent pid are both not alive (with `fix` its `ready` is removed),
// else one Pass summary.
std::vector<CheckResult> check_stale_perches(bool fix);
// "registry": exactly one result. Never creates the registry; reads it with a
// plain connection; with `fix` and a stale entry, prunes dead processes.
std::vector<CheckResult> check_registry(bool fix);
// "pid files": a Warn "pid:<file>" per wrapper pid file of a dead process
// (with `fix` the file is removed), else one Pass summary; nothing when the
// status directory cannot be listed.
std::vector<CheckResult> check_pid_files(bool fix);
// "spool capacity": a Warn "spool:<id>" per perch over 100 messages or 512000
// characters, else one Pass summary; nothing when kivery cannot be listed.
// Opening a spool creates spool.db in a perch that has none.
std::vector<CheckResult> check_spool_capacity();

// Runs the six checks in order and counts their results.
DoctorOutcome doctor_result(bool fix);

namespace detail {
// The process id in a wrapper pid file's text: surrounding Unicode white
// space removed, then an optional '+' and decimal digits only, at most
// 4294967295. nullopt for anything else (empty, a sign '-', other characters).
std::optional<std::uint32_t> parse_pid_text(std::string_view text);
}  // namespace detail

}  // namespace kiv
