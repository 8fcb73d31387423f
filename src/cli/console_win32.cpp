// The command line and standard streams on Windows: arguments read as UTF-16
// and turned into UTF-8, streams switched to binary, console output in UTF-8.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "common/win32.hpp"
#include "cli/console.hpp"

namespace kiv::cli {
namespace {

// Owns the array CommandLineToArgvW allocates.
class WideArgv {
 public:
  WideArgv() : argv_(::CommandLineToArgvW(::GetCommandLineW(), &argc_)) {}
  ~WideArgv() {
    if (argv_ != nullptr) ::LocalFree(argv_);
  }
  WideArgv(const WideArgv&) = delete;
  WideArgv& operator=(const WideArgv&) = delete;

  int argc() const { return argv_ != nullptr ? argc_ : 0; }
  const wchar_t* operator[](int i) const { return argv_[i]; }

 private:
  int argc_ = 0;
  wchar_t** argv_;
};

}  // namespace

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  const WideArgv wide;
  if (wide.argc() == argc) {
    for (int i = 1; i < wide.argc(); ++i) args.push_back(win32::to_utf8(wide[i]));
    return args;
  }
  // The runtime and the shell split the line differently: keep the runtime's.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

void prepare_standard_streams() {
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::SetConsoleOutputCP(CP_UTF8);
}

bool stdout_is_colour_terminal() {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == INVALID_HANDLE_VALUE || out == nullptr || !::GetConsoleMode(out, &mode)) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  return ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

namespace {

bool is_console(DWORD which) {
  const HANDLE handle = ::GetStdHandle(which);
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && handle != nullptr && ::GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

bool stdin_is_terminal() { return is_console(STD_INPUT_HANDLE); }

bool stderr_is_terminal() { return is_console(STD_ERROR_HANDLE); }

std::string_view end_of_input_keys() { return "Ctrl-Z, then Enter"; }

}  // namespace kiv::cli
