// `kiv mcp` through the real tool: a scripted client drives whole sessions
// over pipes and checks every response line (handshake, version choice, each
// tool's record, every kind of bad input), one exchange at a time to show
// that each answer is flushed as it is made, and end of input ending the
// server with status 0. Also the line loop's promise that work tied to a
// response runs only once the response was written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "claude/mcp_server.hpp"

#ifndef _WIN32

#include <signal.h>
#include <unistd.h>

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "support/child.hpp"
#include "support/kiv_tool.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using kiv::test::EnvChanges;
using kiv::test::RunOptions;
using kiv::test::RunResult;

// Shared by the tests that run the real tool: the home and kivery helpers come from the base
// fixture, and `stored` reads the spool behind the server's back, so a test can compare what the
// server said with what it left on disk.
class McpTest : public kiv::test::TempHomeTest {
 protected:
  // One session: every line of `lines` sent, then end of input.
  RunResult session(const std::vector<std::string>& lines, EnvChanges env = {{"KIV", "me"}}) {
    // The child's environment is built from the fixture's home and `env`. By default KIV is "me",
    // so a session acts as agent "me" unless a test passes its own changes.
    RunOptions options;
    options.env = kiv::test::tool_environment(home(), env);
    // The whole input is prepared before the server starts, so `session` shows the order and
    // content of answers but not when each was written; tests that need the timing drive a
    // KivProcess instead.
    for (const auto& line : lines) options.input += line + "\n";
    return run_kiv({"mcp"}, options);
  }

  // Splits at line feeds without inventing an empty last line: "a\nb\n" gives two entries,
  // "a\n\nb" gives three, and text with no final line feed keeps its tail as an entry. Empty text
  // gives an empty list.
  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      // Without a further line feed, `end` is npos and the length far too large; substr cuts it to
      // what is left, so the tail is still added before the loop breaks.
      lines.push_back(text.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return lines;
  }

  // (from_id, body) of every message in a perch's spool, oldest first.
  std::vector<std::pair<std::string, std::string>> stored(std::string_view id) {
    // A spool that cannot be opened or has no readable table gives an empty list, not a test
    // failure. The ring tests rely on this when they poll for a message that may not have been
    // stored yet.
    std::vector<std::pair<std::string, std::string>> rows;
    auto db = kiv::Database::open(kivery() / std::string(id) / "spool.db", 5000);
    if (!db) return rows;
    auto stmt = db->prepare("SELECT from_id, body FROM messages ORDER BY id", "read");
    if (!stmt) return rows;
    while (true) {
      auto step = stmt->step();
      // A failed step ends the loop just as Done does, so after a read error the caller gets the
      // rows read so far and its comparison shows the difference.
      if (!step || *step == kiv::Statement::Step::Done) break;
      rows.emplace_back(stmt->column_text(0).value_or(""), stmt->column_text(1).value_or(""));
    }
    return rows;
  }
};

// A null `params` leaves the key out altogether, so request(2, "tools/list", nullptr) sends a
// message without "params", not one with "params":null.
std::string request(const Json& id, const std::string& method, const Json& params) {
  Json r{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) r["params"] = params;
  return r.dump();
}

// Builds a tools/call request that always carries "arguments", if only as an empty object. Tests
// that want the key missing, or of the wrong type, use `request` directly.
std::string call(int id, const std::string& tool, const Json& arguments) {
  return request(id, "tools/call", Json{{"name", tool}, {"arguments", arguments}});
}

// Json is the ordered variant, so dump() writes the keys in the order given here. The expected
// lines are compared with the server's output byte for byte, which makes key order part of the
// test.
std::string result_line(const Json& id, const Json& result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump();
}

// A tool's record travels as a string inside the response, so dump() escapes it once more: the
// {"target":"p"} passed here appears in the line as {\"target\":\"p\"}.
std::string tool_line(int id, const std::string& text, bool is_error) {
  return result_line(id, Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}, {"isError", is_error}});
}

// Passing nullptr as `id` gives "id":null, the form expected where no usable id could be taken
// from the input.
std::string error_line(const Json& id, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}}.dump();
}

