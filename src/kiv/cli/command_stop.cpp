// kiv stop: one agent, or all of them.
#include <memory>
#include <optional>
#include <string>

#include "kiv/cli/command.hpp"
#include "kiv/cli/output.hpp"
#include "kiv/stop.hpp"

namespace kiv::cli {
namespace {

struct StopArgs {
  std::string id;
  bool all = false;
  bool json = false;
  CLI::Option* id_option = nullptr;
};

int run_stop(const StopArgs& args) {
  const bool id_given = args.id_option->count() > 0;
  auto result = kiv::stop_result(id_given ? std::optional<std::string>(args.id) : std::nullopt, args.all);
  if (!result) {
    write_out(stderr, result.error() + "\n");
    return kExitUsage;
  }
  print_record(*result, args.json);
  return kExitOk;
}

}  // namespace

Command add_stop_command(CLI::App& app) {
  auto args = std::make_shared<StopArgs>();
  auto* stop = app.add_subcommand("stop", "Stop one agent, or all of them");
  args->id_option = stop->add_option("ID", args->id, "The agent to stop")->type_name("ID");
  stop->add_flag("--all", args->all, "Stop every agent");
  stop->add_flag("--json", args->json, "Print the result as JSON");
  return {stop, "usage: kiv stop [ID] [--all] [--json]", [args] { return run_stop(*args); }};
}

}  // namespace kiv::cli
