/*
 * Serves the page, its JSON API and its event stream over HTTP on one port. start() settles the
 * token, the base path and the board, has routes() register the handlers under that base, and
 * binds; run() then serves until stop(). A request passes admitted() before its handler runs, and
 * the handlers read the LiveBoard or call the library's send, stop and doctor functions. The
 * serving threads share one State, so the flags and the stream count that change while serving are
 * atomics.
 */
#include "web/server.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/fatal_error.hpp"
#include "common/json_depth.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "kiv/doctor.hpp"
#include "kiv/list.hpp"
#include "kiv/send.hpp"
#include "kiv/stop.hpp"
#include "web/assets.hpp"
#include "web/gate.hpp"
#include "web/live_board.hpp"

namespace kiv::web {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxRequestBytes = 1024 * 1024;
// Caps the message list only; the graph asks the board for messages without this limit, so its
// counts may cover more than the list shows.
constexpr std::size_t kMessagesShown = 300;
// An event stream says something at least this often (a comment line), so
// that a closed page is noticed and its thread freed.
constexpr std::chrono::seconds kKeepAlive{2};
// Threads that serve requests: each open page holds one for its event
// stream, and a browser keeps a few connections open besides. Event streams
// may take at most half of them; more are refused (503) and the page tries
// again a little later.
constexpr std::size_t kServingThreads = 64;
// With 64 threads this is 32, so 32 streams may be open at once and the other half of the pool
// stays free for short requests.
constexpr int kMaxEventStreams = static_cast<int>(kServingThreads / 2);
// How long a connection may take to send its request.
constexpr int kRequestSeconds = 2;

// Whatever is not listed falls back to 'none'. Inline scripts and styles are blocked too, so the
// page's behaviour must come from app.js and its looks from app.css; connect-src 'self' is what
// lets the script reach the API and the event stream.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Bytes that are not valid UTF-8 become the replacement character; with the library's default
// handler, dump() would throw on them.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void reply_json(httplib::Response& res, const std::string& body, int status = 200) {
  res.status = status;
  res.set_content(body, "application/json; charset=utf-8");
}

void reply_error(httplib::Response& res, int status, std::string_view text) {
  reply_json(res, dump(json{{"ok", false}, {"error", text}}), status);
}

// These names are the "route" field of the answer to a send. The switch has no default, so a
// compiler can warn when a new SendRoute is not handled.
std::string_view route_name(SendRoute route) {
  switch (route) {
    case SendRoute::Listener:
      return "listener";
    case SendRoute::Spool:
      return "spool";
    case SendRoute::SpoolTooLarge:
      return "spool_too_large";
    case SendRoute::None:
      break;
  }
  return "none";
}

