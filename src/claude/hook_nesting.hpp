// Whether a Claude Code session runs inside the live session an agent's open
// perch records: a session started from that agent's own shell tool, which
// inherited its $KIV. Such a session leaves the agent's perch and messages
// alone (hook_run.hpp explains the rule).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "claude/hook_run.hpp"
#include "common/plain_id.hpp"

namespace kiv::claude {

// True when `session` runs inside the live session that open perch `id`
// records. A closed perch stands for no running session; a recorded process
// that started after the descriptor was written is not the session recorded
// there. False when `session` is unknown.
bool runs_inside_recorded(const PlainId& id, std::optional<std::uint32_t> session, const HookEnvironment& env);

}  // namespace kiv::claude
