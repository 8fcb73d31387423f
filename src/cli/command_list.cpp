// kiv list: the perches, online ones first.
#include <memory>

#include "cli/command.hpp"
#include "cli/output.hpp"
#include "cli/remote.hpp"
#include "kiv/list.hpp"

namespace kiv::cli {
namespace {

struct ListArgs {
  bool online = false;
  bool live = false;
  bool include_ondrel = false;
  bool json = false;
};

}  // namespace

Command add_list_command(CLI::App& app) {
  auto args = std::make_shared<ListArgs>();
  auto* list = app.add_subcommand("list", "List the perches, online ones first");
  list->footer(help_footer("", "", std::string("0 listed, 1 the workspace cannot be used, ").append(kUsageExit)));
  list->add_flag("--online", args->online, "Only perches that are online");
  list->add_flag("--live", args->live, "Only perches whose state is live");
  list->add_flag("--include-ondrel", args->include_ondrel, "Also perches whose state is ondrel");
  list->add_flag("--json", args->json, "Print the result as JSON");
  return {list, "usage: kiv list [--online] [--live] [--include-ondrel] [--json]", [args] {
            print_record(kiv::list_result(args->online, args->live, args->include_ondrel), args->json);
            // Agents of other hosts (through the hub) in the human form only:
            // the JSON record stays as it is ('kiv hub agents --json').
            if (!args->json) {
              if (const auto remote = remote_agents_text(args->online); !remote.empty()) write_out(stdout, remote);
            }
            return kExitOk;
          }};
}

}  // namespace kiv::cli
