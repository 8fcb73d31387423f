// kiv doctor: the workspace's health checks.
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "cli/output.hpp"
#include "cli/remote.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "kiv/doctor.hpp"

namespace kiv::cli {
namespace {

struct DoctorArgs {
  bool fix = false;
  bool json = false;
};

// The checks as a person reads them: the same findings, with what to do
// about them in kiv's own words (the record keeps its text for --json).
kiv::DoctorOutcome doctor_for_people(kiv::DoctorOutcome outcome) {
  for (auto& check : outcome.checks) {
    if (check.name == "env vars" && check.status != "pass") {
      const auto open = check.detail.find(" (");
      if (open != std::string::npos) check.detail.resize(open);
      continue;
    }
    constexpr std::string_view kSpool = "spool:";
    constexpr std::string_view kDraining = " -- consider draining";
    if (!check.name.starts_with(kSpool) || !check.detail.ends_with(kDraining)) continue;
    // The record counts every row; what a person can act on is what waits
    // to be read (reading it also clears the rows read before).
    const std::string id = check.name.substr(kSpool.size());
    const auto pending = kiv::pending_count(id, kiv::kivery_dir());
    check.detail.resize(check.detail.size() - kDraining.size());
    if (pending && *pending > 0) {
      check.detail += fmt::format(", {} waiting to be read -- read them: kiv inbox {}", *pending, id);
    } else if (pending) {
      check.detail += fmt::format(", none waiting: the read ones are cleared as kiv inbox {} reads new ones", id);
    }
  }
  return outcome;
}

}  // namespace

Command add_doctor_command(CLI::App& app) {
  auto args = std::make_shared<DoctorArgs>();
  auto* doctor = app.add_subcommand("doctor", "Check the workspace's health");
  doctor->footer(help_footer("", "", std::string("0 no check failed, 1 a check failed, ").append(kUsageExit)));
  doctor->add_flag("--fix", args->fix, "Remove what the checks find dead");
  doctor->add_flag("--json", args->json, "Print the result as JSON");
  return {doctor, "usage: kiv doctor [--fix] [--json]", [args] {
            auto outcome = kiv::doctor_result(args->fix);
            // A workspace that joined a hub gets its checks after the others
            // (none without a hub: the record stays as it is).
            for (auto& check : hub_doctor_checks()) {
              if (check.status == "pass") ++outcome.pass_count;
              if (check.status == "warn") ++outcome.warn_count;
              if (check.status == "fail") ++outcome.fail_count;
              outcome.checks.push_back(std::move(check));
            }
            if (args->json) {
              print_record(outcome, true);
            } else {
              write_out(stdout, render(doctor_for_people(outcome), style_for_stdout()));
              write_out(stdout, render_remedies(outcome, args->fix));
            }
            return outcome.fail_count > 0 ? kExitFailure : kExitOk;
          }};
}

}  // namespace kiv::cli
