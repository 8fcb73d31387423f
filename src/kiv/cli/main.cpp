// kiv: the command-line front of the library's commands.
//
// CLI11 turns the arguments into a call of one command (one file each,
// command_<name>.cpp); the record it returns is written to standard output,
// as its JSON text with --json or as a rendering for people otherwise.
// Standard output carries nothing else: errors and usage messages go to
// standard error.
//
// Exit status: 0 success; 1 when the command did not do what was asked (send
// with no perch or an empty message, a message that could not be stored, a
// doctor run with failing checks, a fatal workspace condition); 2 for a usage
// error (stop without an ID or --all included).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/fatal_error.hpp"
#include "kiv/cli/command.hpp"
#include "kiv/cli/console.hpp"
#include "kiv/cli/output.hpp"

#ifndef KIV_VERSION
#define KIV_VERSION "unknown"
#endif

namespace {

using kiv::cli::Command;
using kiv::cli::write_out;

// The subcommands, in the order --help lists them.
constexpr Command (*kCommands[])(CLI::App&) = {
    kiv::cli::add_send_command,
    kiv::cli::add_list_command,
    kiv::cli::add_stop_command,
    kiv::cli::add_doctor_command,
    kiv::cli::add_hook_command,
    kiv::cli::add_mcp_command,
    kiv::cli::add_perch_command,
    kiv::cli::add_inbox_command,
    kiv::cli::add_whoami_command,
    kiv::cli::add_listen_command,
};

int run(const std::vector<std::string>& arguments) {
  CLI::App app{"Messages and supervision for the agents of this machine.", "kiv"};
  app.set_version_flag("--version", std::string("kiv ") + KIV_VERSION, "Print the version and exit");
  app.require_subcommand(1, 1);

  std::vector<Command> commands;
  for (auto add : kCommands) commands.push_back(add(app));

  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::Success& e) {
    // --help and --version: their text goes to standard output.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    const auto chosen = app.get_subcommands();
    std::string usage;
    std::string help = "kiv --help";
    if (!chosen.empty()) {
      for (const auto& c : commands) {
        if (c.app == chosen.front()) usage = c.usage;
      }
      help = "kiv " + chosen.front()->get_name() + " --help";
    } else {
      for (const auto& c : commands) {
        usage += usage.empty() ? c.usage : "\n       " + c.usage.substr(std::string("usage: ").size());
      }
      usage += "\n       kiv --help | kiv COMMAND --help | kiv --version";
    }
    write_out(stderr, "kiv: " + std::string(e.what()) + "\n" + usage + "\nRun '" + help + "' for more information.\n");
    return kiv::cli::kExitUsage;
  }

  for (const auto& c : commands) {
    if (c.app->parsed()) return c.run();
  }
  return kiv::cli::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  kiv::cli::prepare_standard_streams();
  int status = kiv::cli::kExitFailure;
  try {
    status = run(kiv::cli::command_line_arguments(argc, argv));
  } catch (const kiv::FatalError& e) {
    write_out(stderr, std::string(e.what()) + "\n");
    status = kiv::cli::kExitFailure;
  } catch (const std::exception& e) {
    write_out(stderr, "kiv: " + std::string(e.what()) + "\n");
    status = kiv::cli::kExitFailure;
  }
  if (std::fflush(stdout) != 0) status = kiv::cli::kExitFailure;
  return status;
}
