/*
 * Serves tools to an MCP client as JSON-RPC 2.0, one message per line in each direction.
 * serve_lines reads a line, hands it to handle_line and writes back the reply, if there is one.
 * handle_line vets the envelope and passes the method to dispatch; a tool call has its arguments
 * checked against the tool's schema before the tool runs. Faults in a request travel as a thrown
 * RpcError that handle_line turns into an error reply, while a failing tool still gives a normal
 * result marked as an error. A tool may leave an action in after_sent, which runs only once its
 * reply has been written and flushed.
 */
#include "claude/mcp_server.hpp"

#include <cmath>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "common/json_depth.hpp"

namespace kiv::claude {

namespace {

// The codes are fixed by the JSON-RPC 2.0 specification, so clients may match on the numbers.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// Thrown inside the server to answer a request with a JSON-RPC error.
struct RpcError {
  // One of the codes above; handle_line copies it and the message into the reply unchanged.
  int code;
  std::string message;
};

// Indent -1 keeps the value on one line, and line feeds inside strings come out escaped, so a
// reply can't break the one-message-per-line framing. The replace handler puts U+FFFD in place of
// invalid UTF-8, such as a tool's raw output, where the default handler would throw.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Pass a null id when the request's own id could not be read or is not valid.
std::string error_line(const Json& id, int code, std::string_view message) {
  Json response = Json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = id;
  response["error"] = Json{{"code", code}, {"message", message}};
  return compact(response);
}

bool is_blank_line(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

// A request id is a string or a number (never null, an object or a list).
bool valid_id(const Json& id) { return id.is_string() || id.is_number(); }

bool fits_integer(const Json& value, const Json& property) {
  double number = 0;
  if (value.is_number_integer() || value.is_number_unsigned()) {
    number = value.get<double>();
  } else if (value.is_number_float()) {
    number = value.get<double>();
    if (!std::isfinite(number) || std::floor(number) != number) return false;
  } else {
    return false;
  }
  if (const auto min = property.find("minimum"); min != property.end() && number < min->get<double>()) return false;
  if (const auto max = property.find("maximum"); max != property.end() && number > max->get<double>()) return false;
  return true;
}

// Checks `arguments` against the subset of JSON Schema that tools use;
// throws RpcError naming the first fault.
void check_arguments(const Tool& tool, const Json& arguments) {
  const auto& schema = tool.input_schema;
  // Static, so that the reference below stays valid when the schema has no properties, and both
  // branches yield a reference instead of a copy.
  static const Json kNone = Json::object();
  const auto props = schema.find("properties");
  const Json& properties = props != schema.end() ? *props : kNone;
  // Always throws, so the code after a call to it is not reached and the first fault found is the
  // one reported.
  const auto fault = [&](const std::string& what) {
    throw RpcError{kInvalidParams, "invalid arguments for tool " + tool.name + ": " + what};
  };
  if (const auto required = schema.find("required"); required != schema.end()) {
    for (const auto& name : *required) {
      if (!arguments.contains(name.get<std::string>())) fault("missing \"" + name.get<std::string>() + "\"");
    }
  }
  const auto extra = schema.find("additionalProperties");
  // Unknown arguments are refused only when the schema says false outright; if the key is absent
  // or holds a schema object, they are let through unchecked.
  const bool closed = extra != schema.end() && extra->is_boolean() && !extra->get<bool>();
  for (const auto& [name, value] : arguments.items()) {
    const auto property = properties.find(name);
    if (property == properties.end()) {
      if (closed) fault("unknown argument \"" + name + "\"");
      continue;
    }
    // A property without a type, or with one not listed below, accepts any value; a tool that uses
    // such a type has to check the value itself.
    const std::string type = property->value("type", "");
    const bool ok = type == "string"    ? value.is_string()
                    : type == "boolean" ? value.is_boolean()
                    : type == "integer" ? fits_integer(value, *property)
                                        : true;
    if (!ok) {
      // Only string, boolean and integer can fail the check above, so the article "a" fits the
      // rest. An integer bounded by 1 and 10 gives "an integer from 1 to 10".
      std::string expected = type == "integer" ? "an integer" : "a " + type;
      const bool low = type == "integer" && property->contains("minimum");
      const bool high = type == "integer" && property->contains("maximum");
      if (low && high) {
        expected += " from " + compact((*property)["minimum"]) + " to " + compact((*property)["maximum"]);
      } else if (low) {
        expected += " of at least " + compact((*property)["minimum"]);
      } else if (high) {
        expected += " of at most " + compact((*property)["maximum"]);
      }
      fault("\"" + name + "\" must be " + expected);
    }
  }
}

}  // namespace

McpServer::McpServer(std::vector<Tool> tools, std::string version, std::string instructions)
    : tools_(std::move(tools)), version_(std::move(version)), instructions_(std::move(instructions)) {}

// Returns nullopt when nothing may be sent back: blank lines, notifications and responses. The
// checks run from the outside in, so errors raised before the id is known carry a null id and
// later ones carry the request's own.
std::optional<McpResponse> McpServer::handle_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (is_blank_line(line)) return std::nullopt;

