// kiv forget: remove one agent's perch.
#include <memory>
#include <string>

#include "cli/command.hpp"
#include "cli/no_perch.hpp"
#include "cli/output.hpp"
#include "cli/render.hpp"
#include "kiv/prune.hpp"

namespace kiv::cli {
namespace {

// Removes one agent's perch, by default only when the agent is not running and no message waits.
// run_forget reads the perch's fate, refuses on what it finds unless --force is given, and then
// calls remove_perch, which can still report that it kept the perch. The closing text uses the
// fate read at the start, not the one that comes with the removal.
struct ForgetArgs {
  std::string id;
  bool force = false;
};

int run_forget(const ForgetArgs& args) {
  const auto fate = kiv::perch_fate(args.id);
  if (!fate) {
    write_out(stderr, "kiv forget: " + no_perch_text(args.id, "nothing was removed") + "\n");
    return kExitFailure;
  }
  // For messages only; the lookups and the removal take the id as it was typed.
  const std::string id = printable(args.id);
  if (!args.force) {
    if (fate->running) {
      write_out(stderr, "kiv forget: " + id + " is running (kiv list shows it); nothing was removed (kiv stop " + id +
                            " ends it; --force removes the perch under it)\n");
      return kExitFailure;
    }
    // A count that could not be read also compares unequal to 0 and so refuses: 0 goes on, 1 gives
    // "1 message waits", no count gives "its messages cannot be counted".
    if (fate->pending != 0) {
      const std::string them = fate->pending == 1 ? "it" : "them";
      write_out(stderr, "kiv forget: " + id + ": " +
                            (fate->pending ? std::to_string(*fate->pending) + (*fate->pending == 1 ? " message waits" : " messages wait")
                                           : std::string("its messages cannot be counted")) +
                            "; nothing was removed (kiv inbox " + id + " reads " + them + "; --force removes " +
                            them + ")\n");
      return kExitFailure;
    }
  }
  const auto removal = kiv::remove_perch(args.id, !args.force, args.force);
  // The agent may have started, or a message come in, after perch_fate looked; removal.fate tells
  // which, where the older fate cannot.
  if (removal.result == kiv::Removal::Kept) {
    write_out(stderr, "kiv forget: " + id +
                          (removal.fate.running ? " runs again" : ": a message arrived meanwhile") +
                          "; nothing was removed\n");
    return kExitFailure;
  }
  if (removal.result == kiv::Removal::Failed) {
    write_out(stderr, "kiv forget: could not remove the perch of " + id + ": " + removal.detail + "\n");
    return kExitFailure;
  }
  std::string text = "forgot " + id + ": removed its perch";
  // Without --force a count above 0 has already returned, so this and the running note appear only
  // for forced removals. A count that could not be read is left out.
  if (fate->pending && *fate->pending > 0) {
    text += " and " + std::to_string(*fate->pending) + (*fate->pending == 1 ? " unread message" : " unread messages");
  }
  if (fate->running) text += " (its agent still runs)";
  write_out(stdout, text + "\n");
  return kExitOk;
}

}  // namespace

Command add_forget_command(CLI::App& app) {
  // Shared with the callback, which runs after this function's own variables are gone.
  auto args = std::make_shared<ForgetArgs>();
  auto* forget = app.add_subcommand("forget", "Remove one agent's perch, its registry entry and session lines");
  forget->footer(help_footer("Refuses an agent that runs or one whose messages wait, unless --force. Nothing is "
                             "signalled;\na perch that is a link is removed as the link.",
                             "", std::string("0 removed, 1 no such perch, refused or not removed, ").append(kUsageExit)));
  forget->add_option("ID", args->id, "The agent to forget")->type_name("ID")->required();
  forget->add_flag("--force", args->force, "Also an agent that runs, or one with messages waiting");
  return {forget, "usage: kiv forget [--force] ID", [args] { return run_forget(*args); }};
}

}  // namespace kiv::cli