TEST_F(McpTest, ASessionGetsTheHandshakeTheToolsAndEachToolsRecord) {
  // The descriptor says "live" but names a process that is dead. That is why the list call below
  // expects p with "is_live":true and yet "online":false.
  write(make_perch("p") / "info.json", descriptor("live", std::to_string(kiv::test::dead_pid())));
  const std::vector<std::string> input = {
      request(1, "initialize",
              Json{{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()},
                   {"clientInfo", Json{{"name", "test"}, {"version", "1"}}}}),
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      request(2, "tools/list", nullptr),
      call(3, "send", Json{{"target", "p"}, {"message", "  build is green  "}}),
      call(4, "send", Json{{"target", "ghost"}, {"message", "hello"}}),
      call(5, "send", Json{{"target", "p"}, {"message", " \n "}}),
      call(6, "list", Json::object()),
      call(7, "list", Json{{"online", true}}),
      request(8, "tools/call", Json{{"name", "doctor"}}),
      request("s-9", "ping", nullptr),
  };
  // Ten lines go in and nine come out: the initialized notification has no id and gets no answer.
  // From there on the index in `out` is one less than the request's number.
  const RunResult r = session(input);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  const auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 9u) << r.out;

  const auto init = Json::parse(out[0]);
  EXPECT_EQ(init.at("id"), 1);
  EXPECT_EQ(init.at("result").at("protocolVersion"), "2025-06-18");
  EXPECT_EQ(init.at("result").at("capabilities").dump(), R"({"tools":{}})");
  EXPECT_EQ(init.at("result").at("serverInfo").at("name"), "kiv");
  EXPECT_FALSE(init.at("result").at("serverInfo").at("version").get<std::string>().empty());
  EXPECT_NE(init.at("result").at("instructions").get<std::string>().find("not from the user"), std::string::npos);

  const auto tools = Json::parse(out[1]).at("result").at("tools");
  // Names are collected in the order the server lists them and compared as a list, so a reordered,
  // added or dropped tool fails the test.
  std::vector<std::string> names;
  for (const auto& tool : tools) {
    names.push_back(tool.at("name"));
    EXPECT_FALSE(tool.at("description").get<std::string>().empty());
    EXPECT_EQ(tool.at("inputSchema").at("type"), "object");
    EXPECT_EQ(tool.at("inputSchema").at("additionalProperties"), false);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"send", "list", "inbox", "ring", "whoami", "doctor"}));
  // Index 3 is "ring" by the order checked just above; a change to the tool order must change this
  // index too.
  const auto ring_schema = tools.at(3).at("inputSchema");
  // Two plain strings in braces make a JSON array here, ["target","message"], since the library
  // builds an object only from pairs. The order of the required names therefore counts.
  EXPECT_EQ(ring_schema.at("required"), (Json{"target", "message"}));
  EXPECT_EQ(ring_schema.at("properties").at("timeout_seconds").at("type"), "integer");
  EXPECT_EQ(ring_schema.at("properties").at("timeout_seconds").at("minimum"), 1);
  EXPECT_EQ(ring_schema.at("properties").at("timeout_seconds").at("maximum"), 300);

  // Call 3 alone queues something. Calls 4 and 5 answer with a record too, but with isError true:
  // a refused send is a tool result the model can read, not a protocol error.
  EXPECT_EQ(out[2], tool_line(3, R"({"target":"p","status":"queued","queued":true})", false));
  EXPECT_EQ(out[3], tool_line(4, R"({"target":"ghost","status":"no_perch","queued":false})", true));
  EXPECT_EQ(out[4], tool_line(5, R"({"target":"p","status":"empty_message","queued":false})", true));
  // "pending":1 counts the message of call 3, which shows that the refused calls 4 and 5 added
  // nothing to p's spool.
  EXPECT_EQ(out[5], tool_line(6, R"({"online":[],"offline":[{"id":"p","pending":1,"state":"live","online":false,"is_live":true}]})",
                              false));
  // The online filter empties both lists: p is left out although its is_live is true, because its
  // process is gone.
  EXPECT_EQ(out[6], tool_line(7, R"({"online":[],"offline":[]})", false));
  const auto doctor = Json::parse(out[7]).at("result");
  EXPECT_EQ(doctor.at("isError"), false);
  // The record is parsed a second time because the text is JSON held in a JSON string. The request
  // carried no "arguments" at all, so this also shows that a tool without required arguments
  // accepts that.
  EXPECT_EQ(Json::parse(doctor.at("content").at(0).at("text").get<std::string>()).at("checks").size(), 6u);
  // A string id comes back as the same string; the ids of the other requests are numbers and stay
  // numbers.
  EXPECT_EQ(out[8], result_line("s-9", Json::object()));

  // The message went out under $KIV, trimmed.
  EXPECT_EQ(stored("p"), (std::vector<std::pair<std::string, std::string>>{{"me", "build is green"}}));
}

// The delivered flag of each message in a perch's spool, oldest first:
// "body=flag".
std::vector<std::string> delivered_flags(const fs::path& spool) {
  // An unreadable spool gives a marker entry and not an empty list, so a comparison with expected
  // flags fails and prints the reason. The flag follows the last "=", so callers that want it
  // alone look at the entry's final character.
  std::vector<std::string> out;
  auto db = kiv::Database::open(spool, 5000);
  if (!db) return {"<no spool>"};
  auto stmt = db->prepare("SELECT body, delivered FROM messages ORDER BY id", "read");
  if (!stmt) return {"<no table>"};
  while (true) {
    auto step = stmt->step();
    if (!step || *step == kiv::Statement::Step::Done) break;
    out.push_back(stmt->column_text(0).value_or("") + "=" + std::to_string(stmt->column_int64(1)));
  }
  return out;
}

TEST_F(McpTest, InboxGivesThePendingMessagesAsInboxJsonAndMarksThemOnceSent) {
  for (const auto& [from, body] : std::vector<std::pair<std::string, std::string>>{
           {"alice", "one"}, {"bob", "two\n\"quoted\""}, {"alice", "three"}}) {
    // The second body has a line feed and quotes, so that the comparison covers escaping both in
    // the record and in the line around it.
    ASSERT_TRUE(kiv::enqueue("me", from, body, kiv::kivery_dir()).has_value());
  }
  const fs::path spool = kivery() / "me" / "spool.db";
  auto db = kiv::Database::open(spool, 5000);
  ASSERT_TRUE(db.has_value());
  // One fixed time for all rows lets the expected record be written out in full. Order does not
  // suffer: the rows are expected by id.
  ASSERT_TRUE(db->exec("UPDATE messages SET created_at = 1700000000", "fix times").has_value());

  // The peek comes first on purpose. If it marked what it showed, the second call would give
  // message 3 instead of the same first two.
  RunResult r = session({call(1, "inbox", Json{{"peek", true}, {"limit", 2}}), call(2, "inbox", Json{{"limit", 2}})});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  const std::string first_two =
      R"([{"id":1,"from":"alice","body":"one","created_at":1700000000},)"
      R"({"id":2,"from":"bob","body":"two\n\"quoted\"","created_at":1700000000}])";
  // The third is beyond the limit, and the result says it waits.
  const auto with_note = [&](int id) {
    // The record stays pure JSON in the first text and the note goes in a second one. Three
    // pending less the limit of two leaves the "1 more message".
    return result_line(id, Json{{"content", Json::array({Json{{"type", "text"}, {"text", first_two}},
                                                           Json{{"type", "text"},
                                                                {"text", "1 more message is waiting: call inbox again "
                                                                         "for it."}}})},
                                {"isError", false}});
  };
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{with_note(1), with_note(2)}));
  // Read after the server has ended, so the marking of the last response is included. Message
  // three was only counted, not given, and keeps its 0.
  EXPECT_EQ(delivered_flags(spool), (std::vector<std::string>{"one=1", "two\n\"quoted\"=1", "three=0"}));

  // The same objects as `kiv inbox --json`, one per line there.
  RunOptions options;
  options.env = kiv::test::tool_environment(home(), {{"KIV", "me"}});
  // The command peeks, so message three is still pending for the session that follows. If this
  // read took it, call 3 would have nothing to give.
  const RunResult cli = run_kiv({"inbox", "--peek", "--json"}, options);
  // Call 4 comes back empty in the same session: the messages given by call 3 were marked before
  // the next line was handled.
  r = session({call(3, "inbox", Json::object()), call(4, "inbox", Json::object())});
  EXPECT_EQ(lines_of(r.out),
            (std::vector<std::string>{tool_line(3, "[" + lines_of(cli.out).at(0) + "]", false), tool_line(4, "[]", false)}));
  EXPECT_EQ(delivered_flags(spool), (std::vector<std::string>{"one=1", "two\n\"quoted\"=1", "three=1"}));
  // The marker file goes once nothing is pending; the test of an inbox held by another reader
  // checks that it stays while a message waits.
  EXPECT_FALSE(fs::exists(kivery() / "me" / ".has-messages"));

  // A response that cannot be written marks nothing.
  ASSERT_TRUE(kiv::enqueue("me", "alice", "four", kiv::kivery_dir()).has_value());
  // `options` is used again and still holds the environment with KIV set to "me"; only the input
  // and the broken output are new.
  options.input = call(5, "inbox", Json::object()) + "\n";
  options.stdout_broken = true;
  r = run_kiv({"mcp"}, options);
  // Rows come oldest first, so the last entry is the message just queued. It must still be
  // pending, or a message nobody saw would be lost.
  EXPECT_EQ(delivered_flags(spool).back(), "four=0");
}

