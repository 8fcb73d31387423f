// The stop command and the session cache.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcomes.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "common/types.hpp"

namespace kiv {

inline constexpr std::string_view kStopUsageError = "stop requires an ID or --all";

// What a stop did to one agent's processes (process.hpp), for people.
struct AgentStop {
  std::string id;
  StoppedTree tree;
};

// An agent whose recorded process still runs as the one recorded: what a
// stop would signal.
struct RunningAgent {
  std::string id;
  Pid pid = 0;
  std::string program;  // the process's program name, or empty
};

// What a stop of every agent was confirmed for, as it was shown: the perches
// (ids) and the running agents among them. Nothing else is touched.
struct StopAllScope {
  std::vector<std::string> perches;
  std::vector<RunningAgent> running;
};

// Stops every agent when `all` is set (only those of `scope` when given),
// else the agent `id`; without either returns the error text "stop requires
// an ID or --all" and does nothing. With `report`, each agent whose recorded
// process was looked at is added to it.
Result<StopOutcome, std::string> stop_result(const std::optional<std::string>& id, bool all,
                                             std::vector<AgentStop>* report = nullptr,
                                             const StopAllScope* scope = nullptr);

// Every perch's running agent, in the order of the perches.
std::vector<RunningAgent> running_agents();

StopOutcome stop_one(std::string_view id, std::vector<AgentStop>* report = nullptr);
// Without `scope`, every perch as the stop finds it. With it, only the
// perches it names, and only its running agents (the same id and process)
// are signalled: an agent that started after it was taken is left running,
// and its perch as it is.
StopOutcome stop_all(std::vector<AgentStop>* report = nullptr, const StopAllScope* scope = nullptr);

// Removes ready, poison, .idle-ready, .has-messages and inbox/*.msg; an inbox
// that is a link is left alone (nothing is removed through it).
void clear_perch_markers(const std::filesystem::path& perch);

// Drops the lines of .session-cache that end with TAB + id. A cache that is a
// link is left alone.
void forget_session(std::string_view id);

// The session-cache rewrite itself: the kept lines, each ended by "\n".
std::string drop_session_lines(std::string_view cache_text, std::string_view id);

std::optional<PerchState> perch_state(const std::filesystem::path& perch);

}  // namespace kiv
