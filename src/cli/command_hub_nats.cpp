// kiv hub: join a NATS JetStream hub, leave it, look at it, and run the
// bridge that carries this host's messages to and from it. What speaks NATS
// (join's check of the hub, status, the bridge) runs in the kiv-hub program
// beside this one, which the command hands over to (exec) once the command
// line is checked: kiv itself loads no NATS library.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/command.hpp"
#include "cli/output.hpp"
#include "hub/outbox.hpp"
#include "hub/roster.hpp"
#include "hub/settings.hpp"

namespace kiv::cli {
namespace {

// Checks the command lines of the hub subcommands, then either answers in this process or builds
// arguments for kiv-hub. Leaving and listing agents are done here; join, status and run end in
// hand_over, so once the exec succeeds no code of this process runs and the exit status is
// kiv-hub's. The subcommands share one HubArgs, whose CLI::App pointers tell the callback at the
// end which of them was parsed.
struct HubArgs {
  std::string url;
  std::string creds;
  std::string user;
  std::string password_file;
  std::string tls_ca;
  std::string host;
  std::string workspace = "default";
  // Bound to the --json of both status and agents; only one subcommand can be given, so the two
  // cannot clash.
  bool json = false;
  std::uint32_t until_pid = 0;
  // This default and the one for replicas are passed to kiv-hub even when the options are not
  // given, so they take effect over its own.
  int presence_age = 30;
  int replicas = 1;
  CLI::App* join = nullptr;
  CLI::App* leave = nullptr;
  CLI::App* status = nullptr;
  CLI::App* run = nullptr;
  CLI::App* agents = nullptr;
  // Tells whether --until-pid was given, so that the 0 in until_pid is not passed on as a process
  // id.
  CLI::Option* until_option = nullptr;
};

// Returns the status so that a caller can report and leave in one statement; the text comes
// without prefix or newline.
int fail(const std::string& text) {
  write_out(stderr, "kiv: " + text + "\n");
  return kExitFailure;
}

// This machine's name, as a hub name (other characters become '-').
std::string default_host() {
  // Zeroed, with the last byte withheld from gethostname, so the name ends in a null byte even
  // when it was cut short.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "host";
  std::string host(name);
  // Keeps what stands before the first dot, or the whole name if there is none: "my+box.lan"
  // becomes "my+box", and the loop below makes that "my-box".
  host = host.substr(0, host.find('.'));
  for (char& c : host) {
    if (!hub::is_hub_name(std::string_view(&c, 1))) c = '-';
  }
  // 64 is the longest name that run_join's check allows.
  return host.substr(0, 64);
}

// Replaces this process with kiv-hub (from kiv's own directory) and
// `arguments`; returns only when that fails.
int hand_over(std::vector<std::string> arguments) {
  std::error_code ec;
  // The link names the running program itself, however it was started: /opt/bin/kiv leads to
  // /opt/bin/kiv-hub.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto program = (ec ? std::filesystem::path("kiv") : self).parent_path() / "kiv-hub";
  // Must happen before the pointers are collected, because inserting can move the strings they
  // point into.
  arguments.insert(arguments.begin(), program.string());
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  // execv finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  // A successful exec discards what is still in the stdio buffer, so it is written out first.
  std::fflush(stdout);
  ::execv(argv[0], argv.data());
  return fail(fmt::format("cannot run {} ({}): it belongs beside kiv; nothing was done", program.string(),
                          std::strerror(errno)));
}

int run_join(const HubArgs& args) {
  // An empty --host counts as not given. The machine's name goes through the same check as a typed
  // one.
  const std::string host = args.host.empty() ? default_host() : args.host;
  if (!hub::is_hub_name(host)) return fail("--host takes 1 to 64 of A-Z a-z 0-9 _ -; nothing was written");
  if (!hub::is_hub_name(args.workspace)) {
    return fail("--workspace takes 1 to 64 of A-Z a-z 0-9 _ -; nothing was written");
  }
  if (!args.user.empty() && args.password_file.empty()) {
    return fail("--user needs --password-file; nothing was written");
  }
  // Host and workspace are passed on already settled, so kiv-hub need not work out defaults for
  // them.
  std::vector<std::string> argv = {"join", args.url, "--host", host, "--workspace", args.workspace};
  // Leaves out options with an empty value, so kiv-hub sees them as not given: with only --creds
  // a.creds the list ends in --creds a.creds.
  const auto add = [&](const char* name, const std::string& value) {
    if (!value.empty()) argv.insert(argv.end(), {name, value});
  };
  add("--creds", args.creds);
  add("--user", args.user);
  // Only the file's path goes into the arguments, so the password does not show in the process
  // list.
  add("--password-file", args.password_file);
  add("--tls-ca", args.tls_ca);
  return hand_over(argv);
}

int run_leave() {
  // The workspace left, read before its settings go: what waits for it is
  // kept, and forwarded only when it is joined again.
  const auto settings = hub::load_settings();
  // Having nothing to remove counts as success, so leave can be run twice.
  if (!hub::remove_settings()) {
    write_out(stdout, "not joined to a hub\n");
    return kExitOk;
  }
  // Settings that could not be loaded may still have been removed; the workspace is then unknown,
  // and the message below names none.
  const auto waiting = settings ? hub::outbox_count(settings->workspace) : hub::outbox_count("");
  // A count that cannot be read becomes 0, since the settings are already gone and leaving has
  // succeeded.
  const std::int64_t n = waiting ? *waiting : 0;
  if (n > 0 && settings) {
    write_out(stdout, fmt::format("left the hub; {} message(s) queued for workspace {} stay in the outbox, "
                                  "forwarded only when this host joins workspace {} again\n",
                                  n, settings->workspace, settings->workspace));
  } else {
    write_out(stdout, fmt::format("left the hub; {} message(s) stay in the outbox\n", n));
  }
  return kExitOk;
}

int run_status(const HubArgs& args) {
  // Unusable settings are told here already, as by every other command.
  if (auto settings = hub::load_settings(); !settings) return fail(settings.error());
  std::vector<std::string> argv = {"status"};
  if (args.json) argv.push_back("--json");
  return hand_over(argv);
}

// The settings are loaded only to report an error before the exec; none of their values go into
// the arguments.
int run_bridge(const HubArgs& args) {
  if (auto settings = hub::load_settings(); !settings) return fail(settings.error());
  std::vector<std::string> argv = {"run", "--presence-age", std::to_string(args.presence_age), "--replicas",
                                   std::to_string(args.replicas)};
  if (args.until_option->count() > 0) argv.insert(argv.end(), {"--until-pid", std::to_string(args.until_pid)});
  return hand_over(argv);
}

int run_agents(const HubArgs& args) {
  if (!hub::hub_configured()) return fail("not joined to a hub: run 'kiv hub join URL' first");
  const auto agents = hub::read_roster();
  if (args.json) {
    auto list = nlohmann::json::array();
    // Parsed back from text so that each agent becomes an object in the array, not a quoted
    // string.
    for (const auto& a : agents) list.push_back(nlohmann::json::parse(hub::presence_json(a)));
    write_out(stdout, list.dump() + "\n");
    return kExitOk;
  }
  std::string text;
  for (const auto& a : agents) text += fmt::format("{}  on {} ({})\n", a.id, a.host, a.state);
  // An empty roster is no error: people get a sentence, --json gives [], and both exit with
  // kExitOk.
  write_out(stdout, text.empty() ? "no agents on other hosts\n" : text);
  return kExitOk;
}

}  // namespace

Command add_hub_command(CLI::App& app) {
  auto args = std::make_shared<HubArgs>();
  auto* hub = app.add_subcommand("hub", "Join a NATS JetStream hub so agents on several hosts talk");
  // Exactly one subcommand: the callback relies on this when it takes whatever is left to be
  // agents.
  hub->require_subcommand(1, 1);
  hub->footer(help_footer("The settings live in the workspace's hub/settings.json, owner-only; docs/hub.md tells more.",
                          "", std::string("0 done, 1 the hub or its settings could not be used, ").append(kUsageExit)));

  args->join = hub->add_subcommand("join", "Join the hub at URL (nats://HOST:PORT, tls://...)");
  args->join->add_option("URL", args->url, "The hub's URL")->required();
  auto* creds = args->join->add_option("--creds", args->creds, "NATS credentials file")->type_name("FILE");
  auto* user = args->join->add_option("--user", args->user, "User name")->type_name("NAME");
  args->join->add_option("--password-file", args->password_file, "File whose first line is the password")
      ->type_name("FILE");
  // A credentials file and a user name are two ways to log in; the parser refuses them together,
  // so run_join does not check for it.
  creds->excludes(user);
  args->join->add_option("--tls-ca", args->tls_ca, "CA certificates to trust (turns TLS on)")->type_name("FILE");
  args->join->add_option("--host", args->host, "This host's name on the hub (default: the machine's name)")
      ->type_name("NAME");
  args->join->add_option("--workspace", args->workspace, "The shared workspace's name (default: default)")
      ->type_name("NAME");

  args->leave = hub->add_subcommand("leave", "Forget the hub settings (the outbox is kept)");
  args->status = hub->add_subcommand("status", "The hub, its stream, the outbox and the bridge");
  args->status->add_flag("--json", args->json, "Print the status as JSON");
  args->run = hub->add_subcommand("run", "Run this host's bridge to the hub (foreground)");
  args->until_option =
      args->run->add_option("--until-pid", args->until_pid, "End when this process ends")->type_name("PID");
  args->run->add_option("--presence-age", args->presence_age,
                        "Seconds after which a host whose bridge stopped refreshing is gone (default 30)")
      ->type_name("SECONDS")
      ->check(CLI::Range(1, 3600));
  args->run->add_option("--replicas", args->replicas, "Copies of the stream and bucket when it makes them (1 or 3)")
      ->type_name("N")
      ->check(CLI::Range(1, 5));
  args->agents = hub->add_subcommand("agents", "The agents of other hosts, as the hub shows them");
  args->agents->add_flag("--json", args->json, "Print them as JSON");

  return {hub,
          "usage: kiv hub (join URL [--creds FILE | --user NAME --password-file FILE] [--tls-ca FILE] [--host NAME] "
          "[--workspace NAME] | leave | status [--json] | run [--until-pid PID] | agents [--json])",
          [args] {
            if (args->join->parsed()) return run_join(*args);
            if (args->leave->parsed()) return run_leave();
            if (args->status->parsed()) return run_status(*args);
            if (args->run->parsed()) return run_bridge(*args);
            // Needs no test of its own, as the other four subcommands have returned by now; a new
            // subcommand needs its own line above this one.
            return run_agents(*args);
          }};
}

}  // namespace kiv::cli
