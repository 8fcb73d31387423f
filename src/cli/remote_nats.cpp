#include "cli/remote.hpp"

#include <fmt/format.h>

#include "hub/outbox.hpp"
#include "hub/roster.hpp"
#include "hub/settings.hpp"
#include "kiv/send.hpp"

namespace kiv::cli {

std::optional<Result<SendOutcome, std::string>> send_through_hub(std::string_view target, std::string_view from,
                                                                 std::string_view message) {
  if (!hub::hub_configured() || !hub::remote_agent(target)) return std::nullopt;
  // Settings that cannot be used (open to others, unreadable) queue nothing.
  if (auto settings = hub::load_settings(); !settings) {
    return Result<SendOutcome, std::string>(unexpected("message not queued for the hub: " + settings.error()));
  }
  const std::string body = trim_white_space(message);
  if (body.empty()) return Result<SendOutcome, std::string>(SendOutcome{std::string(target), SendStatus::EmptyMessage, false});
  if (auto r = hub::outbox_enqueue(target, from, body); !r) {
    return Result<SendOutcome, std::string>(unexpected("message not queued for the hub: " + r.error().text()));
  }
  return Result<SendOutcome, std::string>(SendOutcome{std::string(target), SendStatus::Queued, true});
}

std::optional<std::string> remote_host(std::string_view id) {
  if (!hub::hub_configured()) return std::nullopt;
  if (auto p = hub::remote_agent(id)) return p->host;
  return std::nullopt;
}

std::string remote_agents_text(bool) {
  if (!hub::hub_configured()) return {};
  const auto agents = hub::read_roster();
  if (agents.empty()) return {};
  std::string text = "Through the hub:\n";
  for (const auto& a : agents) {
    text += fmt::format("  {}  on {}{}\n", a.id, a.host, a.state.empty() ? "" : fmt::format(" ({})", a.state));
  }
  return text;
}

}  // namespace kiv::cli
