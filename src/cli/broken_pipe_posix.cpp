/*
 * Ignores SIGPIPE for the whole process, a setting that programs it executes inherit.
 */
#include <csignal>

#include "cli/broken_pipe.hpp"

namespace kiv::cli {

void report_broken_pipe_as_error() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace kiv::cli
