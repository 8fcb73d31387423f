// kiv web through a plain HTTP client: the real tool serves a temporary
// HOME (one server for the whole program), and each test asks it what a
// browser or an attacker would.
#include <gtest/gtest.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/inbox.hpp"
#include "support/child.hpp"
#include "support/kiv_tool.hpp"
#include "support/temp_home.hpp"
#include "web/gate.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The server of this program, started once.
struct Served {
  // Declared before process, so it is destroyed after it: the directory outlives the KivProcess
  // whose server works in it.
  test::TempDir home;
  std::unique_ptr<test::KivProcess> process;
  std::string token;
  std::string base;  // the printed URL's path, before "/?token="
  int port = 0;

  // Tests write perches here directly and read stored messages back from here, beside whatever the
  // server reports.
  fs::path kivery() const { return home.path() / ".claude" / "vantle" / "kivery"; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};
// Set in SetUpTestSuite and null again after the suite. The helpers below dereference it without a
// check, so they can be called only from WebTest tests, not from the plain TEST cases further
// down.
Served* served = nullptr;

// Runs a command in the server's own home, as an agent in a terminal would, so the server has to
// notice a change made by another process.
test::RunResult kiv(const std::vector<std::string>& args, const test::EnvChanges& extra = {}) {
  test::RunOptions options;
  options.env = test::tool_environment(served->home.path(), extra);
  return test::run_kiv(args, options);
}

// A perch written as an agent leaves it: descriptor, `ready` unless `open`
// is false.
void write_perch(const std::string& id, const std::string& state, std::optional<std::uint32_t> pid, bool open = true) {
  const fs::path perch = served->kivery() / id;
  fs::create_directories(perch);
  // The id and state are pasted in without JSON escaping, so they must not contain quotes or
  // backslashes.
  std::string descriptor = "{\"kiv_id\":\"" + id + "\",\"started\":\"2026-01-01T00:00:00Z\",\"mode\":\"m\",";
  // A descriptor always names its process; "-" is one that names none.
  descriptor += "\"pid\":" + (pid ? std::to_string(*pid) : std::string("\"-\"")) + ",";
  descriptor += "\"session_id\":\"session-" + id + "\",\"state\":\"" + state + "\"}";
  // The temporary stream closes at the end of the statement, so the descriptor is complete on disk
  // before ready appears.
  std::ofstream(perch / "info.json", std::ios::binary) << descriptor;
  // Creates an empty file. Passing false does not remove a ready that is already there.
  if (open) std::ofstream(perch / "ready", std::ios::binary) << "";
}

// Reads the stored messages through the library rather than over HTTP, so a test can check what a
// request really left behind. A failed read gives an empty list, the same as a perch with no
// messages.
std::vector<std::string> pending_bodies(const std::string& id) {
  std::vector<std::string> bodies;
  auto messages = agent::pending_messages(id, 0, served->kivery());
  if (messages) {
    for (const auto& m : *messages) bodies.push_back(m.body);
  }
  return bodies;
}

class WebTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    served = new Served;
    // Two perches before the server starts, the rest made by the tests.
    write_perch("before-a", "live", std::nullopt);
    write_perch("before-b", "listener", std::nullopt, false);
    served->process = std::make_unique<test::KivProcess>(std::vector<std::string>{"web", "--json"},
                                                         test::tool_environment(served->home.path()));
    // The closing brace and newline mark the end of the JSON object, so the output can be parsed
    // as a whole once they are in.
    ASSERT_TRUE(served->process->wait_for_out("}\n", std::chrono::seconds(10))) << served->process->err();
    const auto url = json::parse(served->process->out()).at("url").get<std::string>();
    const auto prefix = std::string("http://127.0.0.1:");
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    // stoi stops at the first character that is not a digit: from 8080/k/... it takes 8080.
    served->port = std::stoi(url.substr(prefix.size()));
    served->token = url.substr(url.find("token=") + 6);
    const auto path = url.find('/', prefix.size());
    served->base = url.substr(path, url.find("/?token=") - path);
    ASSERT_EQ(served->base.rfind("/k/", 0), 0u) << url;
    // Three characters for /k/ and at least 32 more that make the prefix hard to guess.
    ASSERT_GE(served->base.size(), 3u + 32u) << url;
    ASSERT_EQ(served->token.size(), 64u);
  }
  static void TearDownTestSuite() {
    delete served;
    served = nullptr;
  }

  // A client whose paths are under the served prefix (`raw` asks elsewhere).
  struct Client {
    // Reads the port when the Client is made, so the server must be up by then.
    httplib::Client raw{"127.0.0.1", served->port};
    Client() {
      // In seconds. With both limits a server that does not answer turns into a failed result
      // instead of a test that hangs.
      raw.set_connection_timeout(5);
      raw.set_read_timeout(10);
    }
    httplib::Result Get(const std::string& path, const httplib::Headers& headers = {}) {
      return raw.Get(served->base + path, headers);
    }
    // The receiver is handed the body piece by piece as it arrives and ends the request by
    // returning false, which an endless event stream needs.
    httplib::Result Get(const std::string& path, const httplib::Headers& headers, httplib::ContentReceiver receiver) {
      return raw.Get(served->base + path, headers, std::move(receiver));
    }
    httplib::Result Post(const std::string& path, const httplib::Headers& headers, const std::string& body,
                         const char* type) {
      return raw.Post(served->base + path, headers, body, type);
    }
  };
  static Client client() { return Client(); }
  static httplib::Headers with_token(httplib::Headers headers = {}) {
    headers.emplace("X-Kiv-Token", served->token);
    return headers;
  }
  // Turns a failed request or any status but 200 into a null json. Calling at() on that throws, so
  // a caller that goes straight to a key fails its test at that point.
  static json get_json(const std::string& path) {
    auto c = client();
    auto res = c.Get(path, with_token());
    if (!res || res->status != 200) return json();
    return json::parse(res->body);
  }
  // Sends the token unless the caller passes headers; tests of refused requests pass their own,
  // possibly empty.
  static httplib::Result post(const std::string& path, const json& body, httplib::Headers headers = with_token()) {
    auto c = client();
    return c.Post(path, headers, body.dump(), "application/json");
  }
  // nullopt means the server answered and does not list the id. If the request itself failed, at()
  // throws instead.
  static std::optional<json> agent(const std::string& id) {
    const auto agents = get_json("/api/agents");
    for (const auto& a : agents.at("agents")) {
      if (a.at("id") == id) return a;
    }
    return std::nullopt;
  }
  // Waits (at most `limit`) for the server's view of agent `id` to satisfy `ok`.
  static std::optional<json> agent_when(const std::string& id, const std::function<bool(const json&)>& ok,
                                        std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    // Asks at least once and returns the last view even when ok never held, so callers check the
    // field again afterwards. A predicate that is false for everything waits out the whole limit
    // and yields the final view, which is how tests show that an agent stays or becomes unlisted.
    const auto deadline = Clock::now() + limit;
    std::optional<json> last;
    do {
      last = agent(id);
      if (last && ok(*last)) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Clock::now() < deadline);
    return last;
  }
};

