// kiv send: one message to an agent.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/no_perch.hpp"
#include "cli/output.hpp"
#include "cli/remote.hpp"
#include "cli/render.hpp"
#include "kiv/send.hpp"

namespace kiv::cli {
namespace {

struct SendArgs {
  std::string target;
  std::vector<std::string> words;
  std::string from;
  bool json = false;
  CLI::Option* from_option = nullptr;
};

// What went wrong with a message that was not sent, for standard error.
std::string send_failure_text(const kiv::SendOutcome& outcome) {
  if (outcome.status == kiv::SendStatus::NoPerch) return no_perch_text(outcome.target, "nothing was sent");
  std::string text = render(outcome, Style{});
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

int run_send(SendArgs& args) {
  if (args.from_option->count() == 0) args.from = default_sender();
  const std::string body = message_body(args.words, true);
  auto sent = kiv::send_routed(args.target, args.from, body);
  // No perch here: an agent of another host, when the hub knows it.
  if (sent && sent->outcome.status == kiv::SendStatus::NoPerch) {
    if (auto remote = send_through_hub(args.target, args.from, body)) {
      if (!*remote) {
        write_out(stderr, "kiv: " + remote->error() + "\n");
        return kExitFailure;
      }
      sent->outcome = std::move(**remote);
      sent->route = kiv::SendRoute::None;
    }
  }
  if (!sent) {
    write_out(stderr, "kiv: " + sent.error() + "\n");
    return kExitFailure;
  }
  const kiv::SendOutcome& result = sent->outcome;
  const auto status = result.status;
  const bool done = status == kiv::SendStatus::Sent || status == kiv::SendStatus::Queued;
  if (done && !args.json && sent->route == kiv::SendRoute::SpoolTooLarge) {
    // The record's "sent" would hide that the listener was passed by.
    write_out(stdout, "stored in " + printable(result.target) + "'s spool (too large for direct delivery)\n");
    return kExitOk;
  }
  if (done && !args.json && status == kiv::SendStatus::Queued && sent->route == kiv::SendRoute::None) {
    // Queued for the hub (a local queueing names its spool route): for an
    // agent that the roster shows open on another host.
    if (const auto host = remote_host(result.target)) {
      write_out(stdout, "queued for " + printable(result.target) + " on host " + printable(*host) +
                            " (through the hub)\n");
      return kExitOk;
    }
  }
  if (args.json || done) {
    print_record(result, args.json);
    return done ? kExitOk : kExitFailure;
  }
  write_out(stderr, "kiv: " + send_failure_text(result) + "\n");
  return kExitFailure;
}

}  // namespace

Command add_send_command(CLI::App& app) {
  auto args = std::make_shared<SendArgs>();
  auto* send = app.add_subcommand("send", "Send a message to an agent");
  send->footer(help_footer("A message that begins with a dash follows --: kiv send p -- -1 is the answer.",
                           "the sender when --from is not given.",
                           std::string("0 sent or queued, 1 no such agent, an empty message or a message not stored, ")
                               .append(kUsageExit)));
  args->from_option =
      send->add_option("--from", args->from, "Sender id (default: $KIV, else empty)")->type_name("ID");
  send->add_flag("--json", args->json, "Print the result as JSON");
  send->add_option("TARGET", args->target, "Recipient's agent id")->type_name("ID")->required();
  send->add_option("MESSAGE", args->words,
                   "Message words, joined with single blanks; a single - reads the message from standard input")
      ->type_name("WORD")
      ->required();
  return {send, "usage: kiv send [--from ID] [--json] TARGET MESSAGE...", [args] { return run_send(*args); }};
}

}  // namespace kiv::cli
