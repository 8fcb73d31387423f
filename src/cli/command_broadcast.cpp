// kiv broadcast: one message to every perch, reported per agent.
#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/no_perch.hpp"
#include "cli/output.hpp"
#include "cli/render.hpp"
#include "kiv/broadcast.hpp"
#include "kiv/send.hpp"

namespace kiv::cli {
namespace {

// Sends one message to a set of agents and turns the separate results into output and a single
// exit status. The parser fills one shared BroadcastArgs, which run_broadcast reads once parsing
// is done; kiv::broadcast does the sending, and line_for gives each result its text and says
// whether it failed. One failure decides the exit status, yet the results after it are still
// reported.
struct BroadcastArgs {
  std::vector<std::string> words;
  std::string from;
  bool online = false;
  bool json = false;
  // Kept so that run_broadcast can tell an explicit --from, even an empty one, from none at all.
  CLI::Option* from_option = nullptr;
};

// One recipient's line for people: on standard output what was sent, on
// standard error (prefixed "kiv: ") what was not.
struct Line {
  // A failed text has neither prefix nor final newline, since run_broadcast adds both; a delivered
  // one is written as it stands and must bring its own newline.
  std::string text;
  bool failed = false;
};

Line line_for(const kiv::BroadcastSend& send) {
  // Has to come first: the lines below dereference send.sent, which holds a value only on success.
  if (!send.sent) return {send.target + ": " + send.sent.error(), true};
  const kiv::SendOutcome& outcome = send.sent->outcome;
  switch (outcome.status) {
    case kiv::SendStatus::Sent:
    case kiv::SendStatus::Queued:
      if (send.sent->route == kiv::SendRoute::SpoolTooLarge) {
        return {"stored in " + printable(outcome.target) + "'s spool (too large for direct delivery)\n", false};
      }
      return {render(outcome, style_for_stdout()), false};
    case kiv::SendStatus::NoPerch:
      return {no_perch_text(outcome.target, "nothing was sent"), true};
    case kiv::SendStatus::EmptyMessage:
      break;
  }
  return {"empty message: nothing was sent to " + printable(outcome.target), true};
}

int run_broadcast(BroadcastArgs& args) {
  if (args.from_option->count() == 0) args.from = default_sender();
  const std::string body = message_body(args.words, true);
  // Refused once, not once per agent.
  if (kiv::trim_white_space(body).empty()) {
    write_out(stderr, "kiv: empty message: nothing was sent\n");
    return kExitFailure;
  }
  // The body goes out untrimmed; trimming served only the test for emptiness.
  const auto sends = kiv::broadcast(args.from, body, args.online);
  bool failed = false;
  std::string records;
  for (const auto& send : sends) {
    const Line line = line_for(send);
    failed = failed || line.failed;
    if (args.json) {
      // The send records; a message neither handed over nor stored has none.
      if (send.sent) records += (records.empty() ? "" : ",") + kiv::to_json(send.sent->outcome);
      // A result such as NoPerch has a record and still counts as failed: with --json it prints
      // nothing here, and only its record and the exit status tell of it.
      if (!send.sent) write_out(stderr, "kiv: " + line.text + "\n");
    } else if (line.failed) {
      write_out(stderr, "kiv: " + line.text + "\n");
    } else {
      write_out(stdout, line.text);
    }
  }
  // Written even without recipients, as [], so that a reader gets valid JSON; two records a and b
  // give [a,b].
  if (args.json) write_out(stdout, "[" + records + "]\n");
  if (sends.empty() && !args.json) {
    write_out(stderr, args.online ? "no agent is online: nothing was sent\n" : "no perches: nothing was sent\n");
  }
  return failed ? kExitFailure : kExitOk;
}

}  // namespace

Command add_broadcast_command(CLI::App& app) {
  // The options write into these fields after this function has returned, so the callback's copy
  // of the pointer keeps them alive.
  auto args = std::make_shared<BroadcastArgs>();
  auto* broadcast = app.add_subcommand("broadcast", "Send one message to every agent");
  broadcast->footer(help_footer(
      "Sends to every perch but the sender's own, one after the other, as send does, and reports each: one "
      "line per agent, or with --json an array of the send records.",
      "the sender when --from is not given.",
      std::string("0 sent or queued to every agent (also when there is none), 1 an empty message or a message "
                  "not delivered to one of them, ")
          .append(kUsageExit)));
  broadcast->add_flag("--online", args->online, "Only to the agents that are online");
  args->from_option =
      broadcast->add_option("--from", args->from, "Sender id (default: $KIV, else empty)")->type_name("ID");
  broadcast->add_flag("--json", args->json, "Print the send records as one JSON array");
  broadcast
      ->add_option("MESSAGE", args->words,
                   "Message words, joined with single blanks; a single - reads the message from standard input")
      ->type_name("WORD")
      ->required();
  return {broadcast, "usage: kiv broadcast [--online] [--from ID] [--json] MESSAGE...",
          [args] { return run_broadcast(*args); }};
}

}  // namespace kiv::cli
