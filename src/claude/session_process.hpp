// Which process is the Claude Code session that runs a hook, and which
// processes that session runs inside.
//
// Claude Code runs a hook's command through a shell; depending on the shell,
// the command's program is either the shell's child or takes the shell's
// place (a shell may exec the last command of `-c` directly). The session is
// therefore the hook's parent, or, when that parent is a shell, the shell's
// parent. One implementation file per platform (session_process_posix.cpp,
// session_process_win32.cpp), picked by CMake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::claude {

// The process id of the session that runs this hook, or nullopt when the
// process table cannot be read.
std::optional<std::uint32_t> hook_session_pid();

// The ancestors of process `pid`, nearest first: its parent, the parent's
// parent, and so on. The walk ends before id 0 or 1, at an id met before (a
// loop), at a process whose entry cannot be read (an ended parent's id is
// still the last one listed), or after `limit` ids. Empty when the process
// table cannot be read (POSIX without /proc). On Windows a parent's id is the
// one recorded when the child was made: when that parent has ended, its id
// may name an unrelated process now, so callers probe what they find.
std::vector<std::uint32_t> process_ancestors(std::uint32_t pid, std::size_t limit = 64);

// The command line of process `pid`, one item per argument (the program
// first); nullopt when it cannot be read (Linux reads /proc/<pid>/cmdline;
// other systems, Windows included, do not tell it here).
std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid);

// True when a Claude Code command line starts a print-mode session
// (`claude -p ...`, `claude --print ...`): an argument after the program is
// exactly "-p" or "--print", or a cluster of short options that holds p
// ("-cp"). Print mode ends with its turn and never wakes from a background
// hook.
bool is_print_mode(const std::vector<std::string>& arguments);

// True for the program names of the shells a hook command may run in
// ("sh", "bash", "dash", "zsh", "bash.exe", "cmd.exe", "pwsh.exe", ...),
// compared without regard to ASCII case.
bool is_shell_name(std::string_view name);

}  // namespace kiv::claude
