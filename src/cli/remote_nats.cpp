/*
 * Reaches the agents of other hosts through what this host keeps itself. A send looks the target
 * up in the roster and puts the message in the outbox, where it waits for the bridge; the listings
 * read the same roster. The doctor's checks start from one status record and add the age of the
 * oldest outbox row. Each query first asks whether a hub is configured and otherwise returns its
 * empty answer.
 */
#include "cli/remote.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hub/outbox.hpp"
#include "hub/roster.hpp"
#include "hub/settings.hpp"
#include "hub/status.hpp"
#include "common/spool.hpp"
#include "kiv/send.hpp"

namespace kiv::cli {

std::optional<Result<SendOutcome, std::string>> send_through_hub(std::string_view target, std::string_view from,
                                                                 std::string_view message) {
  // This test precedes the one for a blank message, so a blank message to an unknown target gives
  // nullopt, not EmptyMessage. The caller can then tell "not ours to send" from a send that was
  // tried.
  if (!hub::hub_configured() || !hub::remote_agent(target)) return std::nullopt;
  // Settings that cannot be used (open to others, unreadable) queue nothing.
  auto settings = hub::load_settings();
  if (!settings) {
    return Result<SendOutcome, std::string>(unexpected("message not queued for the hub: " + settings.error()));
  }
  // The trimmed text is what gets measured and queued, so surrounding white space never counts
  // towards the limit.
  const std::string body = trim_white_space(message);
  if (body.empty()) return Result<SendOutcome, std::string>(SendOutcome{std::string(target), SendStatus::EmptyMessage, false});
  // The limit applies to the JSON text, not to the bare body: a quote or a line break in the
  // message counts as two bytes once escaped, and the sender and host names count too. The replace
  // handler puts U+FFFD in place of invalid UTF-8, where the default handler would throw.
  const std::size_t payload =
      nlohmann::json{{"from", from}, {"body", body}, {"host", settings->host}}
          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
          .size();
  // Our own limit, or the hub's when the bridge learnt a smaller one
  // (less room for the message's headers).
  std::size_t limit = hub::kHubMaxPayloadBytes;
  // The hub's figure can only lower the limit, never raise it. Without a status, or without a
  // known maximum in it, our own limit stands.
  if (const auto status = hub::local_hub_status(); status && status->max_payload) {
    const auto hub_limit = *status->max_payload - hub::kHubHeaderRoomBytes;
    if (hub_limit > 0) limit = std::min(limit, static_cast<std::size_t>(hub_limit));
  }
  if (payload > limit) {
    return Result<SendOutcome, std::string>(unexpected(fmt::format(
        "message not queued for the hub: {} bytes as the hub carries it, over its limit of {} bytes (send it in parts)",
        payload, limit)));
  }
  // The row is stored under the workspace from the settings; hub_doctor_checks asks for the oldest
  // row by the same key, so the two must stay in step.
  if (auto r = hub::outbox_enqueue(target, from, body, settings->workspace); !r) {
    return Result<SendOutcome, std::string>(unexpected("message not queued for the hub: " + r.error().text()));
  }
  return Result<SendOutcome, std::string>(SendOutcome{std::string(target), SendStatus::Queued, true});
}

void install_remote_sender() {
  kiv::set_remote_sender([](std::string_view target, std::string_view from,
                            std::string_view message) -> std::optional<Result<RemoteSend, std::string>> {
    // Two layers to unwrap in order: an empty optional means the target is not known here, and
    // only then may the Result inside be tested for an error or its outcome moved out.
    auto sent = send_through_hub(target, from, message);
    if (!sent) return std::nullopt;
    if (!*sent) return Result<RemoteSend, std::string>(unexpected(std::move(*sent).error()));
    // The roster holds the agents whose perch is open on their host.
    return Result<RemoteSend, std::string>(RemoteSend{std::move(**sent), true});
  });
}

std::optional<std::string> remote_host(std::string_view id) {
  if (!hub::hub_configured()) return std::nullopt;
  if (auto p = hub::remote_agent(id)) return p->host;
  return std::nullopt;
}

std::vector<RemoteAgent> remote_agents() {
  std::vector<RemoteAgent> agents;
  if (!hub::hub_configured()) return agents;
  for (auto& a : hub::read_roster()) agents.push_back({a.id, a.host, a.state, a.pid, a.started});
  return agents;
}

// The flag is ignored: either value lists the whole roster, whose agents have their perch open
// anyway.
std::string remote_agents_text(bool) {
  if (!hub::hub_configured()) return {};
  const auto agents = hub::read_roster();
  if (agents.empty()) return {};
  std::string text = "Through the hub:\n";
  for (const auto& a : agents) {
    // An agent a1 on host box with state idle gives "  a1  on box (idle)"; an empty state drops
    // the brackets too.
    text += fmt::format("  {}  on {}{}\n", a.id, a.host, a.state.empty() ? "" : fmt::format(" ({})", a.state));
  }
  return text;
}

namespace {

// An outbox row older than this while the hub answers and the bridge runs
// means forwarding is stuck.
constexpr std::int64_t kStuckSeconds = 120;

}  // namespace

std::vector<DoctorCheck> hub_doctor_checks() {
  std::vector<DoctorCheck> checks;
  if (!hub::hub_configured()) return checks;
  auto status = hub::local_hub_status();
  // Every later check reads this record, so a failure to get it ends the list after one failed
  // entry.
  if (!status) {
    checks.push_back({"hub settings", "fail", status.error()});
    return checks;
  }
  checks.push_back({"hub settings", "pass", fmt::format("{} as host {}", status->settings.url, status->settings.host)});
  // As this host's bridge sees it ('kiv hub status' asks the hub itself).
  if (!status->bridge_running) {
    checks.push_back({"hub reached", "warn", "not known: no bridge runs on this host"});
  } else if (status->reached) {
    // The bridge's last round trip to the hub was answered.
    checks.push_back({"hub reached", "pass", status->settings.url});
  } else {
    checks.push_back({"hub reached", "fail",
                      status->hub_error + "; start the hub, or check the URL and credentials ('kiv hub join' "
                                          "again)"});
  }
  // The pid is dereferenced only in the arm for a running bridge, so a bridge reported as running
  // must come with its pid.
  checks.push_back(status->bridge_running
                       ? DoctorCheck{"hub bridge", "pass", fmt::format("running (pid {})", *status->bridge_pid)}
                       : DoctorCheck{"hub bridge", "warn",
                                     "not running: messages to and from other hosts wait; start 'kiv hub run'"});
  checks.push_back(status->host_conflict
                       ? DoctorCheck{"hub host name", "warn",
                                     fmt::format("another bridge uses the host name {} on this hub: the two cannot "
                                                 "reach each other's agents; give one another name ('kiv hub join "
                                                 "... --host NAME')",
                                                 status->settings.host)}
                       : DoctorCheck{"hub host name", "pass",
                                     fmt::format("no other bridge uses {}", status->settings.host)});
  if (!status->held_elsewhere.empty()) {
    // Builds a list such as "a1 (on box), b2 (on den)"; the separator is left out while the text
    // is still empty.
    std::string ids;
    for (const auto& [id, host] : status->held_elsewhere) {
      ids += fmt::format("{}{} (on {})", ids.empty() ? "" : ", ", id, host);
    }
    checks.push_back({"hub agents", "warn",
                      fmt::format("open here and on another host, which receives their messages: {}; close one of "
                                  "the two perches",
                                  ids)});
  } else {
    checks.push_back({"hub agents", "pass", "no agent is open here and on another host"});
  }
  const auto oldest = hub::outbox_oldest_time(status->settings.workspace);
  // The outer test is for a failed query, the inner one for an outbox without rows; both count as
  // no wait. A row stored at 1000 and looked at when the clock says 1121 has waited 121 s, just
  // past the 120 that still pass.
  const std::int64_t waited = oldest && *oldest ? unix_now() - **oldest : 0;
  // The outbox gets a single entry, and refused messages come first: while there are some, a long
  // wait of the others is not mentioned.
  if (!status->refused.empty()) {
    const auto& first = status->refused.front();
    checks.push_back({"hub outbox", "warn",
                      fmt::format("{} message(s) set aside, refused by the hub (the first, {} -> {}: {}); see 'kiv "
                                  "hub status'; send them in parts",
                                  status->refused.size(), first.from_id, first.target, first.reason)});
  } else if (waited > kStuckSeconds) {
    checks.push_back({"hub outbox", "warn",
                      fmt::format("{} message(s) waiting, the oldest for {} s: forwarding is stuck; see "
                                  "'kiv hub status' and the bridge's messages",
                                  status->outbox, waited)});
  } else {
    checks.push_back({"hub outbox", "pass", fmt::format("{} message(s) waiting", status->outbox)});
  }
  return checks;
}

}  // namespace kiv::cli
