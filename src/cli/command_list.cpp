// kiv list: the perches, online ones first.
#include <memory>
#include <vector>

#include "cli/command.hpp"
#include "cli/output.hpp"
#include "cli/remote.hpp"
#include "cli/render.hpp"
#include "kiv/list.hpp"

namespace kiv::cli {
namespace {

// Registers the list subcommand; its work is done in the action that add_list_command returns. The
// filter flags go to list_result, which settles what is listed. The JSON form prints that outcome
// and stops, while the form for people also looks up the reach of each listed perch, renders the
// two together and adds the agents of other hosts.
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
  list->footer(help_footer(
      "Columns: STATE is the state the agent wrote in its perch: live (an agent session, such as\n"
      "Claude Code, or kiv perch open), listener (a perch opened with --state listener), ondrel (a\n"
      "state that tools outside kiv write; listed only with --include-ondrel), unknown (a ready\n"
      "marker without a readable descriptor). Perches in the states tolm, ruvel and working are\n"
      "never listed. PROCESS: the process the perch records runs (running) or has ended (ended),\n"
      "or none is recorded (-). ONLINE: what send sees: the perch is\n"
      "open (its ready marker) and its process, or that process's parent, runs; a message to it\n"
      "is sent, to an offline one queued. LISTENER: a running kiv listen takes its messages at\n"
      "once over TCP. PENDING: messages waiting to be read (kiv inbox ID).\n"
      "--live keeps the perches whose STATE is live, whether or not their process runs;\n"
      "kiv prune removes the perches of ended agents.",
      "", std::string("0 listed, 1 the workspace cannot be used, ").append(kUsageExit)));
  list->add_flag("--online", args->online, "Only perches that are online");
  list->add_flag("--live", args->live, "Only perches whose state is live");
  list->add_flag("--include-ondrel", args->include_ondrel, "Also perches whose state is ondrel");
  list->add_flag("--json", args->json, "Print the result as JSON");
  return {list, "usage: kiv list [--online] [--live] [--include-ondrel] [--json]", [args] {
            const auto outcome = kiv::list_result(args->online, args->live, args->include_ondrel);
            // Leaves before the reach lookups and the remote agents, so neither has any effect on
            // the JSON record.
            if (args->json) {
              write_out(stdout, kiv::to_json(outcome) + "\n");
              return kExitOk;
            }
            // Filled in the order online, then offline: with two online perches and one offline,
            // index 2 is the offline one. render gets this vector separately from the outcome, so
            // change the order only together with render.
            std::vector<kiv::PerchReach> reach;
            // The braced list holds addresses, so looping over both groups copies neither of them.
            for (const auto* perches : {&outcome.online, &outcome.offline}) {
              for (const auto& perch : *perches) reach.push_back(kiv::perch_reach(perch.id));
            }
            write_out(stdout, render(outcome, reach, style_for_stdout()));
            // Agents of other hosts (through the hub) in the human form only:
            // the JSON record stays as it is ('kiv hub agents --json').
            if (const auto remote = remote_agents_text(args->online); !remote.empty()) write_out(stdout, remote);
            return kExitOk;
          }};
}

}  // namespace kiv::cli
