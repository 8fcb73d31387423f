// Showing an agent's pending messages once, for every hook that shows them
// (the synchronous hooks and the background waiter): under the perch's lock,
// read a bounded share (hook_delivery.hpp), write its text, and mark what
// was shown delivered only after the write and its flush succeeded. Two
// callers that run at once take turns on the lock, so no message is shown
// by both.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "claude/hook_delivery.hpp"
#include "common/plain_id.hpp"

namespace kiv::claude {

struct ShowOutcome {
  bool written = false;       // the text was written (and flushed)
  bool write_failed = false;  // the write was tried and failed: nothing marked
  bool busy = false;          // another reader kept the perch's lock too long
  std::string diagnostic;     // one line for people; empty when all went well
};

// Shows what is pending for agent `id`. `may_show` is asked, under the lock,
// with what would be shown; when it says no, nothing is written or marked.
// `write` writes the delivery text (wrapped as the caller needs) whole and
// flushes it; true when both worked. Throws FatalError when the workspace
// cannot be resolved.
ShowOutcome show_pending(const PlainId& id, const std::function<bool(const Delivery&)>& may_show,
                         const std::function<bool(std::string_view text)>& write);

}  // namespace kiv::claude
