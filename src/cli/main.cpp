// kiv: the command-line front of the library's commands.
//
// CLI11 turns the arguments into a call of one command (one file each,
// command_<name>.cpp); the record it returns is written to standard output,
// as its JSON text with --json or as a rendering for people otherwise.
// Standard output carries nothing else: errors and usage messages go to
// standard error, each beginning with "kiv: ".
//
// Exit status (also in --help): 0 success; 1 when the command did not do what
// was asked (see kExitFailure); 2 for a usage error.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <ios>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/console.hpp"
#include "cli/output.hpp"
#include "cli/process_memory.hpp"
#include "cli/remote.hpp"
#include "cli/suggest.hpp"

#ifndef KIV_VERSION
#define KIV_VERSION "unknown"
#endif

namespace {

using kiv::cli::Command;
using kiv::cli::write_out;

// The subcommands, in the order --help lists them. A command line that
// names one builds that one alone: the set-up of the others is work that
// every run of a hook would pay for nothing.
struct CommandEntry {
  const char* name;
  Command (*add)(CLI::App&);
};
constexpr CommandEntry kCommands[] = {
    {"send", kiv::cli::add_send_command},
    {"broadcast", kiv::cli::add_broadcast_command},
    {"list", kiv::cli::add_list_command},
    {"stop", kiv::cli::add_stop_command},
    {"prune", kiv::cli::add_prune_command},
    {"forget", kiv::cli::add_forget_command},
    {"doctor", kiv::cli::add_doctor_command},
    {"hook", kiv::cli::add_hook_command},
    {"mcp", kiv::cli::add_mcp_command},
    {"perch", kiv::cli::add_perch_command},
    {"inbox", kiv::cli::add_inbox_command},
    {"ring", kiv::cli::add_ring_command},
    {"whoami", kiv::cli::add_whoami_command},
    {"listen", kiv::cli::add_listen_command},
    {"init", kiv::cli::add_init_command},
    {"hub", kiv::cli::add_hub_command},
    {"web", kiv::cli::add_web_command},
};

constexpr const char* kFooter =
    "Environment:\n"
    "  KIV       this agent's id: the default sender of messages (--from). Agent sessions\n"
    "            have it set; outside one, pass --from or leave the sender empty.\n"
    "  LIVE      set in the environment of an agent session. 'kiv doctor' warns when KIV\n"
    "            or LIVE is missing, which is expected outside an agent session.\n"
    "  HOME      the workspace is HOME/.claude/vantle (USERPROFILE when HOME is unset).\n"
    "  NO_COLOR  no colour when set to a non-empty value; also none when TERM=dumb or\n"
    "            when the output is not a terminal.\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  the command did not do what was asked (no such agent, an empty message, a\n"
    "     message not stored, failing doctor checks, an unusable workspace)\n"
    "  2  the command line was wrong\n"
    "\n"
    "First use: 'kiv init' creates the workspace, 'kiv doctor' checks it.\n"
    "Options go after the command: kiv list --json. 'kiv COMMAND --help' tells more.";

// The usage lines of every command, then the general ones.
std::string overall_usage(const std::vector<Command>& commands) {
  std::string usage;
  for (const auto& c : commands) {
    usage += usage.empty() ? c.usage : "\n       " + c.usage.substr(std::string("usage: ").size());
  }
  return usage + "\n       kiv --help | kiv COMMAND --help | kiv --version";
}

int usage_error(const std::string& what, const std::string& usage, const std::string& help) {
  write_out(stderr, "kiv: " + what + "\n" + usage + "\nRun '" + help + "' for more information.\n");
  return kiv::cli::kExitUsage;
}

std::vector<std::string> command_names(const std::vector<Command>& commands) {
  std::vector<std::string> names;
  for (const auto& c : commands) names.push_back(c.app->get_name());
  return names;
}

// The long and short names ("--json", "-h") of `app`'s options.
std::vector<std::string> option_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const auto* option : app.get_options()) {
    for (const auto& l : option->get_lnames()) names.push_back("--" + l);
    for (const auto& s : option->get_snames()) names.push_back("-" + s);
  }
  return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The text of first_word_error.
std::optional<std::string> first_word_text(const std::vector<std::string>& arguments, const CLI::App& app,
                                           const std::vector<Command>& commands) {
  if (arguments.empty()) return "no command given";
  const std::string& first = arguments.front();
  const auto names = command_names(commands);
  if (contains(names, first)) return std::nullopt;

  if (first.size() > 1 && first.front() == '-' && first != "--") {
    const std::string name = first.substr(0, first.find('='));
    if (contains(option_names(app), name)) return std::nullopt;  // --help, --version
    // An option of a command, given before the command.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
      if (!contains(names, arguments[i])) continue;
      for (const auto& c : commands) {
        if (c.app->get_name() == arguments[i] && contains(option_names(*c.app), name)) {
          return "put " + name + " after the command: kiv " + arguments[i] + " " + name + " ...";
        }
      }
    }
    std::string what = "unknown option '" + first + "'";
    if (first == "-V" || first == "-v" || first == "-version") return what + " (did you mean '--version'?)";
    if (const auto guess = kiv::cli::nearest_name(name, option_names(app))) {
      return what + " (did you mean '" + *guess + "'?)";
    }
    return what;
  }

  std::string what = "unknown command '" + first + "'";
  if (first == "help") return what + " (did you mean 'kiv --help'?)";
  if (first == "version") return what + " (did you mean 'kiv --version'?)";
  if (const auto guess = kiv::cli::nearest_name(first, names)) return what + " (did you mean '" + *guess + "'?)";
  return what;
}