// Claude Code hands the model a tool result whole only up to 50,000
// characters: an inbox result stays within 40,000 bytes, gives whole
// messages only (in a second text, what it left out and how many more
// wait), and marks only the messages it gave.
TEST_F(McpTest, InboxStaysWithinClaudeCodesLimitAndMarksOnlyWhatItGaveWhole) {
  struct Case {
    const char* name;
    std::vector<std::string> bodies;
    std::size_t given;  // whole in the first call
    const char* note;   // in the first call's note
  };
  std::vector<std::string> many;
  // The number at the end makes each body different, which the comparison by body further down
  // needs. A body has 1001 to 1003 bytes.
  for (int i = 0; i < 200; ++i) many.push_back(std::string(1000, 'm') + std::to_string(i));
  const std::vector<Case> cases = {
      {"many that fit one by one", many, 37, "163 more messages are waiting: call inbox again for them."},
      {"one huge message, then a small one", {std::string(1 << 20, 'x'), "small"}, 1,
       "One message is longer than this tool can return whole; left unread (read with the command kiv inbox):\n"
       "message 1 from \"alice\" (1048576 bytes)"},
      {"bodies that escape to six bytes a byte", {std::string(5000, '\x02'), std::string(8000, '\x03'), "x"}, 2,
       "One message is longer"},
  };
  const fs::path spool = kivery() / "me" / "spool.db";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from nothing keeps one case's messages out of the next and starts the ids afresh,
    // which the "message 1" in the second case's note depends on.
    fs::remove_all(kivery());
    for (const auto& body : c.bodies) ASSERT_TRUE(kiv::enqueue("me", "alice", body, kiv::kivery_dir()).has_value());
    // The limit of 1000 is above the number of messages in each case, so it is size and not count
    // that decides what is given.
    const RunResult r = session({call(1, "inbox", Json{{"limit", 1000}})});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 1u);
    const Json content = Json::parse(lines[0]).at("result").at("content");
    const std::string text = content.at(0).at("text");
    // The bound holds for the record and the note together, so a long note must not push the
    // result over it.
    std::size_t all = text.size();
    if (content.size() > 1) all += content.at(1).at("text").get<std::string>().size();
    EXPECT_LE(all, 40000u);
    const Json given = Json::parse(text);
    EXPECT_EQ(given.size(), c.given);
    ASSERT_EQ(content.size(), 2u);
    // rfind with position 0 can match only at the start, so this is a prefix test: `note` may be
    // the first part of a longer text, as in the third case.
    EXPECT_EQ(content.at(1).at("text").get<std::string>().rfind(c.note, 0), 0u) << content.at(1).at("text");
    // Marked: exactly the messages given, each whole; the rest stay
    // pending (delivered rows beyond the newest few are dropped).
    std::vector<std::string> left;
    // Works out from the response itself what should remain: a body that does not appear
    // unshortened in `given` is expected as still pending. Bodies are queued in order, so `left`
    // has the order of the spool.
    for (const auto& body : c.bodies) {
      bool whole = false;
      for (const auto& m : given) whole = whole || m.at("body") == body;
      if (!whole) left.push_back(body + "=0");
    }
    std::vector<std::string> pending;
    for (const auto& flag : delivered_flags(spool)) {
      // Only pending rows are compared. Asking for "=1" on the given ones would fail for those
      // already dropped from the spool.
      if (flag.back() == '0') pending.push_back(flag);
    }
    EXPECT_EQ(pending, left);
  }
}

