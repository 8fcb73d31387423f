/*
 * Flattens diagnostics to one line and settles from $KIV whether a run has an agent, none, or an
 * error.
 */
#include "claude/hook_guard.hpp"

#include "common/outcomes.hpp"

namespace kiv::claude {

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

Result<std::optional<PlainId>, std::string> hook_agent(const HookEnvironment& env) {
  // Comes before the unset test, so a $KIV flagged as not Unicode is an error even when `kiv`
  // holds no value.
  if (env.kiv_not_unicode) return unexpected(std::string("kiv hook: $KIV is not Unicode text; nothing done"));
  if (!env.kiv) return std::optional<PlainId>{};
  auto id = PlainId::check(*env.kiv);
  if (!id) return unexpected("kiv hook: $KIV is not a usable agent id: " + json_string(*env.kiv) + "; nothing done");
  return std::optional<PlainId>{std::move(*id)};
}

}  // namespace kiv::claude
