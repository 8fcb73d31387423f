// kiv perch open / close: the perch of the agent that runs the tool.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/parent_process.hpp"
#include "agent/perch.hpp"
#include "common/kivery.hpp"
#include "common/types.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "cli/agent_id.hpp"
#include "cli/command.hpp"
#include "cli/no_perch.hpp"
#include "cli/output.hpp"
#include "cli/render.hpp"
#include "kiv/list.hpp"

namespace kiv::cli {
namespace {

// Opens or closes an agent's perch, as two subcommands that share one argument record. The
// returned action asks whether open was parsed and otherwise runs close. Both paths first settle
// the agent id and end with the usage code when there is none. Opening then settles the process
// the perch belongs to, looks for another holder and writes the perch; closing deals with the
// agent's listener before it closes the perch itself.
struct PerchArgs {
  CLI::App* open = nullptr;
  CLI::App* close = nullptr;
  std::string id;
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string state = "live";
  std::string session;
  bool json = false;
  bool force = false;
  CLI::Option* open_id_option = nullptr;
  CLI::Option* close_id_option = nullptr;
  CLI::Option* pid_option = nullptr;
  CLI::Option* parent_pid_option = nullptr;
};

int run_open(const PerchArgs& args) {
  const auto id = resolve_agent_id(args.open_id_option, args.id, "perch open");
  if (!id) return kExitUsage;

  kiv::agent::PerchOptions options;
  if (args.pid_option->count() > 0) {
    options.pid = args.pid;
  } else {
    // Without --pid the perch is opened for the parent of kiv and not for kiv itself: this command
    // ends at once, so a perch in its own name would belong to an ended process from the start.
    const auto parent = kiv::agent::parent_process_id();
    if (!parent) {
      write_out(stderr, "kiv perch open: cannot tell the parent process of kiv; give --pid\n");
      return kExitFailure;
    }
    options.pid = *parent;
  }
  // Set only when the option was given, so that the 0 in PerchArgs is not taken for a process id.
  // The session below is passed on as it is, an empty string when --session is missing.
  if (args.parent_pid_option->count() > 0) options.parent_pid = args.parent_pid;
  options.state = args.state;
  options.session_id = args.session;

  // Another agent's process that still runs holds the perch: opening it
  // would take its messages and its place in the list.
  if (const auto holder = kiv::agent::other_holder(*id, options.pid); holder && !args.force) {
    // The name is an extra and may be missing: the text is then "pid 4711", otherwise for example
    // "pid 4711 (bash)".
    std::string who = "pid " + std::to_string(*holder);
    if (const auto name = kiv::process_name(*holder)) who += " (" + printable(*name) + ")";
    write_out(stderr, "kiv perch open: " + printable(*id) + " is held by " + who +
                          ", which still runs; nothing was changed (--force takes it over)\n");
    return kExitFailure;
  }
  auto opened = kiv::agent::open_perch(*id, options);
  if (!opened) {
    write_out(stderr, "kiv perch open: " + opened.error() + "\n");
    return kExitFailure;
  }
  if (args.json) {
    // The descriptor as written.
    const auto text = kiv::read_file(kiv::join(kiv::join(kiv::kivery_dir(), *id), kiv::kInfoFile));
    // The perch is already open here, so a descriptor that cannot be read back prints as {} and
    // the exit code still says success.
    write_out(stdout, text.value_or("{}") + "\n");
  } else {
    write_out(stdout, "perch " + printable(*id) + " open (pid " + std::to_string(options.pid) + ", " +
                          options.state + ")\n");
  }
  return kExitOk;
}

// The steps depend on their order: the perch must exist, its recorded pid is read and handed to
// stop_listener, which gets up to three seconds, and only then is the perch closed.
int run_close(const PerchArgs& args) {
  const auto id = resolve_agent_id(args.close_id_option, args.id, "perch close");
  if (!id) return kExitUsage;
  if (!kiv::perch_exists(*id)) {
    write_out(stderr, "kiv perch close: " + no_perch_text(*id, "nothing was closed") + "\n");
    return kExitFailure;
  }
  // The agent's own listener (its registry entry, checked against the
  // process that made it) would go on taking messages for a closed perch:
  // it is asked to end first, and takes its entry with it.
  const auto listener =
      kiv::agent::stop_listener(*id, kiv::recorded_pid(kiv::join(kiv::kivery_dir(), *id)), std::chrono::seconds(3));
  // Runs whatever became of the listener: one that still runs after the wait does not keep the
  // perch open, it is only reported further down.
  auto closed = kiv::agent::close_perch(*id);
  if (!closed) {
    write_out(stderr, "kiv perch close: " + closed.error() + "\n");
    return kExitFailure;
  }
  std::string text = "perch " + printable(*id) + " closed";
  // There are three cases: no listener adds nothing, one that ended is named in the line on
  // standard output, and one that still runs gets its own line on standard error. The exit code is
  // success in all three, since the perch is closed.
  if (listener && listener->ended) text += "; its listener (pid " + std::to_string(listener->pid) + ") stopped";
  write_out(stdout, text + "\n");
  if (listener && !listener->ended) {
    write_out(stderr, "kiv perch close: " + printable(*id) + "'s listener (pid " + std::to_string(listener->pid) +
                          ") was asked to end and still runs\n");
  }
  return kExitOk;
}

}  // namespace

Command add_perch_command(CLI::App& app) {
  auto args = std::make_shared<PerchArgs>();
  auto* perch = app.add_subcommand("perch", "Open or close this agent's perch");
  // At least one and at most one subcommand: a bare "kiv perch" never reaches the action, which
  // may therefore take "not open" to mean close.
  perch->require_subcommand(1, 1);
  perch->footer(help_footer("", "the agent when ID is not given.",
                            std::string("0 done, 1 the perch could not be opened (held by another running process, "
                                        "an id too long) or closed (no such perch), ")
                                .append(kUsageExit)));

  args->open = perch->add_subcommand("open", "Write the perch's descriptor and ready marker: the agent is online");
  // The ID options of open and close write the same field, which works because only one subcommand
  // can run. Their option pointers stay apart so that resolve_agent_id gets the one belonging to
  // the subcommand in use.
  args->open_id_option =
      args->open->add_option("ID", args->id, "The agent id (default: $KIV)")->type_name("ID");
  args->pid_option = args->open->add_option("--pid", args->pid, "The agent's process (default: the parent of kiv)")
                         ->type_name("PID");
  args->parent_pid_option =
      args->open->add_option("--parent-pid", args->parent_pid, "The agent's parent process")->type_name("PID");
  // Other values are refused while parsing, so run_open passes the state on without a check of its
  // own. States that kiv list knows but other tools write, such as ondrel, cannot be set here.
  args->open->add_option("--state", args->state, "The perch's state (default: live)")
      ->type_name("live|listener")
      ->check(CLI::IsMember({"live", "listener"}));
  args->open->add_option("--session", args->session, "The session id to record")->type_name("TEXT");
  args->open->add_flag("--json", args->json, "Print the descriptor written");
  args->open->add_flag("--force", args->force, "Take over a perch that another running process holds");

  args->close = perch->add_subcommand(
      "close", "Remove the ready marker and this agent's registry entry; a running kiv listen for it is stopped");
  args->close_id_option =
      args->close->add_option("ID", args->id, "The agent id (default: $KIV)")->type_name("ID");

  return {perch,
          "usage: kiv perch open [ID] [--pid PID] [--parent-pid PID] [--state live|listener] [--session TEXT] "
          "[--force] [--json]\n       kiv perch close [ID]",
          [args] { return args->open->parsed() ? run_open(*args) : run_close(*args); }};
}

}  // namespace kiv::cli
