// kiv mcp: the Model Context Protocol server on standard input and output,
// for `claude mcp add kiv -- kiv mcp`.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "claude/mcp_server.hpp"
#include "claude/mcp_tools.hpp"
#include "cli/command.hpp"
#include "cli/output.hpp"

#ifndef KIV_VERSION
#define KIV_VERSION "unknown"
#endif

namespace kiv::cli {
namespace {

int run_mcp() {
#ifdef SIGPIPE
  // A client that goes away shows as a failed write, not as a signal.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  kiv::claude::McpServer server(kiv::claude::kiv_tools(), KIV_VERSION, kiv::claude::kiv_instructions());
  std::string diagnostic;
  if (!kiv::claude::serve_lines(server, stdin, stdout, diagnostic)) {
    write_out(stderr, "kiv mcp: " + diagnostic + "\n");
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

Command add_mcp_command(CLI::App& app) {
  auto* mcp = app.add_subcommand("mcp", "Serve kiv's tools to Claude Code (Model Context Protocol)");
  mcp->footer(help_footer(
      "Speaks JSON-RPC on standard input and output, one message per line, until end of input.\n"
      "Register it once with: claude mcp add kiv -- kiv mcp",
      "the sender of send and ring, the agent of inbox and whoami.",
      std::string("0 at end of input, 1 standard output could not be written, ").append(kUsageExit)));
  return {mcp, "usage: kiv mcp", [] { return run_mcp(); }};
}

}  // namespace kiv::cli