  // Measured before it is parsed: the parser itself recurses once per level.
  if (!json_depth_within(line)) {
    return McpResponse{
        error_line(nullptr, kParseError, fmt::format("parse error: nested deeper than {} levels", kMaxJsonDepth)),
        {}};
  }
  // The final false turns parser exceptions off; bad JSON comes back as a discarded value instead.
  Json message = Json::parse(line.begin(), line.end(), nullptr, false);
  if (message.is_discarded()) return McpResponse{error_line(nullptr, kParseError, "parse error: not JSON"), {}};
  if (!message.is_object()) {
    // Batches (lists) included: this server takes one message per line.
    return McpResponse{error_line(nullptr, kInvalidRequest, "invalid request: not a JSON object"), {}};
  }

  const auto id = message.find("id");
  const bool has_method = message.contains("method");
  if (!has_method && id != message.end() && (message.contains("result") || message.contains("error"))) {
    return std::nullopt;  // a client's response; this server sends no requests
  }
  // Comes before the checks of the version and the method's type, so even a malformed notification
  // gets no answer.
  if (has_method && id == message.end()) return std::nullopt;  // a notification: never answered

  // Copying is cheap here: a valid id is a string or a number, and anything else becomes null.
  const Json reply_id = id != message.end() && valid_id(*id) ? *id : Json(nullptr);
  const auto invalid = [&](std::string_view why) {
    return McpResponse{error_line(reply_id, kInvalidRequest, std::string("invalid request: ") + std::string(why)), {}};
  };
  if (id == message.end() || !valid_id(*id)) return invalid("\"id\" must be a string or a number");
  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") return invalid("\"jsonrpc\" must be \"2.0\"");
  const auto method = message.find("method");
  if (method == message.end() || !method->is_string()) return invalid("\"method\" must be a string");
  const auto params = message.find("params");
  // A list passes this test; initialize and call_tool refuse it themselves, while ping and
  // tools/list ignore their params.
  if (params != message.end() && !params->is_object() && !params->is_array()) {
    return invalid("\"params\" must be an object");
  }

  // Taken by reference, never copied: copying a JSON value recurses once per
  // level of nesting, and a line may nest deeper than the stack allows.
  static const Json kNoParams = Json::object();
  const Json& given = params != message.end() ? *params : kNoParams;
  // Filled in by tools/call alone. An error reply leaves it behind, so no action follows a refused
  // request.
  std::function<void()> after_sent;
  try {
    Json result = dispatch(method->get<std::string>(), given, after_sent);
    Json response = Json::object();
    response["jsonrpc"] = "2.0";
    response["id"] = reply_id;
    response["result"] = std::move(result);
    return McpResponse{compact(response), std::move(after_sent)};
  } catch (const RpcError& e) {
    return McpResponse{error_line(reply_id, e.code, e.message), {}};
  }
}

Json McpServer::dispatch(const std::string& method, const Json& params, std::function<void()>& after_sent) {
  if (method == "initialize") return initialize(params);
  if (method == "ping") return Json::object();
  if (method == "tools/list") return list_tools();
  if (method == "tools/call") return call_tool(params, after_sent);
  throw RpcError{kMethodNotFound, "method not found: " + method};
}

Json McpServer::initialize(const Json& params) const {
  const auto asked = params.is_object() ? params.find("protocolVersion") : params.end();
  if (!params.is_object() || asked == params.end() || !asked->is_string()) {
    throw RpcError{kInvalidParams, "invalid params: \"protocolVersion\" must be a string"};
  }
  // Falls back to the last version in the list when the client asks for one that is not there; the
  // client then decides whether it can go on with that.
  std::string_view chosen = std::end(kProtocolVersions)[-1];
  for (auto known : kProtocolVersions) {
    if (asked->get_ref<const std::string&>() == known) chosen = known;
  }
  Json result = Json::object();
  result["protocolVersion"] = chosen;
  result["capabilities"] = Json{{"tools", Json::object()}};
  result["serverInfo"] = Json{{"name", "kiv"}, {"version", version_}};
  if (!instructions_.empty()) result["instructions"] = instructions_;
  return result;
}

