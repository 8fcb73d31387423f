// What one hook run shows of an agent's pending messages, and the text and
// JSON output that show it to the model.
//
// The text says plainly that the messages come from other agents and not
// from the user, and gives each message as one compact JSON object on a line
// of its own ({"from","sent","text"}): a body is a JSON string there, so no
// body can end its line or pass for another message's sender.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/inbox.hpp"
#include "claude/delivery_budget.hpp"
#include "claude/hook_event.hpp"

namespace kiv::claude {

// One run shows at most this many messages, whole, within the hook's text
// budget (delivery_budget.hpp); the rest stay pending for the next run. A
// message whose line alone exceeds the budget for message lines is not
// shown: its line names the sender and its size, and it stays pending for
// `kiv inbox`.
inline constexpr std::size_t kMaxDeliveredMessages = 20;
// How many pending messages one run reads: those it shows, and beyond them
// messages too long to show, which it only announces (within the budget).
inline constexpr std::size_t kMaxDeliveredRead = 4 * kMaxDeliveredMessages + 1;
// Bodies longer than this are not even read from the spool: no line that
// holds one fits the hook's text.
inline constexpr std::size_t kMaxDeliveredBytes = kHookTextBudget;

struct DeliveryItem {
  agent::InboxMessage message;
  bool too_long = false;  // announced, not shown: stays pending
};

struct Delivery {
  std::vector<DeliveryItem> items;  // oldest first
  std::size_t more_waiting = 0;     // pending messages beyond these

  bool empty() const { return items.empty(); }
  // The ids of the messages shown whole: the ones to mark delivered once the
  // output that holds them has been written.
  std::vector<std::int64_t> shown_ids() const;
};

// Chooses from `pending` (oldest first; read with a limit of at least
// kMaxDeliveredMessages + 1, so that more waiting can be told, and with
// bodies past kMaxDeliveredBytes left out: such a message is announced with
// its `body_bytes`, never shown) the messages
// whose lines fit whole in `line_budget` bytes. `more_waiting` counts the
// pending messages not chosen (those beyond `pending` are the caller's to
// add).
Delivery plan_delivery(std::vector<agent::InboxMessage> pending, std::size_t line_budget);

// The bytes left for message lines when the whole text for agent `own_id`,
// with every note it may carry, must fit in kHookTextBudget.
std::size_t delivery_line_budget(std::string_view own_id);

// The text for agent `own_id`: the preamble, one line per item, and notes on
// what is left waiting and how to answer. Always valid UTF-8 (ill-formed
// bytes of a body or sender become U+FFFD).
std::string delivery_text(std::string_view own_id, const Delivery& delivery);

// The one JSON object (no line feed) that hands `text` to the model:
// {"decision":"block","reason":text} for Stop;
// {"hookSpecificOutput":{"hookEventName":<Claude Code's name>,"additionalContext":text}}
// for SessionStart, UserPromptSubmit and PostToolUse. SessionEnd shows
// nothing and has no output: the empty text; so does Wait, which writes the
// text itself, unwrapped, to standard error.
std::string hook_output(HookEvent event, std::string_view text);

}  // namespace kiv::claude
