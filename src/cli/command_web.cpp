// kiv web: the live supervision page, served until Ctrl+C.
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/inbox_watch.hpp"
#include "cli/browser.hpp"
#include "cli/command.hpp"
#include "cli/output.hpp"
#include "cli/remote.hpp"
#include "cli/render.hpp"
#include "common/kivery.hpp"
#include "web/gate.hpp"
#include "web/server.hpp"

namespace kiv::cli {
namespace {

// Turns the command line into a running page server and keeps it up until a stop signal arrives.
// The address text is split into host and port, the server is built from them with hooks that
// reach agents on other hosts, and it must start before its URL can be read and printed. Serving
// then runs on a second thread while the main thread waits for the signal, stops the server and
// joins the thread. The parsed options are shared between the parser and the callback that runs
// later.
struct WebArgs {
  // Takes the same path through split_address as a typed address; the help texts below quote this
  // default, so change them together.
  std::string address = "127.0.0.1:0";
  bool open = false;
  bool json = false;
  bool allow_remote = false;
};

constexpr const char* kWebUsage = "usage: kiv web [--address HOST:PORT] [--allow-remote] [--open] [--json]";

// "HOST:PORT", "[V6]:PORT" or "HOST" (any free port).
std::optional<std::pair<std::string, std::uint16_t>> split_address(const std::string& text) {
  // Without brackets or a colon the whole text stays the host and the port stays empty, which ends
  // as 0: "localhost" gives ("localhost", 0).
  std::string host = text;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    // What follows the bracket may be nothing or a colon and port: "[::1]:8080" gives host "::1"
    // and port "8080", while "[::1]8080" is refused.
    const auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    if (text.find(':') != colon) return std::nullopt;  // a bare IPv6 address needs brackets
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Refuses ":8080", "[]:80" and the empty text, so a caller that gets a pair has a host that is
  // not empty.
  if (host.empty()) return std::nullopt;
  unsigned value = 0;
  if (!port.empty()) {
    // from_chars stops at the first character that is no digit, so "80x" yields 80 and only the
    // end check refuses it. The range check comes before the cast below, which would turn 65536
    // into 0.
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
  }
  return std::make_pair(host, static_cast<std::uint16_t>(value));
}

web::WebHooks hub_hooks() {
  web::WebHooks hooks;
  hooks.remote_agents = [] {
    std::vector<web::AgentView> views;
    for (auto& remote : remote_agents()) {
      web::AgentView view;
      view.id = std::move(remote.id);
      view.host = std::move(remote.host);
      view.state = remote.state.empty() ? "remote" : std::move(remote.state);
      // Reads view.state, not remote.state, which may have been moved from by now; an agent
      // without a state has become "remote" and so counts as "live".
      view.condition = view.state == "listener" ? "listener" : "live";
      view.online = true;
      view.process = "none";
      // A pid of zero or less leaves the view's own default, as the cast would make a negative one
      // a huge number.
      if (remote.pid > 0) view.pid = static_cast<std::uint32_t>(remote.pid);
      view.started = std::move(remote.started);
      views.push_back(std::move(view));
    }
    return views;
  };
  hooks.send_remote = [](std::string_view target, std::string_view from, std::string_view body) {
    // The same call kiv send falls back on when the target has no perch here.
    return send_through_hub(target, from, body);
  };
  hooks.remote_host = [](std::string_view id) { return remote_host(id); };
  hooks.doctor_checks = [] { return hub_doctor_checks(); };
  return hooks;
}

int run_web(const WebArgs& args) {
  const auto address = split_address(args.address);
  if (!address) {
    write_out(stderr, "kiv: --address takes HOST:PORT (an IPv6 address in brackets: [::1]:8080), got \"" +
                          printable(args.address) + "\"\n" + kWebUsage + "\n");
    return kExitUsage;
  }
  web::WebOptions options;
  options.address = address->first;
  options.port = address->second;
  // Not tested in this function, only handed on; a refusal comes back as the error of start.
  options.allow_remote = args.allow_remote;
  options.machine_name = machine_name();
  web::WebServer server(options, hub_hooks());
  if (auto started = server.start(); !started) {
    write_out(stderr, "kiv: " + started.error() + "\n");
    return kExitFailure;
  }
  if (!web::is_loopback_address(options.address)) {
    write_out(stderr,
              "kiv: warning: serving on " + printable(options.address) +
                  ", beyond this machine: anyone who can reach it and has the URL's token can read every "
                  "agent's messages, send messages as anyone and stop agents; the connection is plain HTTP, "
                  "so the token can be read on the way\n");
  }
  // Ctrl+C (SIGINT, SIGTERM; the console's control events on Windows): the
  // watch takes them for as long as the page is served, from before the URL
  // is printed (whoever reads it may end the server at once).
  agent::InboxWatch signals(kivery_dir(), true);
  std::string url = server.url();
  if (options.address == "0.0.0.0" || options.address == "::") {
    // Any address of this machine: its name is what others can open.
    if (!options.machine_name.empty()) {
      url = "http://" + options.machine_name + ":" + std::to_string(server.port()) + url.substr(url.find("/k/"));
    }
  }
  if (args.json) {
    write_out(stdout, nlohmann::json{{"url", url}}.dump() + "\n");
  } else {
    write_out(stdout, "kiv web: open " + url + "\n(Ctrl+C ends it)\n");
  }
  // Whoever started it (a script, a test) reads the URL now, not at the end.
  std::fflush(stdout);
  std::fflush(stderr);
  bool served = true;
  std::thread serving([&] { served = server.run(); });
  // Declared outside the if so that the opened page's object lives until this function returns. A
  // browser that fails to start does not change the exit status.
  std::unique_ptr<OpenedPage> opened;
  if (args.open) {
    opened = open_in_browser(url);
    if (!opened) write_out(stderr, "kiv: could not start a browser; open the URL above yourself\n");
  }
  while (!signals.stop_requested()) (void)signals.wait(std::chrono::hours(1));
  // Must precede the join, which waits for run to return.
  server.stop();
  serving.join();
  // Read after the join, which makes the other thread's write visible here without a lock.
  return served ? kExitOk : kExitFailure;
}

}  // namespace

Command add_web_command(CLI::App& app) {
  // The options below bind to these fields by reference and are filled after this function
  // returns; the callback's copy of the pointer keeps them alive.
  auto args = std::make_shared<WebArgs>();
  auto* web = app.add_subcommand("web", "Serve a live page of the agents and their messages");
  web->footer(help_footer(
      "Serves one page on this machine and prints its URL; open it in a browser (--open does).\n"
      "The page shows every agent (state, process, session, pending messages), the messages\n"
      "of all perches as they come (pending or delivered, as stored: the page never marks a\n"
      "message delivered), who writes to whom, and the doctor's checks; it sends messages\n"
      "and stops agents through the same code as kiv send and kiv stop. Changes reach it\n"
      "within a second, pushed by the server.\n"
      "The URL holds a random token; only requests that show it (then its cookie) are\n"
      "answered, and only when they name the address served (Host) and come from the\n"
      "page itself (Origin). The address is 127.0.0.1 on any free port unless --address says\n"
      "otherwise; one that others can reach needs --allow-remote.\n"
      "Ctrl+C ends it.",
      "", std::string("0 served until Ctrl+C, 1 the address cannot be served, ").append(kUsageExit)));
  web->add_option("--address", args->address, "HOST:PORT to serve on (default 127.0.0.1:0, any free port)");
  web->add_flag("--allow-remote", args->allow_remote,
                "Allow an address other machines can reach (they get the page with the token)");
  web->add_flag("--open", args->open, "Open the page in the browser");
  web->add_flag("--json", args->json, "Print {\"url\":...} instead of the sentence");
  return {web, kWebUsage, [args] { return run_web(*args); }};
}

}  // namespace kiv::cli
