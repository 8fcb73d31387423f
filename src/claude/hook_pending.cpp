#include "claude/hook_pending.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "agent/inbox.hpp"
#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/outcomes.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"

namespace kiv::claude {

ShowOutcome show_pending(const PlainId& id, const std::function<bool(const Delivery&)>& may_show,
                         const std::function<bool(std::string_view text)>& write) {
  ShowOutcome outcome;
  // Deliveries take turns with every other reader of the perch (the hooks
  // of tool calls that end together, the waiter, kiv inbox), so that no two
  // add the same messages. Bounded: a reader that hangs delays this by two
  // seconds. The perch is resolved once: read and marked through one
  // directory.
  const std::filesystem::path perch = agent::perch_of(id, kivery_dir());
  const DirectoryLock turn(perch);
  if (turn.busy()) {
    outcome.busy = true;
    outcome.diagnostic = "kiv hook: another reader of " + json_string(id) +
                         " has held the inbox for over two seconds; the messages stay pending for the next prompt "
                         "or tool use";
    return outcome;
  }
  // Read past the messages shown: those too long to show are only announced
  // (their bodies are not read) and must not keep later ones back.
  auto pending = agent::pending_messages_within_in(perch, kMaxDeliveredRead, kMaxDeliveredBytes);
  if (!pending) {
    outcome.diagnostic = "kiv hook: cannot read the messages of " + json_string(id) + ": " + pending.error().text();
    return outcome;
  }
  if (pending->empty()) {
    // A marker left behind with nothing pending: settle it, so that the
    // next run takes the fast path again.
    auto settled = agent::mark_delivered_in(perch, {});
    if (!settled) outcome.diagnostic = "kiv hook: " + settled.error().text();
    return outcome;
  }

  Delivery delivery = plan_delivery(std::move(*pending), delivery_line_budget(id));
  if (delivery.more_waiting > 0) {
    // The exact number beyond those read, when the spool tells it.
    if (const auto count = pending_count_in(perch); count && *count > 0) {
      const auto all = static_cast<std::size_t>(*count);
      if (all > delivery.items.size()) delivery.more_waiting = std::max(delivery.more_waiting, all - delivery.items.size());
    }
  }
  if (may_show && !may_show(delivery)) return outcome;
  if (!write || !write(delivery_text(id, delivery))) {
    outcome.write_failed = true;
    outcome.diagnostic = "kiv hook: the output could not be written; the messages stay pending";
    return outcome;
  }
  outcome.written = true;
  const auto ids = delivery.shown_ids();
  if (ids.empty()) return outcome;
  auto marked = agent::mark_delivered_in(perch, ids);
  if (!marked) {
    outcome.diagnostic =
        "kiv hook: messages shown but not marked delivered (they will be shown again): " + marked.error().text();
  }
  return outcome;
}

}  // namespace kiv::claude
