// kiv stop: one agent, or all of them.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "cli/command.hpp"
#include "cli/console.hpp"
#include "cli/no_perch.hpp"
#include "cli/output.hpp"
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

// Asks on the terminal before every agent is stopped; true to go on.
bool confirm_stop_all() {
  const std::size_t count = kiv::perch_ids().size();
  std::string question = "Stop every agent";
  if (count > 0) question += " (" + std::to_string(count) + (count == 1 ? " perch" : " perches") + ")";
  write_out(stderr, question + "? [y/N] ");
  std::fflush(stderr);
  const std::string answer = read_answer_line();
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
}

int run_stop(const StopArgs& args) {
  const bool id_given = args.id_option->count() > 0;
  if (id_given && args.all) {
    write_out(stderr, "kiv: give an ID or --all, not both\n" + std::string(kStopUsage) + "\n");
    return kExitUsage;
  }
  if (args.all && !args.yes && !args.json && stdin_is_terminal() && stderr_is_terminal() && !confirm_stop_all()) {
    write_out(stderr, "kiv: nothing was stopped\n");
    return kExitFailure;
  }
  // Looked at before the stop, which may remove the perch.
  const bool known = !id_given || kiv::perch_exists(args.id);
  auto result = kiv::stop_result(id_given ? std::optional<std::string>(args.id) : std::nullopt, args.all);
  if (!result) {
    write_out(stderr, "kiv: " + result.error() + "\n" + kStopUsage + "\n");
    return kExitUsage;
  }
  if (args.json) print_record(*result, true);
  if (!known) {
    write_out(stderr, "kiv: " + no_perch_text(args.id, "nothing was stopped") + "\n");
    return kExitFailure;
  }
  if (!args.json) print_record(*result, false);
  return kExitOk;
}

}  // namespace

Command add_stop_command(CLI::App& app) {
  auto args = std::make_shared<StopArgs>();
  auto* stop = app.add_subcommand("stop", "Stop one agent, or all of them");
  args->id_option = stop->add_option("ID", args->id, "The agent to stop")->type_name("ID");
  stop->add_flag("--all", args->all, "Stop every agent (asks first on a terminal)");
  stop->add_flag("-y,--yes", args->yes, "Do not ask before stopping every agent");
  stop->add_flag("--json", args->json, "Print the result as JSON (never asks)");
  stop->footer(help_footer("An ID without a perch is an error; its record is still printed with --json.", "",
                           std::string("0 stopped, 1 no perch for ID or --all not confirmed, ").append(kUsageExit)));
  return {stop, kStopUsage, [args] { return run_stop(*args); }};
}

}  // namespace kiv::cli
