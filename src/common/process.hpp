// Process probe and termination.
//
// The only place where the system reaches the process table. Nothing is
// cached; nothing reports an error. Implemented per platform:
//   process_win32.cpp  runs `tasklist` / `taskkill` as child processes;
//   process_posix.cpp  uses kill(2) and /proc.
// kill_process() is shared (process.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

using Pid = std::uint32_t;

// True when a process with this id runs now; false when it does not or when
// that cannot be told. On POSIX ids 0, 1 and ids that do not fit a positive
// pid_t are never signalled and answer false; a zombie counts as ended.
bool is_process_alive(Pid pid);

// Asks the process to end (POSIX: SIGTERM). Reports nothing.
void request_termination(Pid pid);

// Ends the process by force (POSIX: SIGKILL). Reports nothing.
void force_termination(Pid pid);

// request_termination, a pause of 500 ms, force_termination. Always both.
void kill_process(Pid pid);

// --- The Windows tools' rules, kept pure so every platform can test them. ---

// Arguments of the probe: "/FI", "PID eq <pid>", "/NH".
std::vector<std::string> tasklist_arguments(Pid pid);
// "/PID", "<pid>" (or "/F", "/PID", "<pid>" when forced).
std::vector<std::string> taskkill_arguments(Pid pid, bool force);

// The probe's verdict from tasklist's captured standard output: decoded as
// UTF-8 with U+FFFD; "No tasks" anywhere means not alive; otherwise alive
// exactly when the decimal id occurs as a substring.
bool tasklist_output_says_alive(std::string_view stdout_bytes, Pid pid);

}  // namespace kiv
