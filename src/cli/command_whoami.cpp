// kiv whoami: the agent named by $KIV, and whether it is live.
#include <memory>
#include <string>

#include "agent/whoami.hpp"
#include "cli/command.hpp"
#include "cli/no_perch.hpp"
#include "cli/output.hpp"
#include "cli/render.hpp"
#include "kiv/list.hpp"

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
  // $KIV naming no perch is a typo or a perch never opened: the record is
  // still printed with --json, and the exit status says so.
  const bool known = kiv::perch_exists(result->kiv_id);
  if (args.json) {
    write_out(stdout, kiv::to_json(*result) + "\n");
  } else if (known) {
    write_out(stdout, printable(result->kiv_id) + (result->is_live ? " (live)\n" : " (not live)\n"));
  }
  if (!known) {
    write_out(stderr, "kiv whoami: " + no_perch_text(result->kiv_id, "check $KIV") + "\n");
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

Command add_whoami_command(CLI::App& app) {
  auto args = std::make_shared<WhoamiArgs>();
  auto* whoami = app.add_subcommand("whoami", "Show the agent named by $KIV and whether it is live");
  whoami->footer(help_footer("", "the agent shown.",
                             std::string("0 shown, 1 $KIV is unset, not a usable id or names no perch, ")
                                 .append(kUsageExit)));
  whoami->add_flag("--json", args->json, "Print the result as JSON");
  return {whoami, "usage: kiv whoami [--json]", [args] { return run_whoami(*args); }};
}

}  // namespace kiv::cli
