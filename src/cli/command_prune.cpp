// kiv prune: remove the perches of agents that have gone.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/console.hpp"
#include "cli/output.hpp"
#include "cli/render.hpp"
#include "kiv/prune.hpp"

namespace kiv::cli {
namespace {

// Removes the perches of ended agents in three stages. First the fates are sorted: running agents
// are passed over, removable perches are collected, and the others add a line saying why they
// stay. Then the list is shown, and a dry run or a missing confirmation ends the command there.
// Last, the perches are removed one by one, each judged afresh, so the list shown is the most that
// can go and not a promise. Results go to standard output, the question and the kept perches to
// standard error.
constexpr const char* kPruneUsage = "usage: kiv prune [--dry-run] [--yes] [--force]";

struct PruneArgs {
  bool dry_run = false;
  bool yes = false;
  bool force = false;
};

// Only 1 takes the singular, so 0 takes the plural: with "perch" and "perches", 1 gives "1 perch"
// and 3 gives "3 perches".
std::string plural(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

int run_prune(const PruneArgs& args) {
  std::vector<kiv::PerchFate> doomed;
  std::string kept;
  for (auto& fate : kiv::perch_fates()) {
    if (fate.running) continue;  // an agent that runs is not pruned, not even with --force
    if (fate.removable(args.force)) {
      doomed.push_back(std::move(fate));
    } else if (fate.pending) {
      // pending is optional: a value is the number of waiting messages, no value means they could
      // not be counted. An unknown number keeps the perch as well, with its own wording below, and
      // is not read as zero.
      const char* them = *fate.pending == 1 ? "it" : "them";
      kept += "kept " + printable(fate.id) + ": " + plural(*fate.pending, "message waits", "messages wait") +
              " (kiv inbox " + printable(fate.id) + " reads " + them + "; --force removes " + them + ")\n";
    } else {
      kept += "kept " + printable(fate.id) + ": its messages cannot be counted (--force removes it)\n";
    }
  }
  if (doomed.empty()) {
    write_out(stdout, "nothing to prune\n");
    write_out(stderr, kept);
    return kExitOk;
  }
  std::string list;
  for (const auto& fate : doomed) {
    list += "  " + printable(fate.id);
    // The optional is tested before it is read because --force can bring a perch with an unknown
    // count this far; it is then listed by its id alone.
    if (fate.pending && *fate.pending > 0) list += " (" + plural(*fate.pending, "message", "messages") + " dropped)";
    list += "\n";
  }
  if (args.dry_run) {
    write_out(stdout, "would remove " + plural(static_cast<std::int64_t>(doomed.size()), "perch", "perches") +
                          " of agents that have ended:\n" + list);
    write_out(stderr, kept);
    return kExitOk;
  }
  if (!args.yes) {
    // Standard output is not asked about: the question goes to standard error and the answer comes
    // from standard input, so "kiv prune > file" can still ask.
    if (!stdin_is_terminal() || !stderr_is_terminal()) {
      write_out(stderr, "kiv: prune asks first, and no one is at a terminal to answer: add --yes to remove the "
                        "perches of ended agents (--dry-run shows them); nothing was removed\n" +
                            std::string(kPruneUsage) + "\n");
      return kExitUsage;
    }
    write_out(stderr, "These perches belong to agents that have ended:\n" + list + "Remove them? [y/N] ");
    std::fflush(stderr);
    const std::string answer = read_answer_line();
    // Everything but these five spellings means no, so just pressing Enter keeps all perches, as
    // the capital N in the prompt says.
    if (answer != "y" && answer != "Y" && answer != "yes" && answer != "Yes" && answer != "YES") {
      write_out(stderr, "kiv: nothing was removed\n");
      return kExitFailure;
    }
  }
  int status = kExitOk;
  std::string out;
  for (const auto& fate : doomed) {
    // Looked at again as it goes: an agent that came back, or a message that
    // arrived since the list above, keeps its perch.
    const auto removal = kiv::remove_perch(fate.id, true, args.force);
    // A perch kept at this point is no failure and leaves the status alone. A failed removal is
    // reported at once and the loop goes on, so one stubborn perch does not hold back the rest,
    // yet the exit code still tells of it.
    switch (removal.result) {
      case kiv::Removal::Removed: out += "removed " + printable(fate.id) + "\n"; break;
      case kiv::Removal::Kept:
        kept += "kept " + printable(fate.id) +
                (removal.fate.running ? ": its agent runs again\n" : ": a message arrived meanwhile\n");
        break;
      case kiv::Removal::Failed:
        write_out(stderr, "kiv: could not remove the perch of " + printable(fate.id) + ": " + removal.detail + "\n");
        status = kExitFailure;
        break;
    }
  }
  write_out(stdout, out);
  write_out(stderr, kept);
  return status;
}

}  // namespace

Command add_prune_command(CLI::App& app) {
  auto args = std::make_shared<PruneArgs>();
  auto* prune = app.add_subcommand("prune", "Remove the perches of agents that have ended");
  prune->footer(help_footer(
      "A perch is pruned when it is not online, its recorded process does not run and no listener\n"
      "of it runs, and no message waits in it (--force removes those too). Nothing is signalled;\n"
      "a perch that is a link is removed as the link. Lists what it removes and asks first.",
      "", "0 pruned (or nothing to prune), 1 not confirmed or a perch not removed, 2 the command line was wrong "
          "(also without a terminal and without --yes)."));
  prune->add_flag("--dry-run", args->dry_run, "Show what would be removed, remove nothing");
  prune->add_flag("-y,--yes", args->yes, "Do not ask");
  prune->add_flag("--force", args->force, "Also remove ended agents' perches whose messages were never read");
  return {prune, kPruneUsage, [args] { return run_prune(*args); }};
}

}  // namespace kiv::cli