// What is wrong with a command line whose first word is not a command, in
// words for people; nullopt when CLI11 should judge it. An error that names
// what was meant ("did you mean ...", "put ... after the command") is told in
// that one line: the whole usage would only bury it.
struct Mistake {
  std::string text;
  bool names_the_fix = false;
};

std::optional<Mistake> first_word_error(const std::vector<std::string>& arguments, const CLI::App& app,
                                        const std::vector<Command>& commands) {
  auto error = first_word_text(arguments, app, commands);
  if (!error) return std::nullopt;
  const bool fix = error->find("(did you mean '") != std::string::npos || error->rfind("put ", 0) == 0;
  return Mistake{std::move(*error), fix};
}

// For a command whose own subcommand is mistyped ("kiv perch opne x"): the
// word in place of the subcommand and the nearest subcommand; empty when the
// command does not require a subcommand or the word is one of them.
std::string subcommand_hint(const std::vector<std::string>& arguments, const CLI::App& sub) {
  if (sub.get_require_subcommand_min() == 0) return {};
  const auto subs = sub.get_subcommands([](const CLI::App*) { return true; });
  std::vector<std::string> names;
  for (const auto* s : subs) names.push_back(s->get_name());
  for (const auto& arg : arguments) {
    if (arg == "--") break;
    if (!arg.empty() && arg.front() == '-') continue;
    if (contains(names, arg)) return {};
    std::string text = "unknown " + sub.get_name() + " command '" + arg + "'";
    if (const auto guess = kiv::cli::nearest_name(arg, names)) text += " (did you mean '" + *guess + "'?)";
    return text;
  }
  return {};
}

// For an option that `sub` does not know, the nearest one it does.
std::string option_hint(const std::vector<std::string>& arguments, const CLI::App& sub) {
  const auto names = option_names(sub);
  for (const auto& arg : arguments) {
    if (arg == "--") break;
    if (arg.size() < 2 || arg.front() != '-') continue;
    // A negative number is a value ("--limit -1"), judged by its option.
    if (arg[1] >= '0' && arg[1] <= '9') continue;
    const std::string name = arg.substr(0, arg.find('='));
    if (contains(names, name)) continue;
    if (const auto guess = kiv::cli::nearest_name(name, names)) return " (did you mean '" + *guess + "'?)";
  }
  return {};
}

constexpr const char* kVersionText = "kiv " KIV_VERSION;

int run(const std::vector<std::string>& arguments) {
  if (arguments.size() == 1 && arguments.front() == "--version") {
    write_out(stdout, std::string(kVersionText) + "\n");
    return kiv::cli::kExitOk;
  }

  // Sends to agents of other hosts (ring, the MCP tools) go through the hub
  // when this build has one and the workspace joined one.
  kiv::cli::install_remote_sender();

  CLI::App app{"Messages and supervision for the agents of this machine.", "kiv"};
  app.set_version_flag("--version", kVersionText, "Print the version and exit");
  app.require_subcommand(1, 1);
  app.footer(kFooter);

  std::vector<Command> commands;
  const auto named = std::find_if(std::begin(kCommands), std::end(kCommands), [&](const CommandEntry& c) {
    return !arguments.empty() && arguments.front() == c.name;
  });
  if (named != std::end(kCommands)) {
    commands.push_back(named->add(app));
  } else {
    for (const auto& c : kCommands) commands.push_back(c.add(app));
  }

  if (const auto error = first_word_error(arguments, app, commands)) {
    if (error->names_the_fix) {
      write_out(stderr, "kiv: " + error->text + "\n");
      return kiv::cli::kExitUsage;
    }
    return usage_error(error->text, overall_usage(commands), "kiv --help");
  }

  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::Success& e) {
    // --help and --version: their text goes to standard output, through the
    // standard streams, which exist only from here (lazy_standard_streams.hpp).
    // The streams' end (Init's destructor) flushes them and drops a failed
    // write, which main's own flush would then not see: flush here, and text
    // lost on a full or closed standard output fails as any other output.
    const std::ios_base::Init streams;
    const int status = app.exit(e);
    if (!std::cout.flush()) return kiv::cli::kExitFailure;
    return status;
  } catch (const CLI::ParseError& e) {
    const auto chosen = app.get_subcommands();
    if (chosen.empty()) return usage_error(e.what(), overall_usage(commands), "kiv --help");
    std::string usage;
    for (const auto& c : commands) {
      if (c.app == chosen.front()) usage = c.usage;
    }
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (const auto hint = subcommand_hint(rest, *chosen.front()); !hint.empty()) {
      return usage_error(hint, usage, "kiv " + chosen.front()->get_name() + " --help");
    }
    return usage_error(e.what() + option_hint(rest, *chosen.front()), usage,
                       "kiv " + chosen.front()->get_name() + " --help");
  }

  for (const auto& c : commands) {
    if (c.app->parsed()) return c.run();
  }
  return kiv::cli::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  kiv::cli::keep_freed_memory();
  kiv::cli::prepare_standard_streams();
  int status = kiv::cli::kExitFailure;
  try {
    status = run(kiv::cli::command_line_arguments(argc, argv));
  } catch (const std::exception& e) {
    // FatalError and anything unforeseen: one line, and nothing is lost
    // that was not already reported.
    write_out(stderr, "kiv: " + std::string(e.what()) + "\n");
    status = kiv::cli::kExitFailure;
  }
  if (std::fflush(stdout) != 0) status = kiv::cli::kExitFailure;
  return status;
}
