// The doctor's run: the six checks in their fixed order, counted into one
// outcome.
#include "kiv/doctor.hpp"

#include <utility>

namespace kiv {

std::string_view status_text(CheckStatus status) noexcept {
  switch (status) {
    case CheckStatus::Pass:
      return "pass";
    case CheckStatus::Warn:
      return "warn";
    case CheckStatus::Fail:
      return "fail";
  }
  return "fail";
}

DoctorOutcome doctor_result(bool fix) {
  // The layout check comes first: it must see the workspace before the later
  // checks create kivery and status through the path operations.
  std::vector<CheckResult> results;
  auto append = [&results](std::vector<CheckResult> more) {
    for (auto& r : more) results.push_back(std::move(r));
  };
  append(check_vantle_layout());
  append(check_env_vars());
  append(check_stale_perches(fix));
  append(check_registry(fix));
  append(check_pid_files(fix));
  append(check_spool_capacity());

  DoctorOutcome outcome{{}, 0, 0, 0};
  outcome.checks.reserve(results.size());
  for (auto& r : results) {
    switch (r.status) {
      case CheckStatus::Pass:
        ++outcome.pass_count;
        break;
      case CheckStatus::Warn:
        ++outcome.warn_count;
        break;
      case CheckStatus::Fail:
        ++outcome.fail_count;
        break;
    }
    outcome.checks.push_back(DoctorCheck{std::move(r.name), std::string(status_text(r.status)), std::move(r.detail)});
  }
  return outcome;
}

}  // namespace kiv
