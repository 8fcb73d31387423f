// The command line and standard streams on POSIX: bytes pass unchanged.
#include <unistd.h>

#include "cli/console.hpp"

namespace kiv::cli {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

void prepare_standard_streams() {}

bool stdout_is_colour_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::string_view end_of_input_keys() { return "Ctrl-D"; }

}  // namespace kiv::cli
