// kiv ring: send a message and wait for the answer.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/ring.hpp"
#include "common/kivery.hpp"
#include "cli/broken_pipe.hpp"
#include "cli/command.hpp"
#include "cli/console.hpp"
#include "cli/no_perch.hpp"
#include "cli/output.hpp"
#include "cli/render.hpp"
#include "cli/value_checks.hpp"

namespace kiv::cli {
namespace {

// Sends a message to another agent and waits for its reply. Since the reply comes to the ringer's
// inbox, run_ring first makes sure that the ringer has a plain id and is not the target;
// ring_result then sends and waits. Its outcome is written to standard output as JSON or as text
// for people, while refusals and time-outs are worded on standard error. mark_reply is called
// last, after the output has been flushed, because a reply must not count as delivered before it
// has been shown.
struct RingArgs {
  std::string target;
  std::vector<std::string> words;
  std::string from;
  unsigned timeout = static_cast<unsigned>(kiv::agent::kDefaultRingTimeout.count());
  bool json = false;
  CLI::Option* from_option = nullptr;
};

// The reply as lines for people: the target's id, then the text, its
// further lines indented by two blanks.
std::string for_people(const RingOutcome& outcome) {
  const std::string target = printable(outcome.target);
  switch (outcome.status) {
    case RingStatus::SentAndReplied: {
      std::string out = target + " replied:";
      // A named copy is needed: body below is only a view, and a view of the temporary that
      // value_or returns would dangle.
      const std::string reply = outcome.reply.value_or("");
      std::string_view body = reply;
      bool first = true;
      // Runs once more than the reply has newlines, so an empty reply still ends the line. From
      // bob, "a\nb" becomes "bob replied: a" and then "  b". On the last line end is npos, which
      // substr takes as everything that is left.
      for (;;) {
        const auto end = body.find('\n');
        out += first ? " " : "  ";
        out += printable(body.substr(0, end)) + "\n";
        first = false;
        if (end == std::string_view::npos) break;
        body.remove_prefix(end + 1);
      }
      return out;
    }
    case RingStatus::Queued:
      return "queued for " + target + " (not online): no reply to wait for\n";
    case RingStatus::NoPerch:
    case RingStatus::EmptyMessage:
    case RingStatus::NoReply:
      break;  // refusals and no reply go to standard error (refusal_text)
  }
  // Reached only by the statuses that break out above. The switch has no default, so compilers
  // that warn about unhandled enumerators can point here when a status is added.
  return {};
}

// Why nothing was sent, as send says it, or that no reply came, for
// standard error.
std::string refusal_text(const RingOutcome& outcome, unsigned timeout) {
  if (outcome.status == RingStatus::NoPerch) return "kiv: " + no_perch_text(outcome.target, "nothing was sent");
  if (outcome.status == RingStatus::NoReply) {
    return "kiv ring: sent to " + printable(outcome.target) + "; no reply within " + std::to_string(timeout) + " s";
  }
  // Whatever is left counts as an empty message. That holds because run_ring calls this only for
  // outcomes that are neither replied nor queued; a new status needs its own branch above.
  return "kiv: empty message: nothing was sent to " + printable(outcome.target);
}

int run_ring(RingArgs& args) {
  // The default is written into args, which is why run_ring takes it by non-const reference: the
  // checks below and the sending then use one field, wherever the id came from.
  if (args.from_option->count() == 0) args.from = default_sender();
  if (args.from.empty()) {
    write_out(stderr, "kiv ring: no ringer id: give --from ID or set KIV (the reply comes to its inbox)\n");
    return kExitUsage;
  }
  if (!kiv::is_plain_id(args.from)) {
    write_out(stderr, "kiv ring: --from: \"" + printable(args.from) + "\" is not a plain agent id\n");
    return kExitUsage;
  }
  if (args.from == args.target) {
    write_out(stderr,
              "kiv ring: " + printable(args.target) + " cannot ring itself: the ring would come back as the reply\n");
    return kExitUsage;
  }
  // Built only after the ringer has been checked, so a wrong call ends before a message is read
  // from standard input.
  const std::string body = message_body(args.words, false);
  // Has to come before the output: the write check below needs a closed pipe to show as an error,
  // not as a signal that ends kiv before it can say that the reply stays pending.
  report_broken_pipe_as_error();
  // A person at a terminal learns why nothing happens for a while.
  const auto waiting = [&args] {
    write_out(stderr, "waiting for " + printable(args.target) + "'s answer (" + std::to_string(args.timeout) +
                          " s)\u2026\n");
    std::fflush(stderr);
  };
  // The notice is handed over as a callback because only ring_result learns whether there is a
  // wait at all; a queued message has none. When standard error is not a terminal, an empty
  // function is passed instead.
  auto result = kiv::agent::ring_result(args.target, args.from, body, std::chrono::seconds(args.timeout),
                                        stderr_is_terminal() ? std::function<void()>(waiting) : nullptr);
  if (!result) {
    write_out(stderr, "kiv ring: " + result.error() + "\n");
    return kExitFailure;
  }
  const RingOutcome& outcome = result->outcome;
  const auto status = outcome.status;
  const bool done = status == RingStatus::SentAndReplied || status == RingStatus::Queued;
  // With --json each status gives a record, refusals too: a ring without a reply prints its record
  // here, then the reason on standard error, and returns the failure code. Without --json such a
  // ring leaves text empty and the write is skipped.
  const std::string text = args.json ? kiv::to_json(outcome) + "\n" : done ? for_people(outcome) : std::string();
  if (!text.empty()) {
    // The reply is marked delivered only once it is out: a reply that could
    // not be written stays pending for the inbox.
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    // fwrite may only have filled the buffer, so a full disk can show first at fflush; ferror also
    // catches an earlier error on the stream. fflush stands first so that it runs even after a
    // short write.
    if (!(std::fflush(stdout) == 0 && written && !std::ferror(stdout))) {
      result->mark_reply = nullptr;  // gives the inbox its turn back
      write_out(stderr, status == RingStatus::SentAndReplied
                            ? "kiv ring: cannot write to standard output; the reply stays pending in the inbox\n"
                            : "kiv ring: cannot write to standard output\n");
      return kExitFailure;
    }
  }
  if (!done) write_out(stderr, refusal_text(outcome, args.timeout) + "\n");
  if (result->mark_reply) {
    // A failure to mark is only a warning: the reply has been shown, so the exit code stays
    // success, and the message tells the user why it will appear again.
    if (auto marked = result->mark_reply(); !marked) {
      write_out(stderr, "kiv ring: the reply was shown but not marked delivered (the inbox shows it again): " +
                            marked.error() + "\n");
    }
  }
  return done ? kExitOk : kExitFailure;
}

}  // namespace

Command add_ring_command(CLI::App& app) {
  auto args = std::make_shared<RingArgs>();
  auto* ring = app.add_subcommand("ring", "Send a message and wait for the answer");
  ring->footer(help_footer(
      "An online target has --timeout seconds to answer (a message from it to the ringer; 30 s unless told, as "
      "in the MCP tool ring, whose clients give up on a call after about a minute); an offline one gets the "
      "message queued, and the ring returns at once without a reply. On a terminal the wait is announced on "
      "standard error. A reply after the time-out stays in the ringer's inbox.",
      "the ringer, whose inbox gets the reply, when --from is not given.",
      std::string("0 replied or queued, 1 no such agent, an empty message or no reply in time (with --json the "
                  "record says no_reply), ")
          .append(kUsageExit)));
  args->from_option = ring->add_option("--from", args->from, "The ringer's id (default: $KIV)")->type_name("ID");
  // The help text takes its default from the same constant as RingArgs, so the two cannot drift
  // apart. The check accepts 0 and at most 86400 seconds, one day.
  ring->add_option("--timeout", args->timeout,
                   "Seconds to wait for the reply (default: " +
                       std::to_string(kiv::agent::kDefaultRingTimeout.count()) + ")")
      ->type_name("SECONDS")
      ->check(whole_number(0, 86400));
  ring->add_flag("--json", args->json, "Print the result as JSON");
  // Added before MESSAGE because positionals are filled in the order they are added, and MESSAGE
  // takes all the words that remain: "kiv ring bob are you there" gives the target bob and three
  // words.
  ring->add_option("TARGET", args->target, "The agent to ring")->type_name("ID")->required();
  ring->add_option("MESSAGE", args->words,
                   "Message words, joined with single blanks; a single - reads the message from standard input")
      ->type_name("WORD")
      ->required();
  return {ring, "usage: kiv ring [--from ID] [--timeout SECONDS] [--json] TARGET MESSAGE...",
          [args] { return run_ring(*args); }};
}

}  // namespace kiv::cli
