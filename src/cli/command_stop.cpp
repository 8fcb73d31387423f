// kiv stop: one agent, or all of them.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/console.hpp"
#include "cli/no_perch.hpp"
#include "cli/remote.hpp"
#include "cli/output.hpp"
#include "cli/render.hpp"
#include "kiv/list.hpp"
#include "kiv/stop.hpp"

namespace kiv::cli {
namespace {

constexpr const char* kStopUsage = "usage: kiv stop [--yes] [--json] (ID | --all)";

struct StopArgs {
  std::string id;
  bool all = false;
  bool yes = false;
  bool json = false;
  CLI::Option* id_option = nullptr;
};

// Shows on the terminal what a stop of every agent would signal, and asks;
// true to go on.
bool confirm_stop_all(const std::vector<kiv::RunningAgent>& running, std::size_t count) {
  std::string text;
  if (running.empty()) {
    text = "No agent's process is running.\n";
  } else {
    text = "These processes, and those they started, will be asked to end, then ended by force:\n";
    for (const auto& agent : running) {
      text += "  " + printable(agent.id) + "  pid " + std::to_string(agent.pid);
      if (!agent.program.empty()) text += "  (" + printable(agent.program) + ")";
      text += "\n";
    }
  }
  text += "Stop every agent and clear " + std::to_string(count) + (count == 1 ? " perch" : " perches") + "? [y/N] ";
  write_out(stderr, text);
  std::fflush(stderr);
  const std::string answer = read_answer_line();
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
}

// Which of the stopped perches had no running process: said afterwards.
std::string not_running_text(const kiv::StopOutcome& outcome, const std::vector<kiv::RunningAgent>& running) {
  std::string text;
  for (const auto& id : outcome.stopped) {
    const bool was_running =
        std::any_of(running.begin(), running.end(), [&](const kiv::RunningAgent& agent) { return agent.id == id; });
    if (!was_running) text += printable(id) + " was not running\n";
  }
  return text;
}

// What the stop did to the processes each agent had started, and what it
// could not end: said afterwards.
std::string tree_text(const std::vector<kiv::AgentStop>& report) {
  std::string text;
  for (const auto& agent : report) {
    const auto& tree = agent.tree;
    if (!tree.signalled) continue;
    const std::string id = printable(agent.id);
    if (!tree.others.empty()) {
      text += id + ": pid " + std::to_string(tree.pid) + " was stopped with " +
              (tree.others.size() == 1 ? std::string("the process") : std::to_string(tree.others.size()) +
                                                                          " processes") +
              " it started (";
      for (std::size_t i = 0; i < tree.others.size(); ++i) {
        text += (i == 0 ? "pid " : ", ") + std::to_string(tree.others[i]);
      }
      text += ")\n";
    }
    for (const auto pid : tree.left) {
      text += id + ": pid " + std::to_string(pid);
      if (const auto name = kiv::process_name(pid)) text += " (" + printable(*name) + ")";
      text += " still runs after the forced end\n";
    }
  }
  return text;
}

// The agents whose recorded process runs as another user's, which this user
// may not signal: not stopped, their perches kept. Said as an error.
std::string refused_text(const std::vector<kiv::AgentStop>& report) {
  std::string text;
  for (const auto& agent : report) {
    if (!agent.tree.refused) continue;
    text += "kiv: could not stop " + printable(agent.id) + ": pid " + std::to_string(agent.tree.pid);
    if (const auto name = kiv::process_name(agent.tree.pid)) text += " (" + printable(*name) + ")";
    text += " belongs to another user and may not be signalled; it still runs and its perch is kept\n";
  }
  return text;
}

int run_stop(const StopArgs& args) {
  const bool id_given = args.id_option->count() > 0;
  if (id_given && args.all) {
    write_out(stderr, "kiv: give an ID or --all, not both\n" + std::string(kStopUsage) + "\n");
    return kExitUsage;
  }
  std::vector<kiv::RunningAgent> running;
  if (args.all) running = kiv::running_agents();
  std::optional<kiv::StopAllScope> scope;
  if (args.all && !args.yes && !args.json) {
    // Without a person at a terminal to confirm, a stop of everything (the
    // shell that runs this included, when it is an agent's) needs --yes.
    if (!stdin_is_terminal() || !stderr_is_terminal()) {
      write_out(stderr, "kiv: stop --all asks first, and no one is at a terminal to answer: add --yes (or --json) "
                        "to stop every agent; nothing was stopped\n" +
                            std::string(kStopUsage) + "\n");
      return kExitUsage;
    }
    // What is shown is what is stopped: an agent that starts while the
    // question is open is left alone.
    scope = kiv::StopAllScope{kiv::perch_ids(), running};
    if (!confirm_stop_all(running, scope->perches.size())) {
      write_out(stderr, "kiv: nothing was stopped\n");
      return kExitFailure;
    }
  }
  // Looked at before the stop, which may remove the perch.
  const bool known = !id_given || kiv::perch_exists(args.id);
  // Signals stay on this host: an agent of another one is not stopped.
  if (!known) {
    if (const auto host = remote_host(args.id)) {
      write_out(stderr, "kiv: " + printable(args.id) + " runs on host " + printable(*host) +
                            "; stop signals only this host's agents (run kiv stop there); nothing was stopped\n");
      return kExitFailure;
    }
  }
  std::vector<kiv::AgentStop> report;
  auto result =
      kiv::stop_result(id_given ? std::optional<std::string>(args.id) : std::nullopt, args.all, &report,
                       scope ? &*scope : nullptr);
  if (!result) {
    write_out(stderr, "kiv: " + result.error() + "\n" + kStopUsage + "\n");
    return kExitUsage;
  }
  if (args.json) print_record(*result, true);
  if (!known) {
    write_out(stderr, "kiv: " + no_perch_text(args.id, "nothing was stopped") + "\n");
    return kExitFailure;
  }
  if (!args.json) {
    print_record(*result, false);
    if (args.all) write_out(stderr, not_running_text(*result, running));
    write_out(stderr, tree_text(report));
  } else {
    // Scripts read the record; what was left running is still said.
    std::string left;
    for (auto& agent : report) {
      agent.tree.others.clear();
      left += tree_text({agent});
    }
    write_out(stderr, left);
  }
  if (const auto refused = refused_text(report); !refused.empty()) {
    write_out(stderr, refused);
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

Command add_stop_command(CLI::App& app) {
  auto args = std::make_shared<StopArgs>();
  auto* stop = app.add_subcommand("stop", "Stop one agent, or all of them");
  args->id_option = stop->add_option("ID", args->id, "The agent to stop")->type_name("ID");
  stop->add_flag("--all", args->all,
                 "Stop every agent: shows the processes it will signal and asks first; without a terminal it needs "
                 "--yes or --json");
  stop->add_flag("-y,--yes", args->yes, "Do not ask before stopping every agent");
  stop->add_flag("--json", args->json, "Print the result as JSON (never asks)");
  stop->footer(help_footer("An ID without a perch is an error; its record is still printed with --json.\n"
                           "Only a process that is still the one its perch recorded is signalled, together with\n"
                           "the processes it started (its process group, when it leads one, and its descendants;\n"
                           "on Linux). What still runs after the forced end is named.",
                           "",
                           "0 stopped, 1 no perch for ID, --all not confirmed, or an agent's process that may not be signalled "
                           "(another user's; it runs on and its perch is kept), 2 the command line was wrong "
                           "(--all too, without a terminal and without --yes or --json)."));
  return {stop, kStopUsage, [args] { return run_stop(*args); }};
}

}  // namespace kiv::cli
