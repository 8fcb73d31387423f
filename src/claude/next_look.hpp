// The turn between two looks of a hook that waits for messages (the
// background waiter, the worker's Stop hook).
#pragma once

#include <chrono>

#include "agent/inbox_watch.hpp"

namespace kiv::claude {

// True to look at the perch again: at once when `again_now` (another reader
// held the turn too long), else once the perch changed or the wait for a
// change timed out. False when the wait is over: `deadline` passed, a stop
// was requested, or the process the watch ends with ended.
bool next_look(agent::InboxWatch& watch, std::chrono::steady_clock::time_point deadline, bool again_now);

}  // namespace kiv::claude