TEST_F(WebTest, OnlyRequestsThatShowTheTokenAreAnswered) {
  const std::string good = served->token;
  std::string bad = good;
  // Swaps the first character for one it cannot already be, so bad has the right length and
  // differs in a single place.
  bad[0] = bad[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    std::string path;
    httplib::Headers headers;
    int status;
  };
  // A GET may show the token in the header, the cookie or the URL. The cookie's name depends on
  // the port: the right token under the name for port + 1 is still refused. Half of the token
  // counts as no token.
  const std::vector<Case> cases = {
      {"no token", "/api/agents", {}, 401},
      {"no token, page", "/", {}, 401},
      {"wrong token in the URL", "/api/agents?token=" + bad, {}, 401},
      {"wrong token in the header", "/api/agents", {{"X-Kiv-Token", bad}}, 401},
      {"a prefix of the token", "/api/agents", {{"X-Kiv-Token", good.substr(0, 32)}}, 401},
      {"wrong cookie", "/api/agents", {{"Cookie", web::cookie_name(served->port) + "=" + bad}}, 401},
      {"another port's cookie", "/api/agents", {{"Cookie", web::cookie_name(served->port + 1) + "=" + good}}, 401},
      {"token in the header", "/api/agents", {{"X-Kiv-Token", good}}, 200},
      {"token in the cookie", "/api/agents", {{"Cookie", "a=b; " + web::cookie_name(served->port) + "=" + good}}, 200},
      {"token in the URL", "/api/agents?token=" + good, {}, 200},
  };
  for (const auto& c : cases) {
    auto cl = client();
    auto res = cl.Get(c.path, c.headers);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    if (c.status == 401) {
      // before-a has existed since before the server started, so its id in a refused answer would
      // mean that agent data got out.
      EXPECT_EQ(res->body.find("before-a"), std::string::npos) << c.what;
    }
  }

  // The printed URL: the token goes into a cookie the page's script cannot
  // read, and out of the address bar.
  auto cl = client();
  // The client does not follow redirects unless told to, so the 303 and its cookie can be examined
  // here.
  auto first = cl.Get("/?token=" + good);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303);
  EXPECT_EQ(first->get_header_value("Location"), served->base + "/");
  const auto cookie = first->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find(web::cookie_name(served->port) + "=" + good), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  // Browsers send a host's cookies to all its ports: the cookie goes only
  // to this server's own prefix, and nothing is served outside it.
  EXPECT_NE(cookie.find("Path=" + served->base + "/;"), std::string::npos) << cookie;
  // These requests carry the right token in both header and cookie, so the path alone causes the
  // 404. The last two check that the prefix is matched as a whole: it is refused without its
  // closing slash and with an x added to it.
  for (const std::string& outside : std::vector<std::string>{"/", "/?token=" + good, "/api/agents", "/app.js", "/k/", "/k/x/api/agents",
                                    served->base, served->base + "x/api/agents"}) {
    auto res = cl.raw.Get(outside, with_token({{"Cookie", web::cookie_name(served->port) + "=" + good}}));
    ASSERT_TRUE(res) << outside;
    EXPECT_EQ(res->status, 404) << outside;
    EXPECT_EQ(res->body.find("before-a"), std::string::npos) << outside;
    EXPECT_EQ(res->get_header_value("Set-Cookie"), "") << outside;
  }

  // The step after the redirect, as a browser makes it: the cookie alone opens the page.
  auto page = cl.Get("/", {{"Cookie", web::cookie_name(served->port) + "=" + good}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
  const auto policy = page->get_header_value("Content-Security-Policy");
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
  EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
  // The page's script and styles come from the server itself.
  for (const char* asset : {"/app.js", "/app.css"}) {
    auto res = cl.Get(asset, with_token());
    ASSERT_TRUE(res) << asset;
    EXPECT_EQ(res->status, 200) << asset;
    EXPECT_GT(res->body.size(), 1000u) << asset;
  }
  auto script = cl.Get("/app.js", with_token());
  EXPECT_EQ(script->body.find("innerHTML"), std::string::npos) << "the page must not parse text as markup";
}

TEST_F(WebTest, HostAndOriginMustBeThisServersOwn) {
  const std::string port = std::to_string(served->port);
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  };
  // The port must match and the name is compared without regard to case. An Origin, when present,
  // has to agree in scheme, host and port, so https on the server's own address is refused too. A
  // request with no Origin is judged by its Host.
  const std::vector<Case> cases = {
      {"a rebound name", {{"Host", "attacker.example:" + port}}, 403},
      {"a rebound name, no port", {{"Host", "attacker.example"}}, 403},
      {"a name ending like localhost", {{"Host", "evil-localhost:" + port}}, 403},
      {"another port", {{"Host", "127.0.0.1:" + std::to_string(served->port + 1)}}, 403},
      {"localhost", {{"Host", "localhost:" + port}}, 200},
      {"LOCALHOST", {{"Host", "LOCALHOST:" + port}}, 200},
      {"the address", {{"Host", "127.0.0.1:" + port}}, 200},
      {"IPv6 loopback literal", {{"Host", "[::1]:" + port}}, 200},
      {"another site's page", {{"Host", "127.0.0.1:" + port}, {"Origin", "http://attacker.example"}}, 403},
      {"a sandboxed page", {{"Host", "127.0.0.1:" + port}, {"Origin", "null"}}, 403},
      {"the page over https", {{"Host", "127.0.0.1:" + port}, {"Origin", "https://127.0.0.1:" + port}}, 403},
      {"the page itself", {{"Host", "127.0.0.1:" + port}, {"Origin", "http://127.0.0.1:" + port}}, 200},
  };
  for (const auto& c : cases) {
    auto cl = client();
    // The token is right: these are refused for where they come from alone.
    auto res = cl.Get("/api/agents", with_token(c.headers));
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
  }
  // A change from another site is refused before it is made.
  write_perch("origin-target", "live", std::nullopt);
  auto res = post("/api/send", {{"to", "origin-target"}, {"from", "user"}, {"body", "forged"}},
                  with_token({{"Origin", "http://attacker.example"}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  // The status alone would not show that nothing was stored, so the perch's messages are read as
  // well.
  EXPECT_TRUE(pending_bodies("origin-target").empty());
}

TEST_F(WebTest, ChangesArePostsThatCarryTheTokenInTheirHeader) {
  write_perch("post-target", "live", std::nullopt);
  const json message = {{"to", "post-target"}, {"from", "user"}, {"body", "via post"}};
  // GET never changes anything.
  for (const char* path : {"/api/send", "/api/stop", "/api/doctor/fix"}) {
    auto cl = client();
    // The query holds the fields a send or a stop would need, so the method is what gets refused
    // and not a missing value.
    auto res = cl.Get(std::string(path) + "?to=post-target&from=user&body=x&id=post-target", with_token());
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 405) << path;
    EXPECT_EQ(res->get_header_value("Allow"), "POST") << path;
  }
  // The cookie a browser adds by itself, or the URL's token, is not enough.
  struct Case {
    const char* what;
    std::string path;
    httplib::Headers headers;
  };
  const std::vector<Case> refused = {
      {"no token", "/api/send", {}},
      {"cookie only", "/api/send", {{"Cookie", web::cookie_name(served->port) + "=" + served->token}}},
      {"token in the URL only", "/api/send?token=" + served->token, {}},
  };
  // These posts get 403, while a GET without a valid token gets 401.
  for (const auto& c : refused) {
    auto res = post(c.path, message, c.headers);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 403) << c.what;
  }
  // One look covers the three refused posts. It has to come before the accepted post below, which
  // does leave a message.
  EXPECT_TRUE(pending_bodies("post-target").empty());

  auto res = post("/api/send", message);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const auto answer = json::parse(res->body);
  EXPECT_TRUE(answer.at("ok").get<bool>()) << res->body;
  EXPECT_EQ(answer.at("outcome").at("target"), "post-target");
  // The perch was written by hand and nothing listens for it, so the message is stored for a later
  // read.
  EXPECT_EQ(answer.at("route"), "spool");
  EXPECT_EQ(pending_bodies("post-target"), std::vector<std::string>{"via post"});
}

TEST_F(WebTest, SendAnswersAsKivSendDoes) {
  write_perch("send-online", "live", std::nullopt);
  write_perch("send-offline", "live", std::nullopt, false);
  struct Case {
    const char* what;
    json body;
    int http;
    bool ok;
    const char* status;  // the outcome's status, or nullptr for a refused request
  };
  // Two levels of failure: a well-formed request gets 200 even if the message goes nowhere, and ok
  // with the outcome's status tell the result. A request with missing or mistyped fields gets 400
  // and has no outcome to read, hence the nullptr.
  const std::vector<Case> cases = {
      {"to an open perch", {{"to", "send-online"}, {"from", "user"}, {"body", "  hello  "}}, 200, true, "sent"},
      {"to a closed perch", {{"to", "send-offline"}, {"from", "me"}, {"body", "later"}}, 200, true, "queued"},
      {"to no perch", {{"to", "nobody-here"}, {"from", "user"}, {"body", "x"}}, 200, false, "no_perch"},
      {"a blank message", {{"to", "send-online"}, {"from", "user"}, {"body", " \n "}}, 200, false, "empty_message"},
      {"a sender that is not an id", {{"to", "send-online"}, {"from", "a/b"}, {"body", "x"}}, 400, false, nullptr},
      {"no sender", {{"to", "send-online"}, {"body", "x"}}, 400, false, nullptr},
      {"a number for a body", {{"to", "send-online"}, {"from", "user"}, {"body", 5}}, 400, false, nullptr},
  };
  for (const auto& c : cases) {
    auto res = post("/api/send", c.body);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.http) << c.what << ": " << res->body;
    const auto answer = json::parse(res->body);
    EXPECT_EQ(answer.at("ok").get<bool>(), c.ok) << c.what;
    if (c.status) {
      EXPECT_EQ(answer.at("outcome").at("status"), c.status) << c.what;
    }
  }
  auto cl = client();
  // Sent through the client directly, since post() takes a json value and could not produce
  // malformed text.
  auto broken = cl.Post("/api/send", with_token(), "{not json", "application/json");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 400);
  // Trimmed as kiv send trims; the sender as given.
  EXPECT_EQ(pending_bodies("send-online"), std::vector<std::string>{"hello"});
  auto stored = agent::pending_messages("send-offline", 0, served->kivery());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().from, "me");
}