Json McpServer::list_tools() const {
  Json list = Json::array();
  for (const auto& tool : tools_) {
    list.push_back(Json{{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.input_schema}});
  }
  return Json{{"tools", std::move(list)}};
}

// Throws RpcError for a bad name, an unknown tool or arguments that don't fit, so those become
// protocol errors. What goes wrong inside the tool is returned as a result with isError set, where
// the model can read it.
Json McpServer::call_tool(const Json& params, std::function<void()>& after_sent) const {
  const auto name = params.is_object() ? params.find("name") : params.end();
  if (!params.is_object() || name == params.end() || !name->is_string()) {
    throw RpcError{kInvalidParams, "invalid params: \"name\" must be a string"};
  }
  const Tool* tool = nullptr;
  // Runs to the end without a break, so if two tools share a name the later one is called.
  for (const auto& t : tools_) {
    if (t.name == name->get_ref<const std::string&>()) tool = &t;
  }
  if (tool == nullptr) throw RpcError{kInvalidParams, "unknown tool: " + name->get<std::string>()};

  static const Json kNoArguments = Json::object();
  const Json* given_arguments = &kNoArguments;  // not copied: see handle_line
  // An explicit null counts as no arguments; a tool with required ones then reports the first as
  // missing.
  if (const auto given = params.find("arguments"); given != params.end() && !given->is_null()) {
    if (!given->is_object()) throw RpcError{kInvalidParams, "invalid params: \"arguments\" must be an object"};
    given_arguments = &*given;
  }
  const Json& arguments = *given_arguments;
  // Kept outside the try below, so that the tool never sees arguments that failed the check.
  check_arguments(*tool, arguments);

  ToolReply reply;
  try {
    reply = tool->run(arguments);
  } catch (const std::exception& e) {
    // The reply is replaced as a whole, so a tool that throws leaves no after_sent action.
    reply = ToolReply{e.what(), true, {}, {}};
  }
  after_sent = std::move(reply.after_sent);
  Json result = Json::object();
  result["content"] = Json::array({Json{{"type", "text"}, {"text", std::move(reply.text)}}});
  if (!reply.note.empty()) result["content"].push_back(Json{{"type", "text"}, {"text", std::move(reply.note)}});
  result["isError"] = reply.is_error;
  return result;
}

namespace {

enum class LineRead { Line, TooLong, End };

// One line of `in` into `line`, without its line feed. A last line without a
// line feed counts. Bytes beyond kMaxLineBytes are read and dropped.
LineRead read_line(std::FILE* in, std::string& line) {
  line.clear();
  bool too_long = false;
  bool any = false;
  // The int matters: a char could not tell the byte 0xFF from EOF.
  for (int c = std::getc(in); c != EOF; c = std::getc(in)) {
    // Tells an empty line, which is returned as a Line, from the end of input, where not even a
    // line feed was read.
    any = true;
    if (c == '\n') break;
    if (too_long) continue;
    // Tested before the byte is added, so a line of exactly kMaxLineBytes is still accepted.
    // Reading goes on to the line feed, which lets the next call start at a fresh message.
    if (line.size() == kMaxLineBytes) {
      too_long = true;
      // Give the memory back (a line can grow to kMaxLineBytes).
      line.clear();
      line.shrink_to_fit();
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  if (!any) return LineRead::End;
  return too_long ? LineRead::TooLong : LineRead::Line;
}

}  // namespace

// Returns true at the end of input, and false with `diagnostic` set when a reply could not be
// written.
bool serve_lines(McpServer& server, std::FILE* in, std::FILE* out, std::string& diagnostic) {
  std::string line;
  for (;;) {
    const auto read = read_line(in, line);
    if (read == LineRead::End) return true;
    std::optional<McpResponse> response;
    if (read == LineRead::TooLong) {
      response = McpResponse{error_line(nullptr, kParseError, "parse error: line longer than 16 MiB"), {}};
    } else {
      response = server.handle_line(line);
    }
    if (!response) continue;
    response->line += '\n';
    const bool written = std::fwrite(response->line.data(), 1, response->line.size(), out) == response->line.size();
    // Flushed after every reply, because the client may wait for it before sending more and a
    // buffered reply would stall both sides.
    if (!written || std::fflush(out) != 0) {
      diagnostic = "standard output closed; the client is gone";
      return false;
    }
    if (response->after_sent) response->after_sent();
  }
}

}  // namespace kiv::claude
