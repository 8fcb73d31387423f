// kiv listen: receive direct deliveries for one agent until told to stop.
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/listener.hpp"
#include "common/kivery.hpp"
#include "common/system.hpp"
#include "cli/command.hpp"
#include "cli/console.hpp"
#include "cli/no_perch.hpp"
#include "cli/output.hpp"
#include "cli/value_checks.hpp"
#include "kiv/list.hpp"

namespace kiv::cli {
namespace {

// Runs a listener for one agent in the foreground and ends it on a signal. run_listen turns the
// parsed arguments into listener options, installs the signal handlers and then stays inside
// run_listener until that returns. The handler and the listener meet only in stop_signal: the
// handler stores the signal's number there, and the stop_requested hook reports whether one is
// set. The number is kept, not a mere flag, because Ctrl+C is treated differently from SIGTERM at
// the end.
volatile std::sig_atomic_t stop_signal = 0;  // the signal that asked to stop, or 0

// Only stores to a volatile sig_atomic_t, which the language allows in a signal handler; printing
// or allocating here would not be. Anything more belongs after run_listener has returned.
extern "C" void on_stop_signal(int signal) { stop_signal = signal; }

struct ListenArgs {
  std::string id;
  std::string address = "127.0.0.1:0";
  std::uint32_t until_pid = 0;
  std::uint32_t max_bytes = kiv::agent::kDefaultMaxBytes;
  CLI::Option* id_option = nullptr;
  CLI::Option* until_option = nullptr;
};

int run_listen(const ListenArgs& args) {
  kiv::agent::ListenerOptions options;
  // An ID on the command line wins, and the environment is then not read at all; an unset and an
  // empty $KIV are refused alike.
  if (args.id_option->count() > 0) {
    options.id = args.id;
  } else {
    auto kiv_id = kiv::env_text("KIV");
    if (!kiv_id || kiv_id->empty()) {
      write_out(stderr, "kiv listen: no ID given and $KIV is not set\nusage: kiv listen [ID] [--address ADDR] "
                        "[--until-pid PID] [--max-bytes N]\n");
      return kExitUsage;
    }
    options.id = *kiv_id;
  }
  // Messages go into the perch's spool: a mistyped id would make a perch
  // that no agent reads.
  if (kiv::is_plain_id(options.id) && !kiv::perch_exists(options.id)) {
    write_out(stderr, "kiv listen: " + no_perch_text(options.id, "not listening") + "\n");
    return kExitFailure;
  }
  options.address = args.address;
  // The option's count, not the value, tells whether a process was named: without --until-pid the
  // default of ListenerOptions stays, and the 0 in ListenArgs is never passed on in its place.
  if (args.until_option->count() > 0) options.until_pid = args.until_pid;
  options.max_bytes = args.max_bytes;

  // Cleared before the handlers are installed: clearing it afterwards could wipe out a request to
  // stop that arrived in between.
  stop_signal = 0;
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);

  kiv::agent::ListenerHooks hooks;
  hooks.ready = [&options](const std::string& address) {
    write_out(stderr, options.id + " listening on " + address + "\n");
    std::fflush(stderr);
  };
  hooks.note = [](const std::string& line) {
    write_out(stderr, "kiv listen: " + line + "\n");
    std::fflush(stderr);
  };
  hooks.stop_requested = [] { return stop_signal != 0; };

  auto result = kiv::agent::run_listener(options, hooks);
  // Ctrl+C's "^C" on its own line, not in front of the next prompt.
  if (stop_signal == SIGINT && stderr_is_terminal()) write_out(stderr, "\n");
  if (!result) {
    write_out(stderr, "kiv listen: " + result.error() + "\n");
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

Command add_listen_command(CLI::App& app) {
  auto args = std::make_shared<ListenArgs>();
  auto* listen = app.add_subcommand("listen", "Receive direct deliveries for an agent into its spool");
  listen->footer(help_footer(
      "Prints the address on standard error, enters it in the registry and stores every message\n"
      "that arrives in the agent's spool, until SIGINT/SIGTERM or until --until-pid has ended.\n"
      "The perch must exist (kiv perch open).",
      "the agent when ID is not given.",
      std::string("0 ended by a signal or by --until-pid, 1 no perch for the id or it could not listen, ")
          .append(kUsageExit)));
  args->id_option = listen->add_option("ID", args->id, "The agent to listen for (default: $KIV)")->type_name("ID");
  listen->add_option("--address", args->address, "Numeric address to listen on (default: 127.0.0.1:0, any free port)")
      ->type_name("ADDR")
      ->check(numeric_address());
  args->until_option =
      listen->add_option("--until-pid", args->until_pid, "Stop once this process has ended")->type_name("PID");
  listen->add_option("--max-bytes", args->max_bytes, "Largest message frame accepted (default: 16 MiB; kiv send puts a larger message into the spool "
                  "without offering it)")
      ->type_name("N")
      ->check(whole_number(1, 0xFFFFFFFF));
  return {listen, "usage: kiv listen [ID] [--address ADDR] [--until-pid PID] [--max-bytes N]",
          [args] { return run_listen(*args); }};
}

}  // namespace kiv::cli