// Messages too long for the inbox tool are announced and left pending; a
// message behind as many of them as one call looks at must still be given
// by some call, as the note promises ("call inbox again").
TEST_F(McpTest, AMessageBehindAsManyTooLongOnesAsACallTakesIsGivenByALaterCall) {
  // Each of these bodies is beyond the 40,000 bytes by itself, so none of the twenty can be given
  // whole by a call of any limit.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(kiv::enqueue("me", "alice", std::string(50000, 'x'), kiv::kivery_dir()));
  ASSERT_TRUE(kiv::enqueue("me", "alice", "small", kiv::kivery_dir()));
  bool given = false;
  std::string note;
  // Each round is a new server process, so whatever lets a later call get past the long messages
  // has to outlast the server that announced them. Three rounds are the most the test allows.
  for (int call_number = 1; call_number <= 3 && !given; ++call_number) {
    const RunResult r = session({call(call_number, "inbox", Json::object())});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Json content = Json::parse(r.out).at("result").at("content");
    for (const auto& m : Json::parse(content.at(0).at("text").get<std::string>())) given = given || m.at("body") == "small";
    note = content.size() > 1 ? content.at(1).at("text").get<std::string>() : "";
  }
  // On failure only the last 300 characters of the note are printed, since it may name many
  // messages.
  EXPECT_TRUE(given) << note.substr(note.size() > 300 ? note.size() - 300 : 0);
  // The small message was queued last, so it is the last row, and having been given it must be
  // marked.
  EXPECT_EQ(delivered_flags(kivery() / "me" / "spool.db").back(), "small=1");
}

// An inbox call that does not get its turn within the bound (another reader
// holds the perch) reads nothing and says so; a peek waits for nobody.
TEST_F(McpTest, InboxWithoutItsTurnReadsNothingAndSaysSo) {
  ASSERT_TRUE(kiv::enqueue("me", "alice", "one", kiv::kivery_dir()).has_value());
  const fs::path spool = kivery() / "me" / "spool.db";
  {
    // The test itself plays the other reader and keeps the lock for the whole session. Call 1 has
    // to give up by itself and the server must then go on to call 2, which gets its answer while
    // the lock is still held.
    const kiv::DirectoryLock other_reader(kivery() / "me");
    ASSERT_TRUE(other_reader.held());
    const RunResult r = session({call(1, "inbox", Json::object()), call(2, "inbox", Json{{"peek", true}})});
    EXPECT_EQ(r.exit_code, 0);
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], tool_line(1,
                                  "another reader of this inbox has held it for over two seconds; nothing read, "
                                  "the messages stay pending: try again",
                                  true));
    // The record is a string within the line, so its quotes carry a backslash there; the raw
    // literal looks for exactly those bytes.
    EXPECT_NE(lines[1].find(R"(\"body\":\"one\")"), std::string::npos) << lines[1];
  }
  EXPECT_EQ(delivered_flags(spool), (std::vector<std::string>{"one=0"}));
  // The marker must survive the refused read, since the message is still waiting.
  EXPECT_TRUE(fs::exists(kivery() / "me" / ".has-messages"));
}

// Readers of one perch running at once (the MCP server of a session, its
// hooks, a kiv inbox): each message reaches one of them, once.
TEST_F(McpTest, InboxCallsOfServersRunningAtOnceGiveEachMessageOnce) {
  // The bodies are short enough for all 300 to fit one result, so one server may take everything
  // and the others nothing. The test does not care how they are shared out, only that nothing is
  // lost or doubled.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(kiv::enqueue("me", "alice", "m" + std::to_string(i), kiv::kivery_dir()));
  const auto env = kiv::test::tool_environment(home(), {{"KIV", "me"}});
  std::vector<std::unique_ptr<kiv::test::KivProcess>> servers;
  // All three processes are started before the first is sent its call, which gives their reads the
  // chance to overlap.
  for (int i = 0; i < 3; ++i) {
    servers.push_back(std::make_unique<kiv::test::KivProcess>(std::vector<std::string>{"mcp"}, env, true));
  }
  for (auto& server : servers) {
    ASSERT_TRUE(server->write_input(call(1, "inbox", Json{{"limit", 1000}}) + "\n"));
    server->close_input();
  }
  // Counts how often each body was shown across the servers. 300 keys mean none was lost, and a
  // count of 1 for each means none was given twice; an empty result "[]" adds nothing.
  std::map<std::string, int> shown;
  for (auto& server : servers) {
    // A server is waited for before its output is parsed, so the line is complete by then.
    ASSERT_EQ(server->wait_exit(std::chrono::seconds(30)), 0) << server->err();
    const auto text = Json::parse(server->out()).at("result").at("content").at(0).at("text").get<std::string>();
    for (const auto& message : Json::parse(text)) ++shown[message.at("body").get<std::string>()];
  }
  EXPECT_EQ(shown.size(), 300u);
  for (const auto& [body, times] : shown) EXPECT_EQ(times, 1) << body;
}

TEST_F(McpTest, InboxAndWhoamiNeedAUsableAgentId) {
  // Calls 3 and 4 lie just outside the accepted limits of 1 to 1000. Such argument errors are
  // protocol errors with code -32602, unlike a tool's own failure, which is a result with isError
  // true.
  const std::vector<std::string> input = {call(1, "whoami", Json::object()), call(2, "inbox", Json::object()),
                                          call(3, "inbox", Json{{"limit", 0}}),
                                          call(4, "inbox", Json{{"limit", 1001}}),
                                          call(5, "whoami", Json{{"id", "x"}})};
  RunResult r = session(input);
  EXPECT_EQ(r.exit_code, 0);
  auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 5u) << r.out;
  // "me" has no perch in this test. Both tools still succeed: whoami says it is not live, and the
  // inbox is simply empty.
  EXPECT_EQ(out[0], tool_line(1, R"({"kiv_id":"me","is_live":false})", false));
  EXPECT_EQ(out[1], tool_line(2, "[]", false));
  EXPECT_EQ(Json::parse(out[2]).at("error").at("code"), -32602);
  EXPECT_EQ(Json::parse(out[3]).at("error").at("code"), -32602);
  EXPECT_EQ(out[4], error_line(5, -32602, "invalid arguments for tool whoami: unknown argument \"id\""));
  EXPECT_FALSE(fs::exists(kivery() / "me")) << "an empty inbox makes nothing";

  // Three ways to have no usable id: KIV not given, one with a path separator, and one that is
  // empty. The texts are left open here; they must only be there and be flagged as errors.
  for (const EnvChanges& env : {EnvChanges{}, EnvChanges{{"KIV", "a/b"}}, EnvChanges{{"KIV", ""}}}) {
    r = session({call(1, "whoami", Json::object()), call(2, "inbox", Json::object())}, env);
    EXPECT_EQ(r.exit_code, 0);
    out = lines_of(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    for (const auto& line : out) {
      const auto result = Json::parse(line).at("result");
      EXPECT_EQ(result.at("isError"), true) << line;
      EXPECT_FALSE(result.at("content").at(0).at("text").get<std::string>().empty());
    }
  }
  // The id "a/b" must not have been used as a path, which would have left a directory "a" behind.
  EXPECT_FALSE(fs::exists(kivery() / "a"));
}

