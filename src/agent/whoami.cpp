/*
 * Turns the KIV environment variable into an agent id and reports whether that agent's perch
 * records a live process. A bad variable is an error; a missing or unreadable descriptor only
 * means not live.
 */
#include "agent/whoami.hpp"

#include <fmt/format.h>

#include "agent/perch.hpp"
#include "common/kivery.hpp"
#include "common/process.hpp"
#include "common/system.hpp"
#include "common/types.hpp"

namespace kiv::agent {

Result<WhoamiOutcome, std::string> whoami_result() {
  auto id = env_text("KIV");
  if (!id) {
    return unexpected(id.error().kind == EnvError::Kind::Absent
                          ? std::string("KIV is not set: it names the agent this shell belongs to")
                          : id.error().describe("KIV"));
  }
  const auto agent = PlainId::check(*id);
  if (!agent) return unexpected("KIV: " + not_plain_id_text(*id));

  bool live = false;
  const auto perch = perch_dir(*agent);
  const auto descriptor = read_descriptor(perch);
  // A perch in the listener state is not live here, even while its process runs. The number check
  // must come before std::get, which throws for another alternative.
  if (descriptor && descriptor->state == PerchState::Live && descriptor->pid.is_number()) {
    live = is_recorded_process_alive(std::get<std::uint32_t>(descriptor->pid.value), descriptor_written_at(perch));
  }
  return WhoamiOutcome{agent->str(), live};
}

}  // namespace kiv::agent
