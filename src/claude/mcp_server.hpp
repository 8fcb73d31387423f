// A Model Context Protocol server over a line transport: JSON-RPC 2.0, one
// message per line, tools only.
//
// McpServer is the protocol without any I/O: it takes one input line and
// gives the line to answer with, or nothing (notifications, responses, blank
// lines). No input ends it or makes it throw; bad input gets the JSON-RPC
// error its fault calls for: -32700 (not JSON), -32600 (not a request),
// -32601 (unknown method), -32602 (bad params, unknown tool, arguments that
// do not fit the tool's schema). serve_lines() is the loop over two streams.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::claude {

using Json = nlohmann::ordered_json;

// Protocol revisions this server speaks, oldest first; the last is offered
// to a client that asks for one not in the list.
inline constexpr std::string_view kProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

// What a tool call gives back: the result's one text content and whether the
// tool failed. `after_sent` (may be empty) runs only once the response that
// carries the text was written and flushed, for work that must not happen
// unless the client got the text (marking messages delivered).
struct ToolReply {
  std::string text;
  bool is_error = false;
  std::function<void()> after_sent;
  // A second text content after `text` when not empty: a note on the
  // result for the model (what `text` left out), so that `text` keeps its
  // exact form.
  std::string note;
};

// A tool. `input_schema` is a JSON Schema object; the server checks the
// arguments of a call against it before `run` sees them, for the subset that
// tools here use: "properties" whose "type" is "string", "boolean" or
// "integer" (with optional "minimum" and "maximum"), "required", and
// "additionalProperties": false. `run` may throw; the call then answers with
// isError and the exception's text.
struct Tool {
  std::string name;
  std::string description;
  Json input_schema;
  std::function<ToolReply(const Json& arguments)> run;
};

struct McpResponse {
  std::string line;                 // one JSON-RPC message, no line feed in it
  std::function<void()> after_sent;  // see ToolReply
};

class McpServer {
 public:
  // `version` is the serverInfo version; `instructions` (may be empty) is
  // offered to the client at initialize.
  McpServer(std::vector<Tool> tools, std::string version, std::string instructions);

  // One input line, without its line feed (a trailing carriage return is
  // ignored). Returns the response, or nullopt when nothing is to be sent.
  std::optional<McpResponse> handle_line(std::string_view line);

  const std::vector<Tool>& tools() const { return tools_; }

 private:
  Json dispatch(const std::string& method, const Json& params, std::function<void()>& after_sent);
  Json initialize(const Json& params) const;
  Json list_tools() const;
  Json call_tool(const Json& params, std::function<void()>& after_sent) const;

  std::vector<Tool> tools_;
  std::string version_;
  std::string instructions_;
};

// Lines longer than this are answered with a parse error and not kept.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// Reads lines from `in` until end of input, writes each response and a line
// feed to `out`, flushing after each, and runs its after_sent once that
// worked. Returns true at end of input, false when writing failed (the
// client went away); `diagnostic` then says why.
bool serve_lines(McpServer& server, std::FILE* in, std::FILE* out, std::string& diagnostic);

}  // namespace kiv::claude
