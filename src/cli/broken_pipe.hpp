// Platform seam: how a write to a closed pipe shows.
//
// One implementation file per platform (broken_pipe_posix.cpp,
// broken_pipe_win32.cpp), picked by CMake.
#pragma once

namespace kiv::cli {

// From now on a write to a pipe whose reader has gone fails with an error
// (EPIPE) instead of ending the process (SIGPIPE on POSIX), so a command can
// stop cleanly and keep what it has not written. Windows already behaves so.
void report_broken_pipe_as_error();

}  // namespace kiv::cli