// A JSON object from a request body, or nullopt.
std::optional<json> body_object(const httplib::Request& req) {
  // The depth check, with its limit of 64, reads the raw text first, so a body it refuses is never
  // built into a json tree.
  if (!json_depth_within(req.body, 64)) return std::nullopt;
  // The last argument turns exceptions off: malformed text gives a discarded value, tested on the
  // next line.
  auto value = json::parse(req.body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// A missing key and a value of another type both give nullopt; nothing is converted, so {"id": 5}
// has no text id. An empty string counts as present, and callers that can't use one must test for
// it.
std::optional<std::string> text_field(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

// The route handlers capture this object's address, so it must not move while the server exists;
// WebServer holds it through a unique_ptr for its whole life.
struct WebServer::State {
  WebOptions options;
  WebHooks hooks;
  Gate gate;
  // Where everything is served: "/k/" and a random name, apart from the
  // token. The cookie is limited to it, so a browser hands it to no other
  // server on this machine (browsers send cookies to every port of a host).
  std::string base;
  httplib::Server server;
  // Null until start() has built it, which is why stop() tests it first.
  std::unique_ptr<LiveBoard> board;
  // Set once by stop() and never cleared, so a stopped server cannot be run again.
  std::atomic<bool> stopping{false};
  std::atomic<bool> run_entered{false};
  std::atomic<bool> run_left{false};
  // Counts the streams now open. A slot is taken before the limit is checked and given back on
  // refusal or when the stream's response is released.
  std::atomic<int> event_streams{0};
  int bound_port = 0;

  void routes();
  bool admitted(const httplib::Request& req, httplib::Response& res);
  std::string agents_json() const;
  std::string doctor_json(bool fix) const;
  void send(const httplib::Request& req, httplib::Response& res);
  void stop_agent(const httplib::Request& req, httplib::Response& res);
  std::string graph_json(std::int64_t window) const;
};

// Checks run in the order Host, Origin, path, token, and the first that fails writes the whole
// answer. On true the response is untouched and routing goes on.
bool WebServer::State::admitted(const httplib::Request& req, httplib::Response& res) {
  // A browser puts the name it was given into Host, so a foreign name that resolves to this
  // address still shows here.
  const std::string host = req.get_header_value("Host");
  if (!host_allowed(gate, host)) {
    reply_error(res, 403, "this server answers only to the address it printed (Host not allowed)");
    return false;
  }
  // A missing Origin is kept apart from an empty one, since browsers leave it out of many plain
  // GET requests and command-line clients usually send none.
  const auto origin = req.has_header("Origin") ? std::optional<std::string>(req.get_header_value("Origin"))
                                               : std::nullopt;
  if (!origin_allowed(host, origin)) {
    reply_error(res, 403, "requests from other sites are refused (Origin not allowed)");
    return false;
  }
  // rfind with position 0 is a starts-with test. The slash is part of it: with the base /k/ab, the
  // path /k/ab/api/send passes, while /k/abc and a bare /k/ab get 404.
  if (req.path.rfind(base + "/", 0) != 0) {
    reply_error(res, 404, "nothing is served here: open the URL that kiv web printed");
    return false;
  }
  const bool header_token = same_token(gate.token, req.get_header_value("X-Kiv-Token"));
  if (req.method == "POST") {
    // A browser adds cookies by itself; only the page's script sends the header.
    if (!header_token) {
      reply_error(res, 403, "a change needs the page's token (X-Kiv-Token)");
      return false;
    }
    return true;
  }
  const auto cookie = cookie_value(req.get_header_value("Cookie"), cookie_name(gate.port));
  // The script can send the header. The cookie serves requests that cannot carry one, such as an
  // EventSource or a script tag, and the query parameter serves the first visit through the
  // printed URL, before there is a cookie.
  if (header_token || (cookie && same_token(gate.token, *cookie)) ||
      (req.has_param("token") && same_token(gate.token, req.get_param_value("token")))) {
    return true;
  }
  reply_error(res, 401, "open the URL that kiv web printed (it holds the token)");
  return false;
}

std::string WebServer::State::agents_json() const {
  // The version is read before the list. If a change lands between the two, the answer pairs a
  // newer list with an older version, and a stream opened from that version repeats the change
  // instead of missing it.
  const auto version = board->version();
  std::string text = "{\"version\":" + std::to_string(version) + ",\"agents\":[";
  bool first = true;
  for (const auto& agent : board->agents()) {
    if (!first) text += ',';
    first = false;
    text += to_json(agent);
  }
  return text + "]}";
}

// The hook's checks are added to both the list and the counters, so the totals still match the
// list. The fix flag reaches only doctor_result(); the hook takes no argument.
std::string WebServer::State::doctor_json(bool fix) const {
  auto outcome = doctor_result(fix);
  if (hooks.doctor_checks) {
    for (auto& check : hooks.doctor_checks()) {
      if (check.status == "pass") ++outcome.pass_count;
      if (check.status == "warn") ++outcome.warn_count;
      if (check.status == "fail") ++outcome.fail_count;
      outcome.checks.push_back(std::move(check));
    }
  }
  return to_json(outcome);
}

// Malformed input gets 400 and a FatalError 500, but a message that could not be delivered gets
// 200 with "ok" false, so a client must read "ok" and not just the status.
void WebServer::State::send(const httplib::Request& req, httplib::Response& res) {
  const auto request = body_object(req);
  const auto to = request ? text_field(*request, "to") : std::nullopt;
  const auto from = request ? text_field(*request, "from") : std::nullopt;
  const auto body = request ? text_field(*request, "body") : std::nullopt;
  if (!to || !from || !body) {
    reply_error(res, 400, "send takes a JSON object with the texts to, from and body");
    return;
  }
  // Only the sender is checked here. The target goes to send_routed() as it came, and an empty
  // target or body passes this point as well.
  if (from->empty() || !is_plain_id(*from)) {
    reply_error(res, 400, "the sender's id must be a plain id (no slashes or colons)");
    return;
  }
  try {
    auto sent = send_routed(*to, *from, *body);
    std::string route;
    if (sent) route = route_name(sent->route);
    // Other hosts are asked only when the local send found no perch. The hook has three answers:
    // nullopt keeps the local NoPerch outcome, an error is sent back as it is, and an outcome
    // replaces the local one with the route "hub".
    if (sent && sent->outcome.status == SendStatus::NoPerch && hooks.send_remote) {
      if (auto remote = hooks.send_remote(*to, *from, *body)) {
        if (!*remote) {
          reply_error(res, 200, remote->error());
          return;
        }
        sent->outcome = std::move(**remote);
        route = "hub";
      }
    }
    if (!sent) {
      reply_error(res, 200, sent.error());
      return;
    }
    const auto status = sent->outcome.status;
    const bool ok = status == SendStatus::Sent || status == SendStatus::Queued;
    // Refreshes the target's perch on the board at once; a target that is not a plain id is left
    // out.
    if (ok && is_plain_id(*to)) board->refresh(*to);
    // to_json() yields text, so it is parsed again to nest as an object; put in directly it would
    // become one quoted string.
    reply_json(res, dump(json{{"ok", ok},
                              {"outcome", json::parse(kiv::to_json(sent->outcome))},
                              {"route", route}}));
  } catch (const FatalError& e) {
    reply_error(res, 500, e.what());
  }
}

// Looks for a local perch first and asks the remote hook only when there is none. A remote agent
// is answered with 200 and "ok" false, an unknown one with 404, and neither is signalled.
void WebServer::State::stop_agent(const httplib::Request& req, httplib::Response& res) {
  const auto request = body_object(req);
  const auto id = request ? text_field(*request, "id") : std::nullopt;
  if (!id || id->empty()) {
    reply_error(res, 400, "stop takes a JSON object with the text id");
    return;
  }
  try {
    if (!perch_exists(*id)) {
      if (hooks.remote_host) {
        if (const auto host = hooks.remote_host(*id)) {
          reply_error(res, 200, *id + " runs on host " + *host +
                                    "; stop signals only this host's agents (run kiv stop there); nothing was stopped");
          return;
        }
      }
      reply_error(res, 404, "no perch named " + *id + "; nothing was stopped");
      return;
    }
    std::vector<AgentStop> report;
    auto result = stop_result(*id, false, &report);
    if (!result) {
      reply_error(res, 400, result.error());
      return;
    }
    // Made as arrays explicitly, because a default json value is null and an empty result would
    // then read null instead of [].
    json left = json::array();
    json others = json::array();
    bool refused = false;
    bool signalled = false;
    for (const auto& agent : report) {
      // The flags are joined over all reported agents: if one was signalled and another refused,
      // the answer has "ok" false and "signalled" true.
      refused = refused || agent.tree.refused;
      signalled = signalled || agent.tree.signalled;
      for (const auto pid : agent.tree.left) left.push_back(pid);
      for (const auto pid : agent.tree.others) others.push_back(pid);
    }
    board->refresh(*id);
    json answer{{"ok", !refused},
                {"outcome", json::parse(kiv::to_json(*result))},
                {"signalled", signalled},
                {"others", others},
                {"left", left}};
    if (refused) answer["error"] = "its process belongs to another user and may not be signalled; it still runs";
    reply_json(res, dump(answer));
  } catch (const FatalError& e) {
    reply_error(res, 500, e.what());
  }
}

std::string WebServer::State::graph_json(std::int64_t window) const {
  // A window of zero or less starts at 0 and so sets no recent limit. Otherwise the edge counts:
  // at time 10000 with a window of 3600, a message from 6400 is in and one from 6399 is out.
  const auto since = window > 0 ? unix_now() - window : std::int64_t{0};
  std::map<std::pair<std::string, std::string>, std::int64_t> weights;
  for (const auto& m : board->messages(std::nullopt, SIZE_MAX)) {
    // The key is the ordered pair, so a to b and b to a are two edges. The map also sorts them,
    // which keeps the output order stable.
    if (m.created_at >= since) ++weights[{m.from, m.to}];
  }
  json edges = json::array();
  for (const auto& [pair, count] : weights) edges.push_back({{"from", pair.first}, {"to", pair.second}, {"count", count}});
  return dump(json{{"window", window}, {"edges", edges}});
}

// Must run after start() has set the base, which is copied into the patterns here. The handlers
// read the gate at request time instead, so they see the port that is stored only after binding.
void WebServer::State::routes() {
  // The server takes ownership of the pool and deletes it when its loop ends.
  server.new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
  server.set_payload_max_length(kMaxRequestBytes);
  // One request per connection: the library waits for a connection's next
  // request by looking at it every 10 ms, which an idle page's connections
  // would keep doing (a new connection on loopback costs less than that).
  // A connection the browser opens ahead and leaves unused is closed after
  // two seconds.
  server.set_keep_alive_max_count(1);
  server.set_keep_alive_timeout(2);
  // A connection that sends nothing holds a thread only this long.
  server.set_read_timeout(kRequestSeconds, 0);
  // The page holds the token and the first URL carries it, hence no-store and no-referrer: neither
  // should stay in a cache or travel on in a Referer header.
  server.set_default_headers({{"Content-Security-Policy", kContentSecurityPolicy},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"},
                              {"X-Frame-Options", "DENY"},
                              {"Cache-Control", "no-store"}});
  // Handled ends the request with the answer admitted() wrote; Unhandled lets the library look for
  // a route.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return admitted(req, res) ? httplib::Server::HandlerResponse::Unhandled : httplib::Server::HandlerResponse::Handled;
  });
  // Catches what the handlers let through. They answer a FatalError with its own text, while other
  // exceptions get this fixed one.
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    reply_error(res, 500, "the request failed inside the server");
  });

  const auto at = [this](std::string_view path) { return base + std::string(path); };
  server.Get(at("/"), [this](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("token")) {
      // Into the cookie, and out of the address bar and the history.
      res.set_header("Set-Cookie", cookie_name(gate.port) + "=" + gate.token + "; Path=" + base + "/; HttpOnly; SameSite=Strict");
      // The 303 makes the browser fetch the base again without the query. The cookie admits that
      // second request, and with no token parameter it goes on to the page below.
      res.set_redirect(base + "/", 303);
      return;
    }
    std::string page(page_html());
    const std::string mark = "{{TOKEN}}";
    // Only the first mark is filled in. The page must contain it: without one, find() returns
    // npos, replace() throws and the request ends in a 500.
    page.replace(page.find(mark), mark.size(), gate.token);
    res.set_content(page, "text/html; charset=utf-8");
  });
  server.Get(at("/app.js"), [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(page_script()), "text/javascript; charset=utf-8");
  });
  server.Get(at("/app.css"), [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(page_styles()), "text/css; charset=utf-8");
  });
  // Browsers ask for an icon by themselves; there is none.
  server.Get(at("/favicon.ico"), [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.Get(at("/api/agents"), [this](const httplib::Request&, httplib::Response& res) { reply_json(res, agents_json()); });
  server.Get(at("/api/messages"), [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> agent;
    if (req.has_param("agent") && !req.get_param_value("agent").empty()) agent = req.get_param_value("agent");
    std::string text = "{\"messages\":[";
    bool first = true;
    for (const auto& m : board->messages(agent, kMessagesShown)) {
      if (!first) text += ',';
      first = false;
      text += to_json(m);
    }
    reply_json(res, text + "]}");
  });
  server.Get(at("/api/graph"), [this](const httplib::Request& req, httplib::Response& res) {
    std::int64_t window = 3600;
    if (req.has_param("window")) {
      try {
        // stoll() throws on text without a leading number and on one too large for the type; both
        // become a 400.
        window = std::stoll(req.get_param_value("window"));
      } catch (const std::exception&) {
        reply_error(res, 400, "window is a number of seconds");
        return;
      }
    }
    reply_json(res, graph_json(window));
  });
  server.Get(at("/api/doctor"), [this](const httplib::Request&, httplib::Response& res) {
    try {
      reply_json(res, doctor_json(false));
    } catch (const FatalError& e) {
      reply_error(res, 500, e.what());
    }
  });
  server.Post(at("/api/doctor/fix"), [this](const httplib::Request&, httplib::Response& res) {
    try {
      reply_json(res, doctor_json(true));
    } catch (const FatalError& e) {
      reply_error(res, 500, e.what());
    }
  });
  server.Post(at("/api/send"), [this](const httplib::Request& req, httplib::Response& res) { send(req, res); });
  server.Post(at("/api/stop"), [this](const httplib::Request& req, httplib::Response& res) { stop_agent(req, res); });
  // The same paths under GET, so that opening one in a browser explains itself with a 405 and
  // changes nothing.
  for (const char* path : {"/api/send", "/api/stop", "/api/doctor/fix"}) {
    server.Get(at(path), [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Allow", "POST");
      reply_error(res, 405, "this changes something: POST it, with the page's token");
    });
  }
  server.Get(at("/api/events"), [this](const httplib::Request& req, httplib::Response& res) {
    std::uint64_t since = board->version();
    // A browser that reconnects sends the last id it saw but repeats the old URL, so the header
    // must win over the since parameter.
    const std::string last = req.has_header("Last-Event-ID") ? req.get_header_value("Last-Event-ID")
                                                              : req.get_param_value("since");
    if (!last.empty()) {
      try {
        // Never starts ahead of the board: at version 12, an id of 9 resumes from 9, while 40 is
        // cut to 12. Text that is not a number leaves the current version in place.
        since = std::min<std::uint64_t>(std::stoull(last), since);
      } catch (const std::exception&) {
      }
    }
    // fetch_add returns the count before the addition: 31 admits the 32nd stream, 32 refuses and
    // undoes the addition. Testing first and adding later would let two threads share the last
    // slot.
    if (event_streams.fetch_add(1) >= kMaxEventStreams) {
      event_streams.fetch_sub(1);
      res.set_header("Retry-After", "5");
      reply_error(res, 503, "too many pages are open; this one tries again shortly");
      return;
    }
    res.set_header("X-Accel-Buffering", "no");
    // The library calls this provider again and again until it returns false or the connection
    // fails. Each stream has its own copy of since, and the lambda is mutable so that this
    // position can move on. The releaser passed after it gives the slot back however the stream
    // ends.
    res.set_chunked_content_provider("text/event-stream", [this, since](std::size_t, httplib::DataSink& sink) mutable {
      if (stopping) return false;
      const auto updates = board->wait_updates(since, kKeepAlive);
      // Checked again because a stop may arrive during the wait.
      if (stopping || board->stopping()) return false;
      std::string text;
      for (const auto& update : updates) {
        // A blank line ends an event and a line break ends its data field, so the JSON must stay
        // on one line. Updates of one batch all carry the same id.
        text += "id: " + std::to_string(since) + "\nevent: perch\ndata: {\"id\":" + kiv::json_string(update.id) +
                ",\"agent\":";
        if (update.perch) {
          text += to_json(update.perch->agent) + ",\"messages\":[";
          bool first = true;
          for (const auto& m : update.perch->messages) {
            if (!first) text += ',';
            first = false;
            text += to_json(m);
          }
          text += "]}\n\n";
        } else {
          text += "null,\"messages\":[]}\n\n";
        }
      }
      if (text.empty()) text = ": still here\n\n";
      return sink.write(text.data(), text.size());
    }, [this](bool) { event_streams.fetch_sub(1); });
  });
}

WebServer::WebServer(WebOptions options, WebHooks hooks) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->hooks = std::move(hooks);
}

