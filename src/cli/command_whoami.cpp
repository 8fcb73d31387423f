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
  } else if (const auto perch = kiv::perch_info(result->kiv_id)) {
    // The same row as kiv list shows for it.
    const kiv::ListOutcome one = perch->online ? kiv::ListOutcome{{*perch}, {}} : kiv::ListOutcome{{}, {*perch}};
    write_out(stdout, render(one, {kiv::perch_reach(result->kiv_id)}, style_for_stdout()));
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
  auto* whoami = app.add_subcommand("whoami", "Show the agent named by $KIV: its row of kiv list");
  whoami->footer(help_footer("The row's columns are those of kiv list (kiv list --help). With --json, is_live is true\n"
                             "when the perch's state is live and its recorded process runs.",
                             "the agent shown.",
                             std::string("0 shown, 1 $KIV is unset, not a usable id or names no perch, ")
                                 .append(kUsageExit)));
  whoami->add_flag("--json", args->json, "Print the result as JSON");
  return {whoami, "usage: kiv whoami [--json]", [args] { return run_whoami(*args); }};
}

}  // namespace kiv::cli