TEST_F(WebTest, AgentsAreListedWithTheirStateProcessAndPending) {
  // A real process for the descriptor to name, so that it can be ended later in the test while the
  // perch's files stay as they are.
  test::Child running;
  write_perch("agent-running", "live", running.pid());
  write_perch("agent-dead", "live", test::dead_pid());
  write_perch("agent-closed", "live", std::nullopt, false);
  write_perch("agent-hidden", "working", std::nullopt);
  ASSERT_EQ(kiv({"send", "agent-running", "one", "--from", "a"}).exit_code, 0);
  ASSERT_EQ(kiv({"send", "agent-running", "two", "--from", "b"}).exit_code, 0);

  // The sends are made by other processes, so the server's count may lag behind; this polls until
  // both have been seen.
  const auto live = agent_when("agent-running", [](const json& a) { return a.at("pending") == 2; });
  ASSERT_TRUE(live);
  EXPECT_EQ(live->at("condition"), "live");
  EXPECT_EQ(live->at("online"), true);
  EXPECT_EQ(live->at("process"), "running");
  EXPECT_EQ(live->at("pid"), running.pid());
  EXPECT_EQ(live->at("session"), "session-agent-running");
  EXPECT_EQ(live->at("started"), "2026-01-01T00:00:00Z");
  // The send time differs from run to run, so only a lower bound is possible. A perch without
  // messages has 0, as agent-closed shows below.
  EXPECT_GT(live->at("newest").get<std::int64_t>(), 1700000000);
  EXPECT_EQ(live->at("host"), "");

  // The predicate accepts any view, so this waits just until the agent is listed.
  const auto dead = agent_when("agent-dead", [](const json&) { return true; });
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->at("condition"), "dead");
  EXPECT_EQ(dead->at("online"), false);
  EXPECT_EQ(dead->at("process"), "ended");

  const auto closed = agent_when("agent-closed", [](const json&) { return true; });
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("condition"), "offline");
  // write_perch gave it the text pid "-", which names no process and is reported as null.
  EXPECT_EQ(closed->at("pid"), nullptr);
  EXPECT_EQ(closed->at("newest"), 0);

  // Present from the start, and a state `kiv list` never shows.
  EXPECT_TRUE(agent("before-a"));
  EXPECT_EQ(agent("before-b")->at("state"), "listener");
  // The predicate never holds, so the full 300 ms pass before the result counts. One early request
  // would not do: the server might not have seen the new perch yet.
  EXPECT_FALSE(agent_when("agent-hidden", [](const json&) { return false; }, std::chrono::milliseconds(300)));

  // The agent's process ends without a word: the page learns it by itself.
  ASSERT_EQ(::kill(static_cast<pid_t>(running.pid()), SIGKILL), 0);
  ASSERT_TRUE(running.wait_exit());
  const auto ended = agent_when("agent-running", [](const json& a) { return a.at("condition") == "dead"; });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->at("condition"), "dead");

  // A removed perch leaves the list.
  fs::remove_all(served->kivery() / "agent-closed");
  // Waits the full two seconds and then judges the last view, which must no longer contain the
  // agent.
  EXPECT_FALSE(agent_when("agent-closed", [](const json&) { return false; }, std::chrono::seconds(2)));
}

