// kiv-hub: the part of `kiv hub` that speaks NATS (join's check of the hub,
// status, the bridge). The kiv tool parses and checks the command line and
// hands over to this program, beside it, with the arguments in one form:
//   kiv-hub join URL [--host NAME] [--workspace NAME] [--creds FILE]
//                    [--user NAME] [--password-file FILE] [--tls-ca FILE]
//   kiv-hub status [--json]
//   kiv-hub run [--until-pid PID] [--presence-age SECONDS] [--replicas N]
// Kept out of kiv itself so that its every run (each hook) loads no NATS,
// TLS or protobuf library. Exit statuses as kiv's: 0 done, 1 not done, 2 the
// command line was wrong.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/files.hpp"

#include "hub/bridge.hpp"
#include "hub/connection.hpp"
#include "hub/settings.hpp"
#include "hub/status.hpp"

namespace {

namespace hub = kiv::hub;

void write_err(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }
void write_std(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

int fail(const std::string& text) {
  write_err("kiv: " + text + "\n");
  return 1;
}

struct Arguments {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  bool json = false;
};

std::optional<Arguments> parse(int argc, char** argv) {
  Arguments a;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--json") {
      a.json = true;
    } else if (arg.starts_with("--")) {
      if (i + 1 >= argc) return std::nullopt;
      a.options[std::string(arg.substr(2))] = argv[++i];
    } else {
      a.positional.emplace_back(arg);
    }
  }
  return a;
}

std::string option(const Arguments& a, const std::string& name) {
  const auto it = a.options.find(name);
  return it == a.options.end() ? std::string() : it->second;
}

int join(const Arguments& a) {
  if (a.positional.size() != 1) return 2;
  hub::HubSettings s;
  s.url = a.positional[0];
  s.host = option(a, "host");
  s.workspace = option(a, "workspace");
  // Files are kept by their absolute paths: the bridge and later commands
  // run from other directories.
  const auto file_option = [&](const std::string& name) {
    const std::string given = option(a, name);
    if (given.empty()) return given;
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(given, ec);
    return ec ? given : absolute.lexically_normal().string();
  };
  s.creds_file = file_option("creds");
  s.user = option(a, "user");
  s.password_file = file_option("password-file");
  s.tls_ca = file_option("tls-ca");
  // The hub is asked first: settings that cannot reach it are not kept.
  auto connection = hub::connect_hub(s, hub::ConnectOptions{});
  if (!connection) return fail(connection.error() + "; not joined");
  // A host name another running bridge uses is refused: the two would not
  // see each other's agents. This workspace's own bridge (the instance in
  // its state file) may keep it.
  if (const auto holder = hub::host_name_holder(**connection, s)) {
    std::string own;
    if (const auto text = kiv::read_file(hub::bridge_state_path())) {
      const auto j = nlohmann::json::parse(*text, nullptr, false);
      if (j.is_object()) own = j.value("instance", "");
    }
    if (*holder != own) {
      return fail(fmt::format("another bridge uses the host name {} in workspace {} on this hub (it refreshed "
                              "its presence within its presence age); choose another --host (or, if that was "
                              "this host's own bridge, killed, wait the presence age); not joined",
                              s.host, s.workspace));
    }
  }
  if (auto r = hub::save_settings(s); !r) return fail(r.error());
  write_std(fmt::format("joined the hub at {} as host {} (workspace {}); run 'kiv hub run' to bridge\n", s.url,
                        s.host, s.workspace));
  return 0;
}

int status(const Arguments& a) {
  auto st = hub::hub_status();
  if (!st) return fail(st.error());
  if (a.json) {
    write_std(hub::to_json(*st) + "\n");
  } else {
    const auto& s = *st;
    std::string text = fmt::format("hub:       {} ({})\n", s.settings.url,
                                   s.reached ? "reached" : "not reached: " + s.hub_error);
    text += fmt::format("host:      {} (workspace {})\n", s.settings.host, s.settings.workspace);
    if (s.stream_messages) {
      text += fmt::format("stream:    {} message(s) not yet pulled, {} consumer(s)\n", *s.stream_messages,
                          s.consumers.value_or(0));
    }
    text += fmt::format("outbox:    {} message(s) waiting to be forwarded\n", s.outbox);
    if (s.outbox_elsewhere > 0) {
      text += fmt::format("held:      {} message(s) queued for another workspace, forwarded only when it is "
                          "joined again\n",
                          s.outbox_elsewhere);
    }
    for (const auto& r : s.refused) {
      text += fmt::format("refused:   {} -> {} ({} bytes), set aside: {}\n", r.from_id, r.target, r.bytes, r.reason);
    }
    text += fmt::format("bridge:    {}\n", s.bridge_running ? fmt::format("running (pid {}, {})", *s.bridge_pid,
                                                                           s.bridge_state == "connecting"
                                                                               ? "connecting: hub not reached yet"
                                                                               : s.bridge_state)
                                                          : std::string("not running ('kiv hub run')"));
    if (s.bridge_last_run) text += fmt::format("last run:  {} (unix time)\n", *s.bridge_last_run);
    text += fmt::format("remote:    {} agent(s) on other hosts\n", s.remote_agents);
    if (s.host_conflict) {
      text += fmt::format("conflict:  another bridge uses the host name {} on this hub; give one of them another "
                          "name\n",
                          s.settings.host);
    }
    for (const auto& [id, host] : s.held_elsewhere) {
      text += fmt::format("conflict:  {} is open here and on host {}, which receives its messages\n", id, host);
    }
    write_std(text);
  }
  return st->reached ? 0 : 1;
}

int run(const Arguments& a) {
  auto settings = hub::load_settings();
  if (!settings) return fail(settings.error());
  hub::BridgeOptions options;
  options.settings = *settings;
  if (const auto v = option(a, "presence-age"); !v.empty()) options.presence_age_seconds = std::atoi(v.c_str());
  if (const auto v = option(a, "replicas"); !v.empty()) options.replicas = std::atoi(v.c_str());
  if (const auto v = option(a, "until-pid"); !v.empty()) {
    options.until_pid = static_cast<std::uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
  }
  options.log = [](const std::string& text) { write_err("kiv hub: " + text + "\n"); };
  if (auto r = hub::run_bridge(options); !r) return fail(r.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = argc >= 2 ? parse(argc, argv) : std::nullopt;
  if (!arguments) {
    write_err("kiv-hub: run through 'kiv hub' (kiv hub --help)\n");
    return 2;
  }
  const std::string_view command = argv[1];
  int exit_status = 2;
  try {
    if (command == "join") exit_status = join(*arguments);
    if (command == "status") exit_status = status(*arguments);
    if (command == "run") exit_status = run(*arguments);
  } catch (const std::exception& e) {
    exit_status = fail(e.what());
  }
  hub::release_client();
  if (command == "join" || command == "status" || command == "run") return exit_status;
  write_err("kiv-hub: run through 'kiv hub' (kiv hub --help)\n");
  return 2;
}
