// Process probe and termination.
//
// The only place where the system reaches the process table. Nothing is
// cached; nothing reports an error. Implemented per platform:
//   process_win32.cpp  runs `tasklist` / `taskkill` as child processes;
//   process_posix.cpp  uses kill(2) and /proc.
// kill_process() is shared (process.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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

using SystemTime = std::chrono::system_clock::time_point;

// When process `pid` started, by the system clock (POSIX: from /proc, to the
// clock tick); nullopt when that cannot be told (no such process, no /proc,
// no access). A process id is reused once its process has ended: a start
// later than a record of the id shows a different process.
std::optional<SystemTime> process_start_time(Pid pid);

// A process counts as started after a record only by more than this: start
// times from /proc are whole seconds off at most, and a clock that is set
// forward by more while an agent runs makes it look ended (it is then left
// alone, never signalled). An id reused within it is not caught.
inline constexpr std::chrono::seconds kStartTimeSlack{10};

// True when process `pid` is known to have started after `recorded_at` (by
// more than kStartTimeSlack): it only reuses the id of the process recorded
// then. False when it started earlier or its start cannot be told.
bool started_after(Pid pid, SystemTime recorded_at);

// Whether `pid`, as a record written at `recorded_at` names it, still runs:
// it runs and did not start after the record was written (give or take
// kStartTimeSlack). A process that started later has taken the id of the
// recorded one, which has ended: it is not the agent and counts as dead.
// Without `recorded_at`, or when the start cannot be told, the same as
// is_process_alive.
bool is_recorded_process_alive(Pid pid, std::optional<SystemTime> recorded_at);

// kill_process for the process a record written at `recorded_at` names, and
// only for it: nothing is signalled unless is_recorded_process_alive holds.
// On Linux the process is held by a process file descriptor from before the
// check to the last signal, and every signal goes through it, so the id
// cannot pass to another process in between. True when it was signalled.
bool kill_recorded_process(Pid pid, std::optional<SystemTime> recorded_at);

// request_termination alone for the process a record written at
// `recorded_at` names, and only for it (held by a process file descriptor on
// Linux, as kill_recorded_process). True when it was asked to end.
bool request_recorded_termination(Pid pid, std::optional<SystemTime> recorded_at);

// The short name of process `pid`'s program (Linux: /proc/<pid>/comm), for
// people; nullopt where it cannot be told.
std::optional<std::string> process_name(Pid pid);

// One recorded process: its id and when the record was written.
struct RecordedProcess {
  Pid pid = 0;
  std::optional<SystemTime> recorded_at;
};

// What ending one recorded process did.
struct StoppedTree {
  Pid pid = 0;              // the recorded process
  bool signalled = false;   // it still was the recorded process, and was signalled
  bool refused = false;     // it still was the recorded process, but may not be signalled (another user's)
  std::vector<Pid> others;  // the processes it started, signalled with it
  std::vector<Pid> left;    // of all those signalled, the ones that still ran after the forced end
};

// Ends every process that is still the recorded one, together with the
// processes it started: on Linux, when it leads a process group of its own
// (not this process's), every member of that group, and in any case every
// descendant (from /proc, read before the first signal, so that children a
// shell leaves behind are found before they pass to init); each is held by a
// process file descriptor and checked to still have the parent or group it
// was found with. All are asked to end, then after one pause of 500 ms (and
// a second look for children started meanwhile) forced; then `left` tells
// which still run, those that may not be signalled (another user's) too. A
// recorded process that may not be signalled is `refused`, and nothing of its
// tree is signalled. This process is never signalled. Elsewhere only the
// recorded process is signalled (`others` stays empty; on Windows taskkill
// by id, best effort, and `left` is not looked at). One entry per process
// given, in that order.
std::vector<StoppedTree> stop_recorded_trees(const std::vector<RecordedProcess>& processes);

// stop_recorded_trees, and the ids of the recorded processes that were
// signalled, in the order given.
std::vector<Pid> kill_recorded_processes(const std::vector<RecordedProcess>& processes);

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