TEST_F(WebTest, MessagesShowPendingAndDeliveredTruthfullyAndAreNeverMarked) {
  write_perch("reader", "live", std::nullopt);
  ASSERT_EQ(kiv({"send", "reader", "already read", "--from", "writer"}).exit_code, 0);
  // The perch's own reader takes the first one.
  ASSERT_EQ(kiv({"inbox", "reader"}).exit_code, 0);
  // Sent after the inbox run, so it stays pending while the first is delivered. The body is markup
  // on purpose: it must come back as the same text.
  ASSERT_EQ(kiv({"send", "reader", "<img src=x onerror=alert(1)>", "--from", "writer"}).exit_code, 0);
  // No such perch exists, so the send fails with exit code 1 and must add nothing to the two
  // messages expected below.
  ASSERT_EQ(kiv({"send", "other-perch-none", "x", "--from", "reader"}).exit_code, 1);

  json messages;
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  // Both messages came from other processes, so the list is polled for up to three seconds until
  // it holds two.
  do {
    messages = get_json("/api/messages?agent=reader").at("messages");
    if (messages.size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (Clock::now() < deadline);
  ASSERT_EQ(messages.size(), 2u) << messages.dump();
  // Newest first.
  EXPECT_EQ(messages[0].at("body"), "<img src=x onerror=alert(1)>");
  EXPECT_EQ(messages[0].at("delivered"), false);
  EXPECT_EQ(messages[0].at("from"), "writer");
  EXPECT_EQ(messages[0].at("to"), "reader");
  // Counts the whole body: 4 for the opening of the tag, 1 space, 5 for src=x, 1 space, 16 for the
  // onerror part and 1 for the closing bracket make 28.
  EXPECT_EQ(messages[0].at("bytes"), 28);
  EXPECT_EQ(messages[1].at("body"), "already read");
  EXPECT_EQ(messages[1].at("delivered"), true);

  // Looking is not reading: the pending one is still there for the agent.
  for (int i = 0; i < 3; ++i) (void)get_json("/api/messages");
  // Read from the perch itself, where a message marked by the web requests would no longer be
  // pending.
  EXPECT_EQ(pending_bodies("reader"), std::vector<std::string>{"<img src=x onerror=alert(1)>"});

  // A filter keeps messages to or from the agent only.
  const auto filtered = get_json("/api/messages?agent=writer");
  for (const auto& m : filtered.at("messages")) {
    EXPECT_TRUE(m.at("from") == "writer" || m.at("to") == "writer") << m.dump();
  }
  // Who talks to whom, over the window.
  const auto graph = get_json("/api/graph?window=3600");
  bool found = false;
  for (const auto& e : graph.at("edges")) {
    if (e.at("from") == "writer" && e.at("to") == "reader") {
      // The delivered and the pending message both count towards the edge.
      EXPECT_EQ(e.at("count"), 2);
      found = true;
    }
  }
  EXPECT_TRUE(found) << graph.dump();
  // A negative window is accepted and reported back unchanged, neither refused nor raised to zero.
  EXPECT_EQ(get_json("/api/graph?window=-5").at("window"), -5);
}

TEST_F(WebTest, AChangeIsPushedWithinASecond) {
  write_perch("pushed", "live", std::nullopt);
  // The server must know the perch first, so that the time measured below belongs to the message
  // and not to the discovery of a new directory.
  ASSERT_TRUE(agent_when("pushed", [](const json&) { return true; }));

  // Guards stream, which the reader thread appends to while this thread searches it.
  std::mutex mutex;
  std::string stream;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    auto cl = client();
    cl.Get("/api/events", with_token(), [&](const char* data, std::size_t size) {
      std::lock_guard lock(mutex);
      stream.append(data, size);
      // Looked at only when data arrives, so setting done does not end the request by itself;
      // another event has to come in.
      return !done.load();
    });
  });
  // The stream is open when its first bytes could come; give it a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Taken before the tool starts, so the latency includes starting kiv send and is an upper bound
  // for the server's own share.
  const auto sent_at = Clock::now();
  ASSERT_EQ(kiv({"send", "pushed", "pushed-body-7", "--from", "terminal"}).exit_code, 0);
  std::optional<std::chrono::milliseconds> latency;
  while (Clock::now() - sent_at < std::chrono::seconds(3)) {
    {
      // Held for the search but not for the sleep below, so the reader can append in between.
      std::lock_guard lock(mutex);
      if (stream.find("pushed-body-7") != std::string::npos) {
        latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent_at);
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  done = true;
  // A second change ends the reader's wait for the next event.
  ASSERT_EQ(kiv({"send", "pushed", "end", "--from", "terminal"}).exit_code, 0);
  reader.join();
  ASSERT_TRUE(latency) << stream;
  std::cout << "send to event: " << latency->count() << " ms (including kiv send's own run)\n";
  EXPECT_LT(latency->count(), 1000);
  std::lock_guard lock(mutex);
  // A message changes its perch too: besides the body, the stream must carry a perch event and a
  // pending count of 1.
  EXPECT_NE(stream.find("event: perch\n"), std::string::npos);
  EXPECT_NE(stream.find("\"pending\":1"), std::string::npos);
}

TEST_F(WebTest, StopEndsTheAgentsProcess) {
  test::Child child;
  write_perch("to-stop", "live", child.pid());
  // Once the process shows as running, the server has read this descriptor and its pid, so the
  // stop below has a process to act on.
  ASSERT_TRUE(agent_when("to-stop", [](const json& a) { return a.at("process") == "running"; }));
  auto res = post("/api/stop", {{"id", "to-stop"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const auto answer = json::parse(res->body);
  EXPECT_TRUE(answer.at("ok").get<bool>());
  EXPECT_EQ(answer.at("outcome").at("stopped"), json::array({"to-stop"}));
  EXPECT_TRUE(answer.at("signalled").get<bool>());
  EXPECT_TRUE(child.wait_exit());
  // Stopping does more than end the process: the perch is closed as well, by the removal of ready.
  EXPECT_FALSE(fs::exists(served->kivery() / "to-stop" / "ready"));

  // An unknown id is an error of the request, 404, and the body still carries ok as false.
  auto unknown = post("/api/stop", {{"id", "never-was"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_FALSE(json::parse(unknown->body).at("ok").get<bool>());
  auto empty = post("/api/stop", {{"all", true}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 400) << "stopping every agent is not offered";
}

TEST_F(WebTest, DoctorChecksAndRepairs) {
  // The ready file says open while the pid belongs to no running process, which is the mismatch
  // doctor should report.
  write_perch("stale", "live", test::dead_pid());
  const auto checks = get_json("/api/doctor");
  ASSERT_TRUE(checks.contains("checks")) << checks.dump();
  bool warned = false;
  // The check's name is perch: followed by the perch's id, here stale.
  for (const auto& c : checks.at("checks")) warned = warned || c.at("name") == "perch:stale";
  EXPECT_TRUE(warned) << checks.dump();
  EXPECT_TRUE(fs::exists(served->kivery() / "stale" / "ready")) << "a check without repair changes nothing";
  // Not an exact count: the home is shared by the suite, and perches left by other tests may bring
  // warnings of their own.
  EXPECT_GE(checks.at("warn_count").get<int>(), 1);

  auto res = post("/api/doctor/fix", json::object());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The repair closes the perch by removing its ready file.
  EXPECT_FALSE(fs::exists(served->kivery() / "stale" / "ready"));
}

// With a hub, the agents of other hosts (from the roster the bridge keeps)
// are listed with their host; a stop is refused for them, as kiv stop
// refuses, and a send goes to the hub's outbox or says why it cannot.
TEST_F(WebTest, AgentsOfOtherHostsShowWithTheirHost) {
#if !KIV_WEB_TEST_HUB
  GTEST_SKIP() << "this build has no hub";
#else
  const fs::path hub = served->home.path() / ".claude" / "vantle" / "hub";
  fs::create_directories(hub);
  std::ofstream(hub / "settings.json") << "{}";
  std::ofstream(hub / "remote-agents.json")
      << R"([{"id":"far-agent","host":"far-host","state":"live","pid":7,"started":"2026-01-01T00:00:00Z","updated":1}])";
  // One request without polling: the roster just written must show in the very next answer.
  const auto far = agent("far-agent");
  ASSERT_TRUE(far);
  EXPECT_EQ(far->at("host"), "far-host");
  EXPECT_EQ(far->at("online"), true);
  EXPECT_EQ(far->at("pid"), 7);
  auto stop = post("/api/stop", {{"id", "far-agent"}});
  ASSERT_TRUE(stop);
  const auto refused = json::parse(stop->body);
  EXPECT_FALSE(refused.at("ok").get<bool>());
  EXPECT_NE(refused.at("error").get<std::string>().find("far-host"), std::string::npos) << stop->body;
  // Settings that cannot be used queue nothing, and say so.
  auto send = post("/api/send", {{"to", "far-agent"}, {"from", "user"}, {"body", "over there"}});
  ASSERT_TRUE(send);
  const auto answer = json::parse(send->body);
  EXPECT_FALSE(answer.at("ok").get<bool>());
  EXPECT_NE(answer.at("error").get<std::string>().find("hub"), std::string::npos) << send->body;
  // The home is shared, so the hub must go before other tests run. Its agents have to leave the
  // list with the next request.
  fs::remove_all(hub);
  EXPECT_FALSE(agent("far-agent"));
#endif
}

// The rules the server applies, one by one.
TEST(WebGate, HostNamesThatAreAccepted) {
  // The two gates differ in their third value, which the cases call local and remote, and in the
  // case of the machine name.
  web::Gate local{"t", 8080, false, "machine"};
  web::Gate remote{"t", 8080, true, "Machine"};
  struct Case {
    const char* host;
    bool local;
    bool remote;
  };
  // Both gates take a literal IP address or localhost with the right port, since a DNS answer
  // cannot change what a literal address means. The machine's own name passes only at the remote
  // gate, in any case. Malformed forms fail at both: 256 is too large for an address part, 1.2.3
  // has a part too few, and an IPv6 address needs its brackets closed.
  const Case cases[] = {
      {"127.0.0.1:8080", true, true},   {"localhost:8080", true, true},   {"[::1]:8080", true, true},
      {"192.168.1.9:8080", true, true}, {"machine:8080", false, true},    {"MACHINE:8080", false, true},
      {"evil.example:8080", false, false}, {"127.0.0.1:8081", false, false}, {"127.0.0.1", false, false},
      {"127.0.0.1:08080x", false, false}, {"[::1", false, false},        {"::1:8080", false, false},
      {"", false, false},                {"256.0.0.1:8080", false, false}, {"1.2.3:8080", false, false},
      {"[evil]:8080", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web::host_allowed(local, c.host), c.local) << c.host;
    EXPECT_EQ(web::host_allowed(remote, c.host), c.remote) << c.host;
  }
  // 80 is the default port of http and clients leave it out of Host, so a Host without a port
  // passes here. The same text fails for port 8080 above.
  web::Gate port80{"t", 80, false, ""};
  EXPECT_TRUE(web::host_allowed(port80, "127.0.0.1"));
}

// A TCP connection to the server, closed when it ends.
struct RawConnection {
  // -1 stands for no connection; the destructor and status_line both test for it.
  int fd = -1;
  explicit RawConnection(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      // A failed connection is not reported here; it shows later as an empty status line.
      fd = -1;
    }
  }
  ~RawConnection() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would share the descriptor, and both destructors would close it.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  // Sends `request` and reads until the status line is in; its text.
  std::string status_line(const std::string& request) {
    // MSG_NOSIGNAL makes a write to a connection the server has closed fail with an error;
    // otherwise SIGPIPE could end the test program.
    if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return {};
    // Five seconds for a single recv. When they run out, recv returns -1 and the loop below ends.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    char buffer[512];
    // The line may arrive in several pieces. Reading stops once it is complete and the socket
    // stays open, so an accepted event stream goes on occupying its place at the server.
    while (got.find("\r\n") == std::string::npos) {
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    // If no line end came, find gives npos and substr returns all that was received, possibly
    // nothing.
    return got.substr(0, got.find("\r\n"));
  }
};

// Connections that never send a request, and pages beyond what the server
// streams to, take no thread that the page's own requests need; a closed
// page's stream is noticed within seconds.
TEST_F(WebTest, IdleConnectionsAndManyStreamsLeaveThreadsFree) {
  const std::string events = "GET " + served->base + "/api/events HTTP/1.1\r\nHost: " + served->host() +
                             "\r\nX-Kiv-Token: " + served->token + "\r\n\r\n";
  {
    // Owns the connections until the block ends. Dropping one earlier would free a place and blur
    // the count.
    std::vector<std::unique_ptr<RawConnection>> streams;
    int streaming = 0;
    int refused = 0;
    // 40 is meant to exceed the number of streams the server allows. The checks need at least 8
    // accepted, at least one refused and a clear 200 or 503 for all 40, but leave the exact limit
    // to the server.
    for (int i = 0; i < 40; ++i) {
      streams.push_back(std::make_unique<RawConnection>(served->port));
      const auto status = streams.back()->status_line(events);
      if (status.find(" 200") != std::string::npos) ++streaming;
      if (status.find(" 503") != std::string::npos) ++refused;
    }
    EXPECT_GE(streaming, 8);
    EXPECT_GT(refused, 0) << streaming << " streams open";
    EXPECT_EQ(streaming + refused, 40);
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<RawConnection>(served->port));
    const auto asked = Clock::now();
    auto cl = client();
    // Longer than the 7 seconds allowed below, so an answer that is merely slow fails on its time
    // and not as a lost response.
    cl.raw.set_read_timeout(15);
    auto res = cl.Get("/api/agents", with_token());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(7)) << "the request waited for idle connections";
  }
  // The pages closed: within a few seconds a new one streams again.
  const auto deadline = Clock::now() + std::chrono::seconds(6);
  std::string status;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Made anew in each round and closed at its end, so an attempt that was refused does not
    // linger as one more connection.
    RawConnection again(served->port);
    status = again.status_line(events);
  } while (status.find(" 200") == std::string::npos && Clock::now() < deadline);
  EXPECT_NE(status.find(" 200"), std::string::npos) << status;
}

// Rewrites perch `id`'s descriptor (wherever the perch's directory really is)
// with `state`.
void set_state(const std::string& id, const std::string& state) {
  // Truncates and rewrites the file under its own name. The path runs through the perch's entry in
  // the workspace, so for a linked perch the file that changes lies in the link's target.
  std::ofstream(served->kivery() / id / "info.json", std::ios::binary)
      << "{\"kiv_id\":\"" << id << "\",\"started\":\"2026-01-01T00:00:00Z\",\"mode\":\"m\",\"pid\":\"-\","
      << "\"session_id\":\"s\",\"state\":\"" << state << "\"}";
}

// A perch made as a link to a directory is watched like any other; a
// workspace removed and made again is watched again (a change shows within
// a second, not at the next full read).
TEST_F(WebTest, LinkedPerchesAndAKiveryMadeAgainAreWatched) {
  const auto state_is = [](const std::string& state) {
    // Copies state into the predicate, because the parameter is gone by the time agent_when calls
    // it.
    return [state](const json& a) { return a.at("state") == state; };
  };
  const fs::path target = served->home.path() / "elsewhere" / "linked";
  fs::create_directories(target);
  std::ofstream(target / "ready", std::ios::binary) << "";
  fs::create_directory_symlink(target, served->kivery() / "linked");
  set_state("linked", "live");
  ASSERT_TRUE(agent_when("linked", state_is("live")));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  set_state("linked", "listener");
  // Shorter than the default limit on purpose: three seconds could let a periodic full read pass
  // for a working watch.
  EXPECT_TRUE(agent_when("linked", state_is("listener"), std::chrono::milliseconds(1000)));

  const auto kept = served->home.path() / "kivery-kept";
  // The directory moves away with all its perches, so for half a second the watched path names
  // nothing.
  fs::rename(served->kivery(), kept);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  fs::rename(kept, served->kivery());
  write_perch("made-again", "live", std::nullopt);
  // Four seconds, since the server first has to find that the directory is back. The change after
  // it gets one second again.
  ASSERT_TRUE(agent_when("made-again", state_is("live"), std::chrono::seconds(4)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  set_state("made-again", "listener");
  EXPECT_TRUE(agent_when("made-again", state_is("listener"), std::chrono::milliseconds(1000)));
}

// The processes whose parent is `parent` and that have ended unreaped.
std::vector<int> zombie_children(int parent) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    // Skips entries of /proc that have no stat file to read and processes that vanished since the
    // directory was listed.
    if (!std::getline(in, line)) continue;
    // The command name stands in parentheses and may itself contain spaces or a closing one, so
    // the last one ends it. From 12 (a) b) Z 7 the rest is Z 7: state Z, parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    std::istringstream rest(line.substr(close + 1));
    rest >> state >> ppid;
    // Z marks a process that has ended but whose parent has not collected it. The directory's name
    // is its pid.
    if (ppid == parent && state == 'Z') found.push_back(std::stoi(entry.path().filename().string()));
  }
  return found;
}

// A file that cannot be opened gives an empty string.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// --open: every user can read a process's arguments, so the opener is handed
// an owner-only page that leads on to the URL, not the URL; it is reaped
// when it ends, and the page is gone when the server ends.
TEST(WebOpen, TheTokenStaysOutOfArgumentsAndTheOpenerIsReaped) {
  test::TempDir home;
  const fs::path bin = home.path() / "bin";
  const fs::path seen = home.path() / "seen";
  fs::create_directories(bin);
  fs::create_directories(home.path() / ".claude" / "vantle" / "kivery");
  {
    // The inner block closes the script before it is run; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream opener(bin / "xdg-open", std::ios::binary);
    // Stands in for the desktop's opener and records its argument, the permissions of the page and
    // its directory, and the page. The page is copied under a temporary name and renamed last, so
    // once it exists the other records are complete.
    opener << "#!/bin/sh\n"
              "printf '%s' \"$1\" > \"$SEEN.arg\"\n"
              "stat -c %a \"$1\" > \"$SEEN.mode\"\n"
              "stat -c %a \"$(dirname \"$1\")\" > \"$SEEN.dirmode\"\n"
              "cat \"$1\" > \"$SEEN.page.tmp\" && mv \"$SEEN.page.tmp\" \"$SEEN.page\"\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // The test's bin comes first in PATH, so this xdg-open is found before a real one, while sh,
  // stat and cat still come from the system.
  test::KivProcess server({"web", "--open", "--json"},
                          test::tool_environment(home.path(), {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                                                               {"SEEN", seen.string()}}));
  ASSERT_TRUE(server.wait_for_out("}\n", std::chrono::seconds(10))) << server.err();
  const auto url = json::parse(server.out()).at("url").get<std::string>();
  const auto token = url.substr(url.find("token=") + 6);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!fs::exists(seen.string() + ".page") && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(seen.string() + ".page")) << server.err();
  const auto argument = file_text(seen.string() + ".arg");
  EXPECT_EQ(argument.find(token), std::string::npos) << argument;
  // stat prints octal permissions and a newline: 600 lets the owner alone read and write the page,
  // 700 keeps others out of its directory.
  EXPECT_EQ(file_text(seen.string() + ".mode"), "600\n");
  EXPECT_EQ(file_text(seen.string() + ".dirmode"), "700\n");
  // The full URL, token included, has to be inside the page, since the argument does not carry it.
  EXPECT_NE(file_text(seen.string() + ".page").find("url=" + url + "\""), std::string::npos);
  // The opener has ended: it does not stay behind as a zombie.
  std::vector<int> zombies = zombie_children(server.pid());
  // The rename of the page is the script's last step, so it may be ending just now and show as a
  // zombie for a moment. Polling allows until two seconds past the earlier deadline.
  while (!zombies.empty() && Clock::now() < deadline + std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    zombies = zombie_children(server.pid());
  }
  EXPECT_TRUE(zombies.empty()) << zombies.size() << " unreaped";
  server.signal(SIGINT);
  ASSERT_TRUE(server.wait_exit(std::chrono::seconds(5)));
  // The argument is the path of the page; after SIGINT the directory that held it must be gone
  // too.
  EXPECT_FALSE(fs::exists(fs::path(argument).parent_path())) << argument;
}

TEST(WebGate, TokensCookiesAndLoopback) {
  const auto a = web::make_token();
  const auto b = web::make_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(web::same_token(a, a));
  EXPECT_FALSE(web::same_token(a, b));
  // Two empty strings do not match, so a token that was never set cannot be met by sending none.
  EXPECT_FALSE(web::same_token("", ""));
  EXPECT_FALSE(web::same_token(a, a + "0"));
  EXPECT_EQ(web::cookie_value("x=1; kiv_web_5=abc; y=2", "kiv_web_5"), "abc");
  // The name must match as a whole: kiv_web_5 is only the beginning of kiv_web_55, so it finds
  // nothing there.
  EXPECT_EQ(web::cookie_value("kiv_web_55=abc", "kiv_web_5"), std::nullopt);
  EXPECT_EQ(web::cookie_value("", "kiv_web_5"), std::nullopt);
  for (const char* yes : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) EXPECT_TRUE(web::is_loopback_address(yes)) << yes;
  for (const char* no : {"0.0.0.0", "192.168.1.1", "::", "128.0.0.1", "localhost.example"}) {
    EXPECT_FALSE(web::is_loopback_address(no)) << no;
  }
}

TEST(WebCommand, AnAddressOthersCanReachNeedsAllowRemote) {
  test::TempDir home;
  test::RunOptions options;
  options.env = test::tool_environment(home.path());
  // Port 0 lets the system choose a free port, so the refusal concerns the address and cannot come
  // from a port in use.
  const auto refused = test::run_kiv({"web", "--address", "0.0.0.0:0"}, options);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("--allow-remote"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");
  // Exit code 2 is for text that is no usable address, 1 for a valid one that is refused. 99999
  // exceeds the highest port, 65535; ::1:80 lacks the brackets that set an IPv6 address apart from
  // its port, and :80 has no address at all.
  for (const char* bad : {"127.0.0.1:99999", "::1:80", "[::1", ":80", "127.0.0.1:x"}) {
    const auto wrong = test::run_kiv({"web", "--address", bad}, options);
    EXPECT_EQ(wrong.exit_code, 2) << bad;
  }

  // The address refused above is accepted with the flag, but a warning on stderr has to say what
  // others could then do.
  test::KivProcess remote({"web", "--address", "0.0.0.0:0", "--allow-remote"}, test::tool_environment(home.path()));
  ASSERT_TRUE(remote.wait_for_out("token=", std::chrono::seconds(10))) << remote.err();
  EXPECT_NE(remote.err().find("warning"), std::string::npos) << remote.err();
  EXPECT_NE(remote.err().find("stop agents"), std::string::npos) << remote.err();
  // Ctrl+C ends it cleanly.
  remote.signal(SIGINT);
  EXPECT_EQ(remote.wait_exit(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace kiv
