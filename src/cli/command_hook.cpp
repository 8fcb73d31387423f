// kiv hook: Claude Code's hooks. `kiv hook EVENT` is what Claude Code runs;
// `kiv hook install` puts those commands into its settings.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/process.hpp"
#include "claude/hook_event.hpp"
#include "claude/hook_run.hpp"
#include "claude/hook_settings.hpp"
#include "claude/hook_wait.hpp"
#include "claude/hook_worker.hpp"
#include "agent/parent_process.hpp"
#include "claude/session_process.hpp"
#include "common/kivery.hpp"
#include "common/system.hpp"
#include "cli/broken_pipe.hpp"
#include "cli/command.hpp"
#include "cli/console.hpp"
#include "cli/output.hpp"
#include "cli/render.hpp"
#include "cli/suggest.hpp"
#include "cli/value_checks.hpp"

namespace kiv::cli {
namespace {

namespace fs = std::filesystem;

struct HookArgs {
  std::string event;
  std::vector<std::string> ignored;  // words of the command line that this version does not know
  std::vector<std::string> bad_values;  // "--OPTION: RULE" of values ignored for Claude Code
  std::string project;
  bool user = false;
  bool print = false;
  int limit = 0;  // wait: seconds; 0 for the default
  int wait = 0;   // stop: seconds a worker waits for a message; 0: no wait
  int worker = 0; // install: the worker's wait in seconds; 0: no worker
  CLI::App* install = nullptr;
  CLI::Option* project_option = nullptr;
};

// Is `kiv` found through PATH, as Claude Code will look for it?
bool kiv_on_path() {
  auto path = kiv::env_text("PATH");
  if (!path) return false;
  const bool windows = fs::path::preferred_separator == '\\';
  const char separator = windows ? ';' : ':';
  std::string_view rest = *path;
  while (true) {
    const auto end = rest.find(separator);
    const auto dir = rest.substr(0, end);
    if (!dir.empty()) {
      std::error_code ec;
      const auto candidate = kiv::text_path(dir) / (windows ? "kiv.exe" : "kiv");
      if (fs::is_regular_file(candidate, ec)) return true;
    }
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

std::string event_list(const std::vector<kiv::claude::HookEvent>& events) {
  std::string text;
  for (auto event : events) {
    if (!text.empty()) text += ", ";
    text += kiv::claude::claude_name(event);
    if (event == kiv::claude::HookEvent::Wait) text += " (the background waiter)";
  }
  return text;
}

int run_install(const HookArgs& args) {
  fs::path settings;
  if (args.project_option->count() > 0) {
    const auto dir = kiv::text_path(args.project);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      write_out(stderr, "kiv: no such directory: " + args.project + "\n");
      return kExitFailure;
    }
    settings = dir / ".claude" / "settings.json";
  } else {
    settings = kiv::home_dir() / ".claude" / "settings.json";
  }

  if (args.print) {
    auto text = kiv::claude::preview_hooks(settings, "kiv", args.worker);
    if (!text) {
      write_out(stderr, "kiv: " + text.error() + "\n");
      return kExitFailure;
    }
    write_out(stdout, *text);
    return kExitOk;
  }

  auto report = kiv::claude::install_hooks(settings, "kiv", args.worker);
  if (!report) {
    write_out(stderr, "kiv: " + report.error() + "\n");
    return kExitFailure;
  }
  const auto where = kiv::path_text(report->settings);
  if (report->added.empty()) {
    write_out(stdout, "kiv's hooks are already in " + where + "; nothing changed\n");
  } else {
    std::string text = "added kiv's hooks for " + event_list(report->added) + " to " + where + "\n";
    if (report->backup) text += "the previous file is kept as " + kiv::path_text(*report->backup) + "\n";
    text += "Claude Code reads its hooks when a session starts: restart running sessions to use them\n";
    write_out(stdout, text);
  }
  if (args.worker > 0) {
    write_out(stdout,
              "the Stop hook waits up to " + std::to_string(args.worker) +
                  " s after each turn for a message and keeps the session going with it (kiv hook stop --wait " +
                  std::to_string(args.worker) + "); install it only where sessions are workers\n"
                  "print mode (claude -p) lets Stop hooks keep one run going only 8 times: to serve more "
                  "rounds, start the worker with CLAUDE_CODE_STOP_HOOK_BLOCK_CAP=N in its environment, e.g. "
                  "CLAUDE_CODE_STOP_HOOK_BLOCK_CAP=1000 claude -p ..., or set it in the settings' \"env\" "
                  "object\n");
  }
  if (!kiv_on_path()) {
    write_out(stderr, "kiv: warning: no kiv program on PATH; Claude Code runs the hooks as 'kiv hook ...'\n");
  }
  return kExitOk;
}

// `kiv hook wait` exits with this when it wrote messages for the model: the
// status Claude Code wakes an idle session on.
constexpr int kExitWake = 2;

constexpr const char* kHookUsage =
    "usage: kiv hook EVENT [--wait SECONDS] | kiv hook install [--project DIR | --user] [--worker SECONDS] [--print]";

// A command line without a known event. Claude Code (standard input not a
// terminal) is told on standard error and gets status 0, as from every hook;
// a person at a terminal gets a usage error with the nearest name.
int unknown_event(const HookArgs& args) {
  std::string what = args.event.empty() ? "no event given" : "unknown event '" + printable(args.event) + "'";
  if (!kiv::cli::stdin_is_terminal()) {
    write_out(stderr, "kiv hook: " + what + "\n");
    return kExitOk;
  }
  std::vector<std::string> names;
  for (const auto event : kiv::claude::kHookEvents) names.emplace_back(kiv::claude::cli_name(event));
  names.emplace_back("install");
  if (const auto guess = nearest_name(args.event, names)) what += " (did you mean '" + *guess + "'?)";
  write_out(stderr, "kiv hook: " + what + "\n" + kHookUsage + "\nRun 'kiv hook --help' for more information.\n");
  return kExitUsage;
}

int run_event(const HookArgs& args) {
  // A hook never disturbs the session: whatever goes wrong, exit status 0.
  const auto event = kiv::claude::event_from_cli_name(args.event);
  if (!event) return unknown_event(args);
  // Options of a newer kiv (a settings file written by it) are ignored, and
  // said so: the hook itself still runs.
  if (!args.ignored.empty()) {
    std::string words;
    for (const auto& word : args.ignored) words += " " + printable(word);
    write_out(stderr, "kiv hook: ignored what this version does not know:" + words + "\n");
  }
  for (const auto& bad : args.bad_values) write_out(stderr, "kiv hook: ignored " + printable(bad) + "\n");
  // A closed output shows as a failed write, and nothing written stays in a
  // buffer to fail again at exit: the messages then stay pending.
  report_broken_pipe_as_error();
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  kiv::claude::HookEnvironment env;
  auto kiv = kiv::env_text("KIV");
  if (kiv) {
    env.kiv = *kiv;
  } else if (kiv.error().kind == kiv::EnvError::Kind::NotUnicode) {
    env.kiv_not_unicode = true;
  }
  if (auto env_file = kiv::env_text("CLAUDE_ENV_FILE")) env.env_file = *env_file;
  env.input = read_standard_input();
  env.session_pid = kiv::claude::hook_session_pid;
  env.process_ancestors = [](std::uint32_t pid) { return kiv::claude::process_ancestors(pid); };
  env.process_start_time = kiv::process_start_time;
  if (*event == kiv::claude::HookEvent::Wait) {
    // The waiter's text goes to standard error: Claude Code gives an async
    // hook's standard error to the model when it exits with status 2.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    kiv::claude::WaitEnvironment wait;
    wait.hook = std::move(env);
    wait.hook.write_output = [](std::string_view text) {
      return std::fwrite(text.data(), 1, text.size(), stderr) == text.size() && std::fflush(stderr) == 0;
    };
    wait.process_arguments = [](std::uint32_t pid) { return kiv::claude::process_arguments(pid); };
    wait.own_pid = kiv::agent::own_process_id();
    wait.limit = args.limit > 0 ? std::chrono::seconds(args.limit) : kiv::claude::kWaitLimit;
    const auto outcome = kiv::claude::run_wait(wait);
    if (!outcome.diagnostic.empty()) write_out(stderr, outcome.diagnostic + "\n");
    return outcome.woke ? kExitWake : kExitOk;
  }
  env.write_output = [](std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
  };
  if (args.wait > 0) {
    if (*event == kiv::claude::HookEvent::Stop) {
      kiv::claude::WorkerEnvironment worker;
      worker.hook = std::move(env);
      worker.limit = std::chrono::seconds(args.wait);
      if (auto cap = kiv::env_text("CLAUDE_CODE_STOP_HOOK_BLOCK_CAP")) worker.block_cap = *cap;
      const auto outcome = kiv::claude::run_worker_stop(worker);
      if (!outcome.diagnostic.empty()) write_out(stderr, outcome.diagnostic + "\n");
      return kExitOk;
    }
    write_out(stderr, "kiv hook: --wait is for the stop event; ignored for " + args.event + "\n");
  }
  const auto diagnostic = kiv::claude::run_hook(*event, env);
  if (!diagnostic.empty()) write_out(stderr, diagnostic + "\n");
  return kExitOk;
}

// `check` for an option of `kiv hook EVENT`. At a terminal a bad value is a
// usage error, as everywhere. For Claude Code (standard input not a terminal)
// it is kept in `args->bad_values`, to be named on standard error, and the
// option reads as not given (0): exit status 2 would block the stop or wake
// the session.
CLI::Validator hook_value(const std::string& option, CLI::Validator check, const std::shared_ptr<HookArgs>& args) {
  return CLI::Validator(
      [option, check = std::move(check), args](std::string& text) -> std::string {
        std::string error = check(text);
        if (error.empty() || kiv::cli::stdin_is_terminal()) return error;
        args->bad_values.push_back(option + ": " + error);
        text = "0";
        return {};
      },
      "");
}

}  // namespace

Command add_hook_command(CLI::App& app) {
  auto args = std::make_shared<HookArgs>();
  auto* hook = app.add_subcommand("hook", "Claude Code's hooks: deliver messages to a session");
  // The events as the help lists choices ("EVENT:{session-start,...}"), which
  // the generated shell completion offers. An unknown one is not refused by
  // the parser: run_event answers it with status 0, as every hook, unless a
  // person typed it at a terminal. Unknown options are kept as extras, to be
  // named and ignored.
  std::string events;
  for (const auto event : kiv::claude::kHookEvents) {
    events += events.empty() ? "{" : ",";
    events += kiv::claude::cli_name(event);
  }
  hook->add_option("EVENT", args->event, "The hook event (run by Claude Code)")
      ->type_name("EVENT")
      ->check(CLI::Validator(events + "}"));
  hook->allow_extras();
  hook->add_option("--limit", args->limit,
                   "wait: the longest wait in seconds (default: " + std::to_string(kiv::claude::kWaitLimit.count()) + ")")
      ->type_name("SECONDS")
      ->transform(hook_value("--limit", whole_number(1, 86400), args));
  hook->add_option("--wait", args->wait,
                   "stop: a worker's Stop hook: wait up to SECONDS for a message and keep the session going with it")
      ->type_name("SECONDS")
      ->transform(hook_value("--wait", whole_number(1, kiv::claude::kMaxWorkerWaitSeconds), args));
  hook->footer(help_footer("Run by Claude Code with the hook's JSON on standard input.",
                           "the agent whose messages are delivered.",
                           "0, whatever happens when Claude Code runs it: a hook must never break the session (options this "
                           "version does not know, and bad values, are named on standard error and ignored); wait: 2 "
                           "when it showed messages (Claude Code then wakes the session); 2 for a missing or unknown "
                           "EVENT or a bad value typed at a terminal."));

  args->install = hook->add_subcommand("install", "Add kiv's hooks to Claude Code's settings");
  // A subcommand inherits allow_extras from `hook`; install must refuse what
  // it does not know, or a mistyped --project would write the user's settings.
  args->install->allow_extras(false);
  args->project_option = args->install
                             ->add_option("--project", args->project,
                                          "Into DIR/.claude/settings.json (the project's settings)")
                             ->type_name("DIR");
  auto* user = args->install->add_flag("--user", args->user, "Into ~/.claude/settings.json (the default)");
  args->project_option->excludes(user);
  args->install->add_flag("--print", args->print, "Print the merged settings instead of writing them");
  args->install
      ->add_option("--worker", args->worker,
                   "The Stop hook of a headless worker (claude -p): it waits up to SECONDS for messages after "
                   "each turn (kiv hook stop --wait SECONDS)")
      ->type_name("SECONDS")
      ->check(CLI::Range(1, kiv::claude::kMaxWorkerWaitSeconds));
  // Its own footer: a subcommand would show the one of `hook`.
  args->install->footer(help_footer(
      "Keeps every other setting; running it again adds nothing. The file is written atomically, after a backup.",
      "",
      std::string("0 installed (or printed), 1 no such DIR, or a settings file that is not valid JSON or cannot be "
                  "written, ")
          .append(kUsageExit)));

  return {hook, kHookUsage, [args, hook] {
            if (args->install->parsed()) return run_install(*args);
            args->ignored = hook->remaining();
            return run_event(*args);
          }};
}

}  // namespace kiv::cli
