// kiv web's server on Windows, checked with plain HTTP requests: the page
// and the API answer with the token only, a send through the API stores the
// message, and a change made beside the server (the kivery watch, here
// ReadDirectoryChangesW) reaches what it serves.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/inbox.hpp"
#include "common/spool.hpp"
#include "support/temp_home.hpp"
#include "web/server.hpp"

namespace kiv {
namespace {

using nlohmann::json;

class Win32WebTest : public test::TempHomeTest {};

// "token=" is 6 characters long, and everything after it is taken, so the token has to be the last
// thing in the URL.
std::string token_of(const std::string& url) { return url.substr(url.find("token=") + 6); }
// The path everything is served under: "/k/<random>/".
std::string base_of(const std::string& url) {
  // The result runs from "/k/" up to the '?', with its closing slash, so callers append
  // "api/agents" without a slash of their own.
  const auto from = url.find("/k/");
  return url.substr(from, url.find('?') - from);
}

TEST_F(Win32WebTest, ServesThePageAndItsApiOverPlainHttp) {
  const auto perch = make_perch("win-agent");
  write(perch / "info.json", descriptor("live", "\"-\""));
  write(perch / "ready", "");
  // Stored before the server starts: this is the one pending message the agent list must report,
  // and the first of the two found in the inbox later.
  ASSERT_TRUE(enqueue("win-agent", "before", "first", kivery()));

  web::WebServer server(web::WebOptions{}, web::WebHooks{});
  ASSERT_TRUE(server.start());
  // run() holds its thread until stop() is called, so it gets one of its own while the requests
  // are made from here.
  std::thread serving([&] { server.run(); });
  const std::string token = token_of(server.url());
  const std::string base = base_of(server.url());
  httplib::Client client("127.0.0.1", server.port());
  client.set_connection_timeout(5);
  client.set_read_timeout(10);

  auto refused = client.Get(base + "api/agents");
  // The result converts to true when any answer arrived, whatever its status, so this check must
  // come before the status is read.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // The right token is not enough: a Host header that names another site is refused with 403, as
  // happens when a foreign domain name resolves to 127.0.0.1.
  auto rebound = client.Get(base + "api/agents", {{"X-Kiv-Token", token}, {"Host", "attacker.example"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);

  auto agents = client.Get(base + "api/agents", {{"X-Kiv-Token", token}});
  ASSERT_TRUE(agents);
  EXPECT_EQ(agents->status, 200);
  const auto list = json::parse(agents->body).at("agents");
  ASSERT_EQ(list.size(), 1u) << agents->body;
  EXPECT_EQ(list[0].at("id"), "win-agent");
  EXPECT_EQ(list[0].at("pending"), 1);

  // A token in the query is answered with a redirect, not with the page. The client does not
  // follow redirects unless told to, so the 303 itself is visible here.
  auto first = client.Get(base + "?token=" + token);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303);
  auto page = client.Get(base, {{"X-Kiv-Token", token}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>kiv web</title>"), std::string::npos);

  auto sent = client.Post(base + "api/send", {{"X-Kiv-Token", token}},
                          json{{"to", "win-agent"}, {"from", "user"}, {"body", "from the page"}}.dump(),
                          "application/json");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 200) << sent->body;
  EXPECT_TRUE(json::parse(sent->body).at("ok").get<bool>()) << sent->body;
  // Read from the inbox directly and not through the API, so this proves the send was stored. The
  // earlier "first" makes it two, with the new one last.
  auto stored = agent::pending_messages("win-agent", 0, kivery());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ(stored->back().body, "from the page");

  // A message stored beside the server shows in what it serves.
  ASSERT_TRUE(enqueue("win-agent", "beside", "third", kivery()));
  bool seen = false;
  std::string last;
  // The server learns of the change through its watch, at no fixed moment, so the test asks every
  // 50 ms for up to 5 seconds instead of once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    auto messages = client.Get(base + "api/messages?agent=win-agent", {{"X-Kiv-Token", token}});
    // The quotes make it match a whole JSON string. A request without an answer counts as not seen
    // and is tried again.
    seen = messages && messages->body.find("\"third\"") != std::string::npos;
    // Kept only to show the latest answer if the wait fails.
    last = messages ? std::to_string(messages->status) + " " + messages->body : "no answer";
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(seen) << last;

  // stop() must come before join(): it lets run() return, and without it the join would wait
  // forever.
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace kiv
