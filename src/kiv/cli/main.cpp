// kiv: the command-line front of the send, list, stop and doctor commands.
//
// CLI11 turns the arguments into a call of one command; the record it returns
// is written to standard output, as its JSON text with --json or as a
// rendering for people otherwise. Standard output carries nothing else:
// errors and usage messages go to standard error.
//
// Exit status: 0 success; 1 when the command did not do what was asked (send
// with no perch or an empty message, a message that could not be stored, a
// doctor run with failing checks, a fatal workspace condition); 2 for a usage
// error (stop without an ID or --all included).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fatal_error.hpp"
#include "common/outcomes.hpp"
#include "common/system.hpp"
#include "kiv/cli/console.hpp"
#include "kiv/cli/render.hpp"
#include "kiv/doctor.hpp"
#include "kiv/list.hpp"
#include "kiv/send.hpp"
#include "kiv/stop.hpp"

#ifndef KIV_VERSION
#define KIV_VERSION "unknown"
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct SendArgs {
  std::string target;
  std::vector<std::string> words;
  std::string from;
  bool json = false;
};

struct ListArgs {
  bool online = false;
  bool live = false;
  bool include_ondrel = false;
  bool json = false;
};

struct StopArgs {
  std::string id;
  bool all = false;
  bool json = false;
};

struct DoctorArgs {
  bool fix = false;
  bool json = false;
};

std::string_view usage_line(std::string_view command) {
  if (command == "send") return "usage: kiv send [--from ID] [--json] TARGET MESSAGE...";
  if (command == "list") return "usage: kiv list [--online] [--live] [--include-ondrel] [--json]";
  if (command == "stop") return "usage: kiv stop [ID] [--all] [--json]";
  if (command == "doctor") return "usage: kiv doctor [--fix] [--json]";
  return "usage: kiv send [--from ID] [--json] TARGET MESSAGE...\n"
         "       kiv list [--online] [--live] [--include-ondrel] [--json]\n"
         "       kiv stop [ID] [--all] [--json]\n"
         "       kiv doctor [--fix] [--json]\n"
         "       kiv --help | kiv COMMAND --help | kiv --version";
}

void write_out(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

// Standard input, whole, as the bytes it holds. A read error ends the text
// where it happened.
std::string read_standard_input() {
  std::string text;
  char buffer[4096];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    text.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  return text;
}

// The record as its JSON line or as its rendering for people.
template <class Record>
void print_record(const Record& record, bool json) {
  if (json) {
    write_out(stdout, kiv::to_json(record) + "\n");
  } else {
    write_out(stdout, kiv::cli::render(record, kiv::cli::style_for_stdout()));
  }
}

int run_send(const SendArgs& args) {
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

int run_list(const ListArgs& args) {
  print_record(kiv::list_result(args.online, args.live, args.include_ondrel), args.json);
  return kExitOk;
}

int run_stop(const StopArgs& args, bool id_given) {
  auto result = kiv::stop_result(id_given ? std::optional<std::string>(args.id) : std::nullopt, args.all);
  if (!result) {
    write_out(stderr, result.error() + "\n");
    return kExitUsage;
  }
  print_record(*result, args.json);
  return kExitOk;
}

int run_doctor(const DoctorArgs& args) {
  const auto outcome = kiv::doctor_result(args.fix);
  print_record(outcome, args.json);
  return outcome.fail_count > 0 ? kExitFailure : kExitOk;
}

// The sender id when --from is not given: $KIV when it is set to Unicode
// text, else the empty text.
std::string default_sender() {
  auto kiv = kiv::env_text("KIV");
  return kiv ? *kiv : std::string();
}

int run(const std::vector<std::string>& arguments) {
  CLI::App app{"Messages and supervision for the agents of this machine.", "kiv"};
  app.set_version_flag("--version", std::string("kiv ") + KIV_VERSION, "Print the version and exit");
  app.require_subcommand(1, 1);

  SendArgs send_args;
  auto* send = app.add_subcommand("send", "Send a message to an agent");
  send->footer("A message that begins with a dash follows --: kiv send p -- -1 is the answer");
  auto* from = send->add_option("--from", send_args.from, "Sender id (default: $KIV, else empty)")->type_name("ID");
  send->add_flag("--json", send_args.json, "Print the result as JSON");
  send->add_option("TARGET", send_args.target, "Recipient's agent id")->type_name("ID")->required();
  send->add_option("MESSAGE", send_args.words,
                   "Message words, joined with single blanks; a single - reads the message from standard input")
      ->type_name("WORD")
      ->required();

  ListArgs list_args;
  auto* list = app.add_subcommand("list", "List the perches, online ones first");
  list->add_flag("--online", list_args.online, "Only perches that are online");
  list->add_flag("--live", list_args.live, "Only perches whose state is live");
  list->add_flag("--include-ondrel", list_args.include_ondrel, "Also perches whose state is ondrel");
  list->add_flag("--json", list_args.json, "Print the result as JSON");

  StopArgs stop_args;
  auto* stop = app.add_subcommand("stop", "Stop one agent, or all of them");
  auto* stop_id = stop->add_option("ID", stop_args.id, "The agent to stop")->type_name("ID");
  stop->add_flag("--all", stop_args.all, "Stop every agent");
  stop->add_flag("--json", stop_args.json, "Print the result as JSON");

  DoctorArgs doctor_args;
  auto* doctor = app.add_subcommand("doctor", "Check the workspace's health");
  doctor->add_flag("--fix", doctor_args.fix, "Remove what the checks find dead");
  doctor->add_flag("--json", doctor_args.json, "Print the result as JSON");

  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::Success& e) {
    // --help and --version: their text goes to standard output.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    const auto chosen = app.get_subcommands();
    const std::string command = chosen.empty() ? std::string() : chosen.front()->get_name();
    const std::string help = command.empty() ? "kiv --help" : "kiv " + command + " --help";
    write_out(stderr, "kiv: " + std::string(e.what()) + "\n" + std::string(usage_line(command)) + "\nRun '" +
                          help + "' for more information.\n");
    return kExitUsage;
  }

  if (send->parsed()) {
    if (from->count() == 0) send_args.from = default_sender();
    return run_send(send_args);
  }
  if (list->parsed()) return run_list(list_args);
  if (stop->parsed()) return run_stop(stop_args, stop_id->count() > 0);
  return run_doctor(doctor_args);
}

}  // namespace

int main(int argc, char** argv) {
  kiv::cli::prepare_standard_streams();
  int status = kExitFailure;
  try {
    status = run(kiv::cli::command_line_arguments(argc, argv));
  } catch (const kiv::FatalError& e) {
    write_out(stderr, std::string(e.what()) + "\n");
    status = kExitFailure;
  } catch (const std::exception& e) {
    write_out(stderr, "kiv: " + std::string(e.what()) + "\n");
    status = kExitFailure;
  }
  if (std::fflush(stdout) != 0) status = kExitFailure;
  return status;
}
