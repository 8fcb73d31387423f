// Any bytes as input lines of the MCP server, with kiv's tools (schemas as
// served, calls answered by a stand-in so no workspace is touched): every
// line gets no answer or exactly one JSON-RPC 2.0 response on one line,
// with either a result or an error, and the server never throws.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "claude/mcp_server.hpp"
#include "claude/mcp_tools.hpp"

namespace {

kiv::claude::McpServer& server() {
  static kiv::claude::McpServer instance = [] {
    auto tools = kiv::claude::kiv_tools();
    for (auto& tool : tools) {
      tool.run = [](const kiv::claude::Json& arguments) {
        return kiv::claude::ToolReply{arguments.dump(-1, ' ', false, kiv::claude::Json::error_handler_t::replace),
                                      false, {}, {}};
      };
    }
    return kiv::claude::McpServer(std::move(tools), "fuzz", "instructions");
  }();
  return instance;
}

void check(std::string_view line) {
  const auto response = server().handle_line(line);
  if (!response) return;
  if (response->line.find('\n') != std::string::npos) std::abort();
  const auto json = kiv::claude::Json::parse(response->line, nullptr, false);
  if (json.is_discarded() || !json.is_object() || json.value("jsonrpc", "") != "2.0") std::abort();
  if (!json.contains("id") || json.contains("result") == json.contains("error")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Each line on its own, as the server reads them.
  while (true) {
    const auto end = input.find('\n');
    check(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return 0;
}
