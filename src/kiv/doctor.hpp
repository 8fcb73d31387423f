// The doctor command: six health checks, optionally repairing what is dead.
#pragma once

#include <string>
#include <vector>

#include "common/outcomes.hpp"

namespace kiv {

enum class CheckStatus { Pass, Warn, Fail };

// "pass", "warn", "fail".
std::string_view status_text(CheckStatus status) noexcept;

struct CheckResult {
  std::string name;
  std::string detail;
  CheckStatus status;
};

std::vector<CheckResult> check_vantle_layout();
std::vector<CheckResult> check_env_vars();
std::vector<CheckResult> check_stale_perches(bool fix);
std::vector<CheckResult> check_registry(bool fix);
std::vector<CheckResult> check_pid_files(bool fix);
std::vector<CheckResult> check_spool_capacity();

// Runs the six checks in order and counts their results.
DoctorOutcome doctor_result(bool fix);

}  // namespace kiv
