/*
 * Picks the id from the option or the environment, then puts either one through the same plain-id
 * check.
 */
#include "cli/agent_id.hpp"

#include "agent/perch.hpp"
#include "common/kivery.hpp"
#include "common/system.hpp"
#include "cli/output.hpp"

namespace kiv::cli {

std::optional<PlainId> resolve_agent_id(const CLI::Option* option, const std::string& given,
                                            std::string_view command) {
  std::string id = given;
  // The option's count decides, not whether the text is empty: an ID given as "" goes to the check
  // and does not fall back to $KIV.
  if (option->count() == 0) {
    auto kiv = env_text("KIV");
    if (!kiv) {
      write_out(stderr, "kiv " + std::string(command) + ": no ID given and " + kiv.error().describe("KIV") + "\n");
      return std::nullopt;
    }
    id = *kiv;
  }
  auto plain = PlainId::check(id);
  if (!plain) write_out(stderr, "kiv " + std::string(command) + ": " + kiv::agent::not_plain_id_text(id) + "\n");
  return plain;
}

}  // namespace kiv::cli
