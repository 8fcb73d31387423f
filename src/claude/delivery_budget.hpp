// How much text Claude Code takes whole from a hook and from a tool, and the
// rule that keeps a delivery within it.
//
// Measured with Claude Code 2.1.351: a hook's additionalContext longer than
// 10,000 characters (UTF-16 code units), and an MCP tool result longer than
// 50,000, reach the model only as a 2 KB preview and the path of a file that
// holds the rest. (A Stop hook's reason was taken whole at 30,000.) The
// budgets here stay below with room to spare and count bytes of UTF-8, which
// are never fewer than UTF-16 code units.
#pragma once

#include <cstddef>
#include <vector>

namespace kiv::claude {

// Bytes of text one hook gives the model, all told.
inline constexpr std::size_t kHookTextBudget = 9000;
// Bytes of text one tool result gives the model, all told.
inline constexpr std::size_t kToolTextBudget = 40000;

// What one item (a message) costs shown whole, and announced instead (named
// with its size, when it alone is larger than the budget).
struct ItemCost {
  std::size_t whole = 0;
  std::size_t announced = 0;
};

struct BudgetChoice {
  std::vector<std::size_t> shown;     // indexes of the items shown whole, in order
  std::vector<std::size_t> too_long;  // indexes of the items announced only
  std::size_t taken = 0;              // items looked at: the first `taken`; the rest wait
};

// The budget rule: the items in order, at most `max_items` of them shown,
// each shown whole while it fits in what is left of `budget`; an item whose
// whole cost alone exceeds `budget` is announced (its announced cost counts,
// not against `max_items`) and passed over, so that announced items never
// keep a later message from being shown. The first item that no longer fits ends the choice, so that
// nothing is shown ahead of an older message that waits.
BudgetChoice choose_within(const std::vector<ItemCost>& items, std::size_t budget, std::size_t max_items);

}  // namespace kiv::claude
