// What the tool's commands learn from the hub, when this build has one and
// the workspace joined one (kiv hub join): the agents of other hosts, known
// from the roster the bridge keeps, and the outbox that takes messages for
// them. Without a hub every answer is "nothing", so the commands behave
// exactly as on a single machine.
//
// One implementation per build flavour: remote_nats.cpp (with the hub),
// remote_none.cpp (without).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcomes.hpp"
#include "common/result.hpp"

namespace kiv::cli {

// For a target with no local perch: queues the message in the hub outbox
// when the roster knows the target on another host and returns the outcome
// (Queued; EmptyMessage for a blank message); nullopt when the target is
// not known there either. An error text when the outbox could not store it.
std::optional<Result<SendOutcome, std::string>> send_through_hub(std::string_view target, std::string_view from,
                                                                 std::string_view message);

// Makes send_through_hub the library's way to agents of other hosts
// (kiv::set_remote_sender), for ring and the MCP tools.
void install_remote_sender();

// The host of the remote agent `id`, when the roster knows one.
std::optional<std::string> remote_host(std::string_view id);

// An agent of another host, as the roster knows it.
struct RemoteAgent {
  std::string id;
  std::string host;
  std::string state;
  std::int64_t pid = 0;
  std::string started;
};

// The agents of other hosts; empty without a hub.
std::vector<RemoteAgent> remote_agents();

// Lines for `kiv list`'s human output naming the remote agents with their
// host; empty without a hub or without remote agents.
std::string remote_agents_text(bool online_only);

// The doctor's checks of the hub, when the workspace joined one: its
// settings, whether it answers, whether this host's bridge runs, whether an
// agent open here is held by another host, whether the outbox is forwarded.
// Empty without a hub. Each detail says what to do.
std::vector<DoctorCheck> hub_doctor_checks();

}  // namespace kiv::cli
