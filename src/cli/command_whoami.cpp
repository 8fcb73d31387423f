// kiv whoami: the agent named by $KIV, and whether it is live.
#include <memory>
#include <string>

#include "agent/whoami.hpp"
#include "cli/command.hpp"
#include "cli/output.hpp"
#include "cli/render.hpp"

namespace kiv::cli {
namespace {

struct WhoamiArgs {
  bool json = false;
};

int run_whoami(const WhoamiArgs& args) {
  auto result = kiv::agent::whoami_result();
  if (!result) {
    write_out(stderr, "kiv whoami: " + result.error() + "\n");
    return kExitFailure;
  }
  if (args.json) {
    write_out(stdout, kiv::to_json(*result) + "\n");
  } else {
    write_out(stdout, printable(result->kiv_id) + (result->is_live ? " (live)\n" : " (not live)\n"));
  }
  return kExitOk;
}

}  // namespace

Command add_whoami_command(CLI::App& app) {
  auto args = std::make_shared<WhoamiArgs>();
  auto* whoami = app.add_subcommand("whoami", "Show the agent named by $KIV and whether it is live");
  whoami->footer(help_footer("", "the agent shown.",
                             std::string("0 shown, 1 $KIV is unset or not a usable id, ").append(kUsageExit)));
  whoami->add_flag("--json", args->json, "Print the result as JSON");
  return {whoami, "usage: kiv whoami [--json]", [args] { return run_whoami(*args); }};
}

}  // namespace kiv::cli
