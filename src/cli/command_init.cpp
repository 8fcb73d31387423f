// kiv init: makes the workspace ready for its first use.
#include <nlohmann/json.hpp>

#include <memory>

#include "common/system.hpp"
#include "cli/command.hpp"
#include "cli/output.hpp"
#include "kiv/init.hpp"

namespace kiv::cli {
namespace {

// Registers the init subcommand and carries it out. Parsing fills one shared argument record,
// which the returned action reads when it is called; init_workspace does the work, and its result
// is reported either as a JSON record or as lines for people. A failure goes to standard error
// with the failure exit code, so standard output carries only a successful result.
struct InitArgs {
  bool json = false;
};

int run_init(const InitArgs& args) {
  const auto result = kiv::init_workspace();
  if (!result) {
    write_out(stderr, "kiv: " + printable(result.error()) + "\n");
    return kExitFailure;
  }
  const std::string workspace = path_text(result->workspace);
  if (args.json) {
    nlohmann::ordered_json created = nlohmann::ordered_json::array();
    for (const auto& dir : result->created) created.push_back(path_text(dir));
    const nlohmann::ordered_json record{{"workspace", workspace}, {"created", created}};
    // The replace handler is for directory names that are not valid UTF-8: the default handler
    // would make dump throw, this one puts replacement characters in. The indent of -1 keeps the
    // record on one line.
    write_out(stdout, record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
    return kExitOk;
  }
  std::string out;
  for (const auto& dir : result->created) out += "created " + printable(path_text(dir)) + "\n";
  out += "workspace ready at " + printable(workspace) + (result->created.empty() ? " (nothing to create)\n" : "\n");
  write_out(stdout, out);
  return kExitOk;
}

}  // namespace

Command add_init_command(CLI::App& app) {
  // Shared, because CLI11 writes into these fields while parsing, after this function has
  // returned; the copy of the pointer in the action keeps them alive until then.
  auto args = std::make_shared<InitArgs>();
  auto* init = app.add_subcommand("init", "Create the workspace and the directories it needs");
  init->footer(help_footer(
      "Creates what is missing (owner-only), leaves what exists; running it again changes nothing.", "",
      std::string("0 the workspace is ready, 1 it could not be made, ").append(kUsageExit)));
  init->add_flag("--json", args->json, "Print the workspace and the directories created as JSON");
  return {init, "usage: kiv init [--json]", [args] { return run_init(*args); }};
}

}  // namespace kiv::cli
