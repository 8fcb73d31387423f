// Windows-only helpers shared by the *_win32.cpp files and the Windows tests.
//
// Text from the wide (UTF-16) APIs is turned into UTF-8 here and nowhere else;
// std::filesystem::path::string() gives the ANSI code page on Windows and is
// never used for text that goes into a record.
#pragma once

#ifdef _WIN32

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::win32 {

// True when `wide` is well-formed UTF-16 (every surrogate is paired).
bool is_valid_utf16(std::wstring_view wide) noexcept;

// UTF-16 to UTF-8; each unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view wide);

// UTF-8 to UTF-16; each ill-formed UTF-8 sequence becomes U+FFFD.
std::wstring to_wide(std::string_view utf8);

// `argument` quoted so that the Microsoft C runtime (and CommandLineToArgvW)
// splits it back into exactly this one argument. Arguments without blanks
// or quotes come back unchanged; the empty argument becomes "".
std::wstring quote_argument(std::wstring_view argument);

// A command line for CreateProcessW: the program (quoted when it holds
// blanks), then every argument quoted by quote_argument, separated by blanks.
std::wstring command_line(std::wstring_view program, const std::vector<std::string>& arguments);

// The full path of executable `file_name` (such as L"tasklist.exe"), searched
// in the order CreateProcessW uses, except that the current directory is
// never searched: the folder of the running program, the system folder, the
// Windows folder, then each absolute entry of PATH. Empty when not found.
std::wstring find_program(std::wstring_view file_name);

// What a program wrote to its standard output and standard error.
struct Captured {
  std::string out;
  std::string err;
};

// Runs `program` (a full path) with `arguments`, standard input from NUL and
// both outputs captured through pipes, with the given CreateProcessW flags;
// waits until it has exited. Nothing when it cannot be started.
//
// Output is read until the program has exited and the pipes are drained, not
// until end-of-file: a grandchild that inherited the write ends can hold the
// pipes open long after the program itself is gone.
std::optional<Captured> run_captured(const std::wstring& program, const std::vector<std::string>& arguments,
                                     unsigned long creation_flags);

}  // namespace kiv::win32

#endif  // _WIN32
