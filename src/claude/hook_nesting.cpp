#include "claude/hook_nesting.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/process.hpp"
#include "common/types.hpp"

namespace kiv::claude {

namespace {

// The process the descriptor of perch `id` records, if any.
std::optional<std::uint32_t> recorded_session(const PlainId& id) {
  return recorded_pid(join(kivery_dir(), id));
}

// Clocks may be set or slewed while a session runs: a process counts as
// started after the descriptor only by more than this.
constexpr auto kStartTimeSlack = std::chrono::minutes(1);

// True when process `pid`, recorded in perch `id`'s descriptor, started after
// the descriptor was last written: it is not the process recorded there, whose
// id it reuses.
bool started_after_descriptor(const PlainId& id, std::uint32_t pid, const HookEnvironment& env) {
  if (!env.process_start_time) return false;
  const auto started = env.process_start_time(pid);
  if (!started) return false;
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(join(join(kivery_dir(), id), kInfoFile), ec);
  if (ec) return false;
  return *started > std::chrono::file_clock::to_sys(written) + kStartTimeSlack;
}

// True when session `session` runs inside the live session that open perch
// `id` records: it was started from that agent's own shell tool and
// inherited its $KIV. Such a session leaves the agent's perch and messages
// alone. A closed perch stands for no running session, whatever process it
// last recorded: that may be the shell a user opened it from by hand, which
// later sessions all run below.
}  // namespace

bool runs_inside_recorded(const PlainId& id, std::optional<std::uint32_t> session, const HookEnvironment& env) {
  if (!session) return false;
  if (!path_exists(join(join(kivery_dir(), id), kReadyFile))) return false;
  const auto recorded = recorded_session(id);
  if (!recorded || *recorded == *session) return false;
  const std::vector<std::uint32_t> ancestors =
      env.process_ancestors ? env.process_ancestors(*session) : std::vector<std::uint32_t>{};
  if (std::find(ancestors.begin(), ancestors.end(), *recorded) == ancestors.end()) return false;
  return is_process_alive(*recorded) && !started_after_descriptor(id, *recorded, env);
}

}  // namespace kiv::claude
