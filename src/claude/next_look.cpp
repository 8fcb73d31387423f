/*
 * Decides whether a waiting caller looks again; the deadline is tested first, so even an immediate
 * retry ends once it has passed.
 */
#include "claude/next_look.hpp"

namespace kiv::claude {

bool next_look(agent::InboxWatch& watch, std::chrono::steady_clock::time_point deadline, bool again_now) {
  // The cast truncates, so under one millisecond left counts as passed.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  if (again_now) return true;
  switch (watch.wait(left)) {
    case agent::InboxWatch::Wake::Stopped:
    case agent::InboxWatch::Wake::Ended: return false;
    case agent::InboxWatch::Wake::Changed:
    case agent::InboxWatch::Wake::TimedOut: break;
  }
  return true;
}

}  // namespace kiv::claude
