// kiv doctor: the workspace's health checks.
#include <memory>

#include "cli/command.hpp"
#include "cli/output.hpp"
#include "cli/remote.hpp"
#include "kiv/doctor.hpp"

namespace kiv::cli {
namespace {

struct DoctorArgs {
  bool fix = false;
  bool json = false;
};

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
            print_record(outcome, args->json);
            if (!args->json) write_out(stdout, render_remedies(outcome, args->fix));
            return outcome.fail_count > 0 ? kExitFailure : kExitOk;
          }};
}

}  // namespace kiv::cli