// stop() does not wait for run() to return, so a thread still inside run() must be joined before
// the object is destroyed.
WebServer::~WebServer() { stop(); }

// The address is judged before anything is built, and the board is ready before the port is bound,
// so no request can meet a null board. Failures come back as text, a FatalError from the board
// included.
Result<void, std::string> WebServer::start() {
  auto& s = *state_;
  if (!is_loopback_address(s.options.address) && !s.options.allow_remote) {
    return unexpected(std::string("the address ") + s.options.address +
                      " is reachable from other machines: add --allow-remote to serve it there");
  }
  s.gate.token = s.options.token.empty() ? make_token() : s.options.token;
  s.base = "/k/" + make_token().substr(0, 32);
  s.gate.remote = !is_loopback_address(s.options.address);
  s.gate.machine_name = s.options.machine_name;
  try {
    s.board = std::make_unique<LiveBoard>(s.hooks.remote_agents);
  } catch (const FatalError& e) {
    return unexpected(std::string(e.what()));
  }
  s.routes();
  // Binds a numeric address so that the result does not depend on how this machine resolves
  // localhost; url() still shows the name as given.
  const std::string bind_address = s.options.address == "localhost" ? "127.0.0.1" : s.options.address;
  if (s.options.port == 0) {
    s.bound_port = s.server.bind_to_any_port(bind_address);
    if (s.bound_port <= 0) return unexpected("cannot serve on " + s.options.address);
  } else {
    if (!s.server.bind_to_port(bind_address, s.options.port)) {
      return unexpected("cannot serve on " + s.options.address + ":" + std::to_string(s.options.port) +
                        " (is the port taken?)");
    }
    s.bound_port = s.options.port;
  }
  // With port 0 the number is known only after binding. The Host check and the cookie's name use
  // it, and no request is handled before run().
  s.gate.port = static_cast<std::uint16_t>(s.bound_port);
  return {};
}

