// The web page's server (kiv web): one page, its script and styles (built
// into the program), a JSON API over the same library calls as the tool's
// commands, and a stream of Server-Sent Events that pushes each change the
// kivery watch sees. Nothing here prints or exits; the command says what it
// does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcomes.hpp"
#include "common/result.hpp"
#include "web/board.hpp"

namespace kiv::web {

// What the tool's layer above adds (the hub, in builds with one); each may
// be empty.
struct WebHooks {
  // The agents of other hosts, with their `host`.
  std::function<std::vector<AgentView>()> remote_agents;
  // A message to a target with no perch here: nullopt when no other host
  // knows it either.
  std::function<std::optional<Result<SendOutcome, std::string>>(std::string_view target, std::string_view from,
                                                                std::string_view body)>
      send_remote;
  // The host of a remote agent, for a stop (signals stay on this host).
  std::function<std::optional<std::string>(std::string_view id)> remote_host;
  // Checks added to the doctor's.
  std::function<std::vector<DoctorCheck>()> doctor_checks;
};

struct WebOptions {
  std::string address = "127.0.0.1";  // an IP address or `localhost`
  std::uint16_t port = 0;              // 0: any free port
  bool allow_remote = false;           // needed for an address that is not loopback
  std::string token;                   // empty: a random one
  std::string machine_name;            // this machine's name (a Host allowed when remote)
};

class WebServer {
 public:
  WebServer(WebOptions options, WebHooks hooks);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Reads every perch and binds the address: an error text when the address
  // cannot be served (taken, not loopback without allow_remote, ...).
  Result<void, std::string> start();

  // The URL to open, token included; valid after start().
  std::string url() const;
  std::uint16_t port() const;

  // Serves until stop(); returns false when serving failed.
  bool run();

  // Ends run() (from any thread) and every open event stream.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kiv::web
