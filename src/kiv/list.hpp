// The list command.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcomes.hpp"

namespace kiv {

// Lists the perches of the kivery directory, sorted by the bytes of their
// names, split into online and offline. Never fails below the kivery
// directory; throws FatalError when the workspace cannot be resolved. A large
// kivery is looked at on up to four threads (the result is the same).
ListOutcome list_result(bool online_only, bool live_only, bool include_ondrel);

// Whether the process a perch's descriptor records runs now, as the one
// recorded (a process that took its id since does not count).
enum class ProcessRun { Running, Ended, NotRecorded };

// What a person asks about a perch beyond its record: whether the agent's
// process runs, and whether a listener takes direct deliveries for it (a
// registry entry whose process runs as the one registered).
struct PerchReach {
  ProcessRun process = ProcessRun::NotRecorded;
  bool listener = false;
};

// The reach of perch `id`; nothing is created (a missing registry is not
// made).
PerchReach perch_reach(std::string_view id);

// The record list_result gives for perch `id`, with no filter: any state,
// and a perch that is offline without a descriptor too (state "unknown").
// nullopt when `id` names no perch.
std::optional<PerchInfo> perch_info(std::string_view id);

// The ids of all perches (every sub-directory of the kivery directory, links
// to directories included), sorted like list_result; empty when it cannot be
// listed. Reads nothing inside the perches.
std::vector<std::string> perch_ids();

// True when `id` is a plain id whose perch directory exists (a link to a
// directory counts).
bool perch_exists(std::string_view id);

}  // namespace kiv