std::uint16_t WebServer::port() const { return state_->gate.port; }

std::string WebServer::url() const {
  const auto& address = state_->options.address;
  const bool v6 = address.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + address + "]" : address;
  return "http://" + host + ":" + std::to_string(state_->bound_port) + state_->base + "/?token=" + state_->gate.token;
}

bool WebServer::run() {
  auto& s = *state_;
  // Set before stopping is read, while stop() sets stopping before it reads run_entered. Whichever
  // comes first, at least one side sees the other; swapping these lines could leave the server
  // running after a stop.
  s.run_entered = true;
  // A stop that came first ends the run before it starts (the server's own
  // stop does nothing until it is listening).
  const bool served = s.stopping ? true : s.server.listen_after_bind();
  // Lets stop() give up waiting when the loop ended, or failed to start, before is_running() was
  // seen true.
  s.run_left = true;
  return served;
}

void WebServer::stop() {
  auto& s = *state_;
  // Only the first caller goes on; a later or concurrent call, such as the destructor's, returns
  // at once without waiting for the first to finish.
  if (s.stopping.exchange(true)) return;
  if (s.board) s.board->stop();
  if (s.run_entered) {
    // run() is on its way into the server's loop: stop it once it is there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits for whichever comes first: the loop is running, run() has left, or five seconds have
    // passed.
    while (!s.server.is_running() && !s.run_left && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  s.server.stop();
}

}  // namespace kiv::web
