/*
 * Walks the items once, adding up what each costs, and stops before the first that would pass the
 * budget.
 */
#include "claude/delivery_budget.hpp"

namespace kiv::claude {

BudgetChoice choose_within(const std::vector<ItemCost>& items, std::size_t budget, std::size_t max_items) {
  BudgetChoice choice;
  std::size_t used = 0;
  for (std::size_t i = 0; i < items.size() && choice.shown.size() < max_items; ++i) {
    const bool too_long = items[i].whole > budget;
    const std::size_t cost = too_long ? items[i].announced : items[i].whole;
    // With a budget of 100, whole costs 60, 150 and 40, and 10 to announce the second, the sum
    // reaches 70; the third would make 110, so `taken` is 2.
    if (used + cost > budget) break;
    used += cost;
    (too_long ? choice.too_long : choice.shown).push_back(i);
    ++choice.taken;
  }
  return choice;
}

}  // namespace kiv::claude
