/*
 * Words the refusal for an id without a perch by testing the causes in turn: empty, then not
 * plain, and only for a plain id the perch list, searched for a near match.
 */
#include "cli/no_perch.hpp"

#include "common/kivery.hpp"
#include "cli/render.hpp"
#include "cli/suggest.hpp"
#include "kiv/list.hpp"

namespace kiv::cli {

std::string no_perch_text(std::string_view id, std::string_view outcome) {
  const std::string tail = ": " + std::string(outcome);
  if (id.empty()) return "the agent id is empty" + tail;
  if (!kiv::is_plain_id(id)) return "'" + printable(id) + "' is not a plain agent id" + tail;
  std::string text = "no perch for " + printable(id) + tail;
  if (const auto guess = nearest_name(id, kiv::perch_ids())) text += " (did you mean '" + printable(*guess) + "'?)";
  return text;
}

}  // namespace kiv::cli
