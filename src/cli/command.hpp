// One subcommand of the kiv tool: its CLI11 definition and what runs when
// the user chose it.
//
// Each command lives in its own file (command_<name>.cpp) and is added to the
// tool by one line in main.cpp's table.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace kiv::cli {

// Exit statuses of the tool.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the command did not do what was asked
constexpr int kExitUsage = 2;    // the command line was wrong

struct Command {
  CLI::App* app = nullptr;  // owned by the parent App
  std::string usage;        // "usage: kiv NAME ..." without a line feed
  std::function<int()> run;  // called after a successful parse; returns the exit status
};

// The closing lines of a command's --help, in one shape for every command:
// `note` (what the options do not say; may be empty), then "$KIV: " and
// `kiv_use` (what the command takes $KIV for; left out when empty), then
// "Exit status: " and `exit_status` ("0 ..., 1 ..., 2 ...").
inline std::string help_footer(std::string_view note, std::string_view kiv_use, std::string_view exit_status) {
  std::string footer(note);
  if (!kiv_use.empty()) footer.append(footer.empty() ? "" : "\n").append("$KIV: ").append(kiv_use);
  footer.append(footer.empty() ? "" : "\n").append("Exit status: ").append(exit_status);
  return footer;
}

// The exit statuses' last part, the same for every command.
inline constexpr std::string_view kUsageExit = "2 the command line was wrong.";

// Each adds its subcommand to `app` and returns it; the options bind to state
// owned by the returned `run`.
Command add_send_command(CLI::App& app);
Command add_broadcast_command(CLI::App& app);
Command add_list_command(CLI::App& app);
Command add_stop_command(CLI::App& app);
Command add_doctor_command(CLI::App& app);
Command add_hook_command(CLI::App& app);
Command add_mcp_command(CLI::App& app);
Command add_perch_command(CLI::App& app);
Command add_inbox_command(CLI::App& app);
Command add_ring_command(CLI::App& app);
Command add_whoami_command(CLI::App& app);
Command add_listen_command(CLI::App& app);
Command add_init_command(CLI::App& app);
Command add_prune_command(CLI::App& app);
Command add_forget_command(CLI::App& app);
Command add_hub_command(CLI::App& app);
Command add_web_command(CLI::App& app);

}  // namespace kiv::cli
