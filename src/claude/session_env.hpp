// The variables a session's own shells get from kiv's session-start hook.
//
// Claude Code names a file in $CLAUDE_ENV_FILE for its SessionStart hooks:
// the `export` lines written there are applied to every shell command the
// session runs. kiv adds KIV (the agent's id) and LIVE (the session's
// process id), so `kiv send`, `kiv inbox` and `kiv doctor` run by the agent
// know who it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kiv::claude {

// "export KIV='<id>'\nexport LIVE=<pid>\n", the id quoted for a POSIX shell
// (a ' inside becomes '\'').
std::string session_env_lines(std::string_view id, std::uint32_t session_pid);

// Appends `lines` to the file at `path` in one write (other hooks append to
// the same file). An error text for people, or the empty text.
std::string append_session_env(const std::filesystem::path& path, std::string_view lines);

}  // namespace kiv::claude
