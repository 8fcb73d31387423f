// Platform seam of the command-line tool: its arguments and standard streams.
//
// One implementation file per platform (console_posix.cpp, console_win32.cpp),
// picked by CMake.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::cli {

// The command-line arguments after the program name, as UTF-8 text. On POSIX
// they are argv's bytes as given; on Windows they are read through the wide
// API, so that text outside the ANSI code page arrives intact.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Makes the standard streams carry bytes unchanged: no line-end translation on
// standard input and output, and UTF-8 output on a Windows console. Call once,
// before anything is read or written. No-op on POSIX.
void prepare_standard_streams();

// True when standard output is a terminal that understands ANSI colour
// sequences (on Windows the console's virtual-terminal mode is switched on
// for it when possible).
bool stdout_is_colour_terminal();

// True when standard input (standard error) is a terminal: someone can be
// asked and answer there.
bool stdin_is_terminal();
bool stderr_is_terminal();

// The keys that end input typed on this platform's terminal ("Ctrl-D").
std::string_view end_of_input_keys();

}  // namespace kiv::cli