TEST_F(McpTest, InitializeAnswersWithTheClientsVersionWhenKnownElseTheNewest) {
  struct Case {
    // Held as JSON and not as a string, so that a number and null can be asked for as well.
    Json asked;
    std::string answered;  // empty: invalid params
  };
  // Versions match as exact strings: "2024-11-5" is not taken for "2024-11-05" and gets the
  // newest, just like the unknown 2099 date and the empty string. A value that is no string is
  // refused instead.
  const std::vector<Case> cases = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2099-01-01", "2025-11-25"}, {"", "2025-11-25"},
      {"2024-11-5", "2025-11-25"},  {20241105, ""},               {nullptr, ""},
  };
  std::vector<std::string> input;
  int id = 0;
  // Ids count up from 1 in the order of the table, so the answer at index i must have id i + 1.
  // All requests share one session, so initialize is also shown to answer more than once.
  for (const auto& c : cases) input.push_back(request(++id, "initialize", Json{{"protocolVersion", c.asked}}));
  // The last two requests lack the version, one with empty params and one with none. Both get the
  // same error as a version of the wrong type.
  input.push_back(request(++id, "initialize", Json::object()));
  input.push_back(request(++id, "initialize", nullptr));
  const RunResult r = session(input);
  EXPECT_EQ(r.exit_code, 0);
  const auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), cases.size() + 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i < cases.size() ? cases[i].asked.dump() : "no protocolVersion");
    const auto response = Json::parse(out[i]);
    EXPECT_EQ(response.at("id"), static_cast<int>(i) + 1);
    // Takes the error branch both for table rows with no expected version and for the two requests
    // past the table's end; testing the index first keeps cases[i] in range.
    if (i < cases.size() && !cases[i].answered.empty()) {
      EXPECT_EQ(response.at("result").at("protocolVersion"), cases[i].answered);
    } else {
      EXPECT_EQ(out[i], error_line(static_cast<int>(i) + 1, -32602,
                                   "invalid params: \"protocolVersion\" must be a string"));
    }
  }
}

TEST_F(McpTest, BadInputGetsItsErrorAndNeverEndsTheServer) {
  struct Case {
    std::string line;
    std::string response;  // empty: no response at all
  };
  // An error repeats the request's id where that is a string or a number, even when another part
  // of the request is wrong, and has null otherwise. A line with an id but no method is an error
  // for id 2, yet id 99 also carries "result" and so counts as a client's response and gets
  // silence.
  const std::vector<Case> cases = {
      {"{not json", error_line(nullptr, -32700, "parse error: not JSON")},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"} trailing", error_line(nullptr, -32700, "parse error: not JSON")},
      {"\xff\xfe", error_line(nullptr, -32700, "parse error: not JSON")},
      {"[]", error_line(nullptr, -32600, "invalid request: not a JSON object")},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", error_line(nullptr, -32600, "invalid request: not a JSON object")},
      {"42", error_line(nullptr, -32600, "invalid request: not a JSON object")},
      {R"({"jsonrpc":"2.0","id":2})", error_line(2, -32600, "invalid request: \"method\" must be a string")},
      {R"({"jsonrpc":"2.0","id":3,"method":7})", error_line(3, -32600, "invalid request: \"method\" must be a string")},
      {R"({"jsonrpc":"1.0","id":4,"method":"ping"})", error_line(4, -32600, "invalid request: \"jsonrpc\" must be \"2.0\"")},
      {R"({"id":5,"method":"ping"})", error_line(5, -32600, "invalid request: \"jsonrpc\" must be \"2.0\"")},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       error_line(nullptr, -32600, "invalid request: \"id\" must be a string or a number")},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
       error_line(nullptr, -32600, "invalid request: \"id\" must be a string or a number")},
      {R"({"jsonrpc":"2.0","id":6,"method":"ping","params":"x"})",
       error_line(6, -32600, "invalid request: \"params\" must be an object")},
      {R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})", error_line(7, -32601, "method not found: resources/list")},
      {request(8, "tools/call", Json{{"name", "fly"}}), error_line(8, -32602, "unknown tool: fly")},
      {request(9, "tools/call", Json::object()), error_line(9, -32602, "invalid params: \"name\" must be a string")},
      {request(10, "tools/call", Json{{"name", "send"}, {"arguments", Json{{"target", "p"}}}}),
       error_line(10, -32602, "invalid arguments for tool send: missing \"message\"")},
      {request(11, "tools/call", Json{{"name", "send"}, {"arguments", Json{{"target", 1}, {"message", "m"}}}}),
       error_line(11, -32602, "invalid arguments for tool send: \"target\" must be a string")},
      {request(12, "tools/call", Json{{"name", "list"}, {"arguments", Json{{"online", "yes"}}}}),
       error_line(12, -32602, "invalid arguments for tool list: \"online\" must be a boolean")},
      {request(13, "tools/call", Json{{"name", "doctor"}, {"arguments", Json{{"fix", true}}}}),
       error_line(13, -32602, "invalid arguments for tool doctor: unknown argument \"fix\"")},
      {request(14, "tools/call", Json{{"name", "list"}, {"arguments", Json::array()}}),
       error_line(14, -32602, "invalid params: \"arguments\" must be an object")},
      // Notifications and client responses are never answered, known or not.
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})", ""},
      {R"({"jsonrpc":"2.0","method":"no/such/notification"})", ""},
      {R"({"method":"tools/call"})", ""},
      {R"({"jsonrpc":"2.0","id":99,"result":{}})", ""},
      {"", ""},
      {"  \t\r", ""},
      {request("last", "ping", nullptr) + "\r", result_line("last", Json::object())},
  };
  std::vector<std::string> input;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    input.push_back(c.line);
    // Silent cases add nothing to `expected`. An answer to one of them would shift the rest and
    // fail the comparison of the whole list, which also checks the order.
    if (!c.response.empty()) expected.push_back(c.response);
  }
  const RunResult r = session(input);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(lines_of(r.out), expected);
}

