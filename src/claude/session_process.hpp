// Which process is the Claude Code session that runs a hook.
//
// Claude Code runs a hook's command through a shell; depending on the shell,
// the command's program is either the shell's child or takes the shell's
// place (a shell may exec the last command of `-c` directly). The session is
// therefore the hook's parent, or, when that parent is a shell, the shell's
// parent. One implementation file per platform (session_process_posix.cpp,
// session_process_win32.cpp), picked by CMake.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kiv::claude {

// The process id of the session that runs this hook, or nullopt when the
// process table cannot be read.
std::optional<std::uint32_t> hook_session_pid();

// True for the program names of the shells a hook command may run in
// ("sh", "bash", "dash", "zsh", "bash.exe", "cmd.exe", "pwsh.exe", ...),
// compared without regard to ASCII case.
bool is_shell_name(std::string_view name);

}  // namespace kiv::claude
