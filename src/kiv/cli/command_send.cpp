// kiv send: one message to an agent.
#include <memory>
#include <string>
#include <vector>

#include "kiv/cli/command.hpp"
#include "kiv/cli/output.hpp"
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

int run_send(SendArgs& args) {
  if (args.from_option->count() == 0) args.from = default_sender();
  std::string body;
  if (args.words.size() == 1 && args.words.front() == "-") {
    body = read_standard_input();
  } else {
    for (std::size_t i = 0; i < args.words.size(); ++i) {
      if (i > 0) body += ' ';
      body += args.words[i];
    }
  }
  auto result = kiv::send_result(args.target, args.from, body);
  if (!result) {
    write_out(stderr, result.error() + "\n");
    return kExitFailure;
  }
  print_record(*result, args.json);
  const auto status = result->status;
  return status == kiv::SendStatus::Sent || status == kiv::SendStatus::Queued ? kExitOk : kExitFailure;
}

}  // namespace

Command add_send_command(CLI::App& app) {
  auto args = std::make_shared<SendArgs>();
  auto* send = app.add_subcommand("send", "Send a message to an agent");
  send->footer("A message that begins with a dash follows --: kiv send p -- -1 is the answer");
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