// Lines nested deeper than the server parses, wherever the deep value sits
// (params, arguments, a key followed by another key: copying the pairs of
// an object ran the stack out in the parser), each get a parse error and
// the server lives on to the next line. Nesting within the bound, and
// brackets inside strings, are answered as usual.
TEST_F(McpTest, LinesNestedTooDeepGetAParseErrorWithoutEndingTheServer) {
  // nested(3) is "[[[]]]": well-formed JSON whose only trouble is its depth.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string deep = nested(200000);
  // 510 levels of list inside params, inside the message: 512 in all.
  const std::string deepest_allowed = nested(510);
  // Brackets within a string add no depth. In request 8 they are followed by an escaped quote and
  // a brace, so a depth count that took that quote for the end of the string would go wrong.
  const std::string brackets_in_text(100000, '[');
  // Requests 6 and 7 sit on either side of the bound: message, params and 510 lists make 512
  // levels and pass, while one more list around them makes 513 and fails.
  const std::vector<std::string> input = {
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"deep":)" + deep + "}}",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list","deep":)" + deep + "}}",
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"send","arguments":{"target":"p","message":)" +
          deep + "}}}",
      R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":)" + deep + "}}",
      deep,
      R"({"jsonrpc":"2.0","id":5,"method":"ping","params":{"deep":)" + nested(100000) + R"(,"more":1}})",
      R"({"jsonrpc":"2.0","id":6,"method":"ping","params":{"deep":)" + deepest_allowed + R"(,"more":1}})",
      R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"deep":[)" + deepest_allowed + R"(],"more":1}})",
      R"({"jsonrpc":"2.0","id":8,"method":"ping","params":{"text":")" + brackets_in_text + R"(\"{","more":1}})",
      request(9, "ping", nullptr),
  };
  const RunResult r = session(input);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto out = lines_of(r.out);
  // One answer for each line, refused or not. The printed output is cut to 2000 characters because
  // the lines in play can be very long.
  ASSERT_EQ(out.size(), 10u) << r.out.substr(0, 2000);
  // The id is null even for lines that carry one: a line refused for its depth gives the same
  // error as one that could not be parsed.
  const std::string too_deep = error_line(nullptr, -32700, "parse error: nested deeper than 512 levels");
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(out[i], too_deep) << i;
  EXPECT_EQ(out[6], result_line(6, Json::object()));
  EXPECT_EQ(out[7], too_deep);
  EXPECT_EQ(out[8], result_line(8, Json::object()));
  EXPECT_EQ(out[9], result_line(9, Json::object()));
}

TEST_F(McpTest, RingRefusesWhatSendRefusesQueuesForAnOfflineAgentAndBoundsItsTimeout) {
  // A live descriptor with a dead process again: bob has a perch that can take messages, but
  // nobody is online to answer.
  write(make_perch("bob") / "info.json", descriptor("live", std::to_string(kiv::test::dead_pid())));
  // Call 1 is the only one that may store anything. Calls 2 to 4 fail as tool results, and calls 5
  // to 9 fail on their arguments: 0 and 301 lie just outside the range, "60" has the wrong type,
  // and 1.5 is no integer.
  const std::vector<std::string> input = {
      call(1, "ring", Json{{"target", "bob"}, {"message", "are you there"}, {"timeout_seconds", 300}}),
      call(2, "ring", Json{{"target", "ghost"}, {"message", "hello"}}),
      call(3, "ring", Json{{"target", "bob"}, {"message", " \n "}}),
      call(4, "ring", Json{{"target", "me"}, {"message", "hello"}}),
      call(5, "ring", Json{{"target", "bob"}, {"message", "m"}, {"timeout_seconds", 0}}),
      call(6, "ring", Json{{"target", "bob"}, {"message", "m"}, {"timeout_seconds", 301}}),
      call(7, "ring", Json{{"target", "bob"}, {"message", "m"}, {"timeout_seconds", "60"}}),
      call(8, "ring", Json{{"target", "bob"}, {"message", "m"}, {"timeout_seconds", 1.5}}),
      call(9, "ring", Json{{"target", "bob"}}),
  };
  RunResult r = session(input);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), input.size()) << r.out;
  // Queued for an offline agent is a success with a null reply, not an error, even with the
  // longest timeout allowed.
  EXPECT_EQ(out[0], tool_line(1, R"({"target":"bob","status":"queued","reply":null})", false));
  EXPECT_EQ(out[1], tool_line(2, R"({"target":"ghost","status":"no_perch","reply":null})", true));
  EXPECT_EQ(out[2], tool_line(3, R"({"target":"bob","status":"empty_message","reply":null})", true));
  const auto to_itself = Json::parse(out[3]).at("result");
  EXPECT_EQ(to_itself.at("isError"), true);
  EXPECT_NE(to_itself.at("content").at(0).at("text").get<std::string>().find("oneself"), std::string::npos);
  const std::string bounds = "invalid arguments for tool ring: \"timeout_seconds\" must be an integer from 1 to 300";
  // One text covers wrong range and wrong type alike. Ids start at 1, so the answer to `id` stands
  // at id - 1.
  for (int id = 5; id <= 8; ++id) EXPECT_EQ(out[id - 1], error_line(id, -32602, bounds));
  EXPECT_EQ(out[8], error_line(9, -32602, "invalid arguments for tool ring: missing \"message\""));
  EXPECT_EQ(stored("bob"), (std::vector<std::pair<std::string, std::string>>{{"me", "are you there"}}));

  // Without a usable $KIV the reply would have nowhere to go: nothing is sent.
  for (const EnvChanges& env : {EnvChanges{}, EnvChanges{{"KIV", ""}}, EnvChanges{{"KIV", "a/b"}}}) {
    r = session({call(1, "ring", Json{{"target", "bob"}, {"message", "hi"}})}, env);
    EXPECT_EQ(r.exit_code, 0);
    const auto result = Json::parse(r.out).at("result");
    EXPECT_EQ(result.at("isError"), true) << r.out;
    EXPECT_NE(result.at("content").at(0).at("text").get<std::string>().find("KIV"), std::string::npos) << r.out;
  }
  // Still the single message from the first session, so none of the three attempts without a
  // usable id reached bob.
  EXPECT_EQ(stored("bob").size(), 1u);
}

