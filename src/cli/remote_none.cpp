/*
 * Every hub function here does nothing: lookups yield nullopt or an empty result whatever the
 * arguments, bad or good, and installing a sender changes no state.
 */
#include "cli/remote.hpp"

namespace kiv::cli {

std::optional<Result<SendOutcome, std::string>> send_through_hub(std::string_view, std::string_view,
                                                                 std::string_view) {
  return std::nullopt;
}

void install_remote_sender() {}

std::optional<std::string> remote_host(std::string_view) { return std::nullopt; }

std::vector<RemoteAgent> remote_agents() { return {}; }

std::string remote_agents_text(bool) { return {}; }

std::vector<DoctorCheck> hub_doctor_checks() { return {}; }

}  // namespace kiv::cli