// An online target: its listener takes the ring, the test answers as bob;
// then a ring that nobody answers times out and the server goes on.
TEST_F(McpTest, RingReturnsTheOnlineTargetsReplyOrAnErrorWhenNoneComesInTime) {
  RunOptions options;
  options.env = kiv::test::tool_environment(home());
  // Opening the perch with the test's own process id keeps bob online for as long as the test
  // runs.
  ASSERT_EQ(run_kiv({"perch", "open", "bob", "--pid", std::to_string(::getpid())}, options).exit_code, 0);
  kiv::test::KivProcess listener({"listen", "bob"}, kiv::test::tool_environment(home()));
  // The ring must not go out before the listener is ready, so the test waits for its announcement
  // first.
  ASSERT_TRUE(listener.wait_for_err("listening on ", std::chrono::seconds(10))) << listener.err();

  kiv::test::KivProcess server({"mcp"}, kiv::test::tool_environment(home(), {{"KIV", "me"}}), true);
  ASSERT_TRUE(server.write_input(
      call(1, "ring", Json{{"target", "bob"}, {"message", "are you there"}, {"timeout_seconds", 30}}) + "\n"));
  using Rows = std::vector<std::pair<std::string, std::string>>;
  // Polls for up to 30 seconds (3000 times 10 ms) until the ring has been stored. Answering
  // earlier would put a reply in the spool before there was a question.
  for (int i = 0; i < 3000 && stored("bob").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(stored("bob"), (Rows{{"me", "are you there"}}));
  // The reply takes the ordinary way, a send from bob to me. Its line feed and quotes test the
  // escaping on the way back.
  ASSERT_EQ(run_kiv({"send", "--from", "bob", "me", "yes,\n\"here\""}, options).exit_code, 0);
  std::string expected = tool_line(1, R"({"target":"bob","status":"sent_and_replied","reply":"yes,\n\"here\""})", false) + "\n";
  // `out` is all the server has written so far, so equality also shows that nothing else was
  // printed before or after the answer.
  ASSERT_TRUE(server.wait_for([&](const std::string& out, const std::string&) { return out == expected; },
                              std::chrono::seconds(30)))
      << server.out() << server.err();
  // Marked once the response is written: a moment after the client reads it.
  const std::vector<std::string> marked{"yes,\n\"here\"=1"};
  // Waits up to 10 seconds for the mark and leaves the loop early when it appears; the check after
  // it decides, so a mark that never comes is a failure and not a hang.
  for (int i = 0; i < 1000 && delivered_flags(kivery() / "me" / "spool.db") != marked; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(delivered_flags(kivery() / "me" / "spool.db"), marked);

  // Nobody answers this time, and the one-second timeout keeps the test short. The expected text
  // grows by appending, because the server's output is compared from its start.
  ASSERT_TRUE(server.write_input(
      call(2, "ring", Json{{"target", "bob"}, {"message", "still there?"}, {"timeout_seconds", 1}}) + "\n"));
  // The ring record, with what it means for the model.
  expected += result_line(2, Json{{"content", Json::array({Json{{"type", "text"},
                                                                {"text", R"({"target":"bob","status":"no_reply","reply":null})"}},
                                                           Json{{"type", "text"},
                                                                {"text", "Sent to \"bob\"; no reply within 1 s. A later "
                                                                         "reply reaches your inbox."}}})},
                                  {"isError", true}}) +
              "\n";
  ASSERT_TRUE(server.wait_for([&](const std::string& out, const std::string&) { return out == expected; },
                              std::chrono::seconds(30)))
      << server.out() << server.err();
  // A ping after the timed-out ring shows that the server still reads and answers; closing the
  // input then lets it end.
  ASSERT_TRUE(server.write_input(request(3, "ping", nullptr) + "\n"));
  server.close_input();
  EXPECT_EQ(server.wait_exit(std::chrono::seconds(10)), 0);
  EXPECT_EQ(server.out(), expected + result_line(3, Json::object()) + "\n");
  EXPECT_EQ(server.err(), "");
  // The unanswered ring was delivered all the same.
  EXPECT_EQ(stored("bob"), (Rows{{"me", "are you there"}, {"me", "still there?"}}));
  // The listener does not end with the server, so it is stopped here and must exit cleanly with
  // status 0.
  listener.signal(SIGTERM);
  EXPECT_EQ(listener.wait_exit(std::chrono::seconds(10)), 0);
}

// A reply longer than Claude Code takes whole in a tool result (50,000
// characters; the inbox keeps to 40,000 bytes) reaches the model only as a
// preview: the ring tool must not mark such a reply delivered.
TEST_F(McpTest, RingMarksNoReplyLongerThanAToolResultCarriesWhole) {
  RunOptions options;
  options.env = kiv::test::tool_environment(home());
  // Same setting as the test before: bob is online through the test's own process, with a listener
  // ready before the ring is sent.
  ASSERT_EQ(run_kiv({"perch", "open", "bob", "--pid", std::to_string(::getpid())}, options).exit_code, 0);
  kiv::test::KivProcess listener({"listen", "bob"}, kiv::test::tool_environment(home()));
  ASSERT_TRUE(listener.wait_for_err("listening on ", std::chrono::seconds(10))) << listener.err();

  kiv::test::KivProcess server({"mcp"}, kiv::test::tool_environment(home(), {{"KIV", "me"}}), true);
  ASSERT_TRUE(server.write_input(
      call(1, "ring", Json{{"target", "bob"}, {"message", "send the log"}, {"timeout_seconds", 30}}) + "\n"));
  for (int i = 0; i < 3000 && stored("bob").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(stored("bob").size(), 1u);
  // 60,000 bytes are over both bounds, so no result within them can hold the reply whole.
  const std::string reply(60000, 'r');
  options.input = reply;
  // The "-" makes send read the message from its input, set just above, which keeps the long text
  // off the command line.
  ASSERT_EQ(run_kiv({"send", "--from", "bob", "me", "-"}, options).exit_code, 0);
  ASSERT_TRUE(server.wait_for([](const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; },
                              std::chrono::seconds(30)))
      << server.err();
  server.close_input();
  // The server has ended before the spool is read, so a mark made late, after the response was
  // written, would be seen too.
  EXPECT_EQ(server.wait_exit(std::chrono::seconds(10)), 0);
  const Json content = Json::parse(server.out()).at("result").at("content");
  std::size_t all = 0;
  for (const auto& item : content) all += item.at("text").get<std::string>().size();
  // The reply is made of plain letters that need no escaping, so a whole copy would be found in
  // the text as it is.
  const bool whole = content.at(0).at("text").get<std::string>().find(reply) != std::string::npos;
  EXPECT_LE(all, 40000u);
  // The expected flag follows from the response: "=1" would be right only for a reply that is both
  // whole and within 40,000 bytes. With 60,000 bytes the two cannot both hold, so "=0" is
  // expected.
  EXPECT_EQ(delivered_flags(kivery() / "me" / "spool.db"),
            (std::vector<std::string>{reply + (whole && all <= 40000 ? "=1" : "=0")}));
  listener.signal(SIGTERM);
  EXPECT_EQ(listener.wait_exit(std::chrono::seconds(10)), 0);
}

TEST_F(McpTest, EachAnswerIsWrittenBeforeTheNextRequestIsReadAndEndOfInputEndsTheServer) {
  kiv::test::KivProcess server({"mcp"}, kiv::test::tool_environment(home(), {{"KIV", "me"}}), true);
  std::string expected;
  // The next request is not sent until the answer to the last one has arrived. A server that kept
  // its answers back until more input or the end came would run into the 10-second wait on the
  // first round.
  for (int id = 1; id <= 3; ++id) {
    ASSERT_TRUE(server.write_input(request(id, "ping", nullptr) + "\n"));
    expected += result_line(id, Json::object()) + "\n";
    ASSERT_TRUE(server.wait_for([&](const std::string& out, const std::string&) { return out == expected; },
                                std::chrono::seconds(10)))
        << server.out();
  }
  // No line feed after the last request: it still counts.
  ASSERT_TRUE(server.write_input(request(4, "ping", nullptr)));
  // Closing the input is what ends the unfinished last line: the server has to answer it first and
  // only then exit with 0.
  server.close_input();
  EXPECT_EQ(server.wait_exit(std::chrono::seconds(10)), 0);
  EXPECT_EQ(server.out(), expected + result_line(4, Json::object()) + "\n");
  EXPECT_EQ(server.err(), "");
}

}  // namespace

#endif  // _WIN32

namespace {

// The line loop on its own: a tool's after_sent runs once its response was
// written and flushed, and never when the write failed.
TEST(McpLoop, AfterSentRunsOnlyOnceTheResponseIsWritten) {
  int sent = 0;
  // The reply's third member is the after_sent hook. Here it only counts, through a reference to
  // `sent`, so the count shows how often the loop ran it.
  kiv::claude::Tool tool{"t", "test tool", kiv::claude::Json{{"type", "object"}},
                         [&](const kiv::claude::Json&) { return kiv::claude::ToolReply{"ok", false, [&] { ++sent; }, {}}; }};
  kiv::claude::McpServer server({tool}, "0", "");
  const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t"}})"
                            "\n";

  // Temporary files stand in for the pipes, so the loop runs within the test process and its
  // return value can be checked directly.
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  std::fputs(input.c_str(), in);
  // Writing left the position at the end of the file; without going back to the start the loop
  // would read end of input at once and the tool would never be called.
  std::rewind(in);
  std::string diagnostic;
  // Reaching the end of the input is the normal way out and returns true; false is kept for a
  // failed write, as tested below.
  EXPECT_TRUE(kiv::claude::serve_lines(server, in, out, diagnostic));
  EXPECT_EQ(sent, 1);
  std::fclose(in);
  std::fclose(out);

#ifndef _WIN32
  // On Linux this device opens normally and fails writes for lack of space. With a buffered stream
  // the error may show up only at the flush, which is why the hook has to wait for the flush and
  // not just for the write.
  std::FILE* full = std::fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  in = std::tmpfile();
  // The first input was closed, so the same request is written to a new file and read from its
  // start again.
  std::fputs(input.c_str(), in);
  std::rewind(in);
  EXPECT_FALSE(kiv::claude::serve_lines(server, in, full, diagnostic));
  EXPECT_FALSE(diagnostic.empty());
  // Still 1 from the first run: the tool was given the same call, but the failed write kept its
  // hook from running.
  EXPECT_EQ(sent, 1);
  std::fclose(in);
  std::fclose(full);
#endif
}

}  // namespace
