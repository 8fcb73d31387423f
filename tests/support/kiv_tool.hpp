// The real kiv binary as a child process, for tests on POSIX: one run that
// is waited for (run_kiv), or a process left running (KivProcess) for the
// commands that keep going (listeners, followers). Not built on Windows.
#pragma once

#ifndef _WIN32

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/posix_fd.hpp"

namespace kiv::test {

struct RunResult {
  int exit_code = -1;  // 128 + signal when a signal ended the tool
  std::string out;
  std::string err;
};

// Environment changes for one run: a value sets the variable, nullopt
// removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct RunOptions {
  EnvChanges env;
  std::string input;        // standard input of the tool
  bool stdout_pty = false;  // standard output on a pseudo-terminal
  // Standard output is a pipe whose reader has gone: every write fails
  // (EPIPE; SIGPIPE has its default action). Nothing is collected.
  bool stdout_broken = false;
  // A program (and its arguments) that the tool's path and `args` are
  // appended to, e.g. {"/bin/sh", "-c", "\"$0\" \"$@\"; exit $?"}: the tool
  // then runs as that program's child. Empty: the tool is started directly.
  std::vector<std::string> launcher{};
  // A tool silent for this long is killed (the test then fails on its output).
  std::chrono::milliseconds quiet_limit{10000};
};

// Path of the kiv binary built beside the tests.
std::string kiv_path();

// The environment for a tool run in `home`: HOME and USERPROFILE point there;
// KIV, LIVE, NO_COLOR and CLAUDE_ENV_FILE are removed. `extra` is applied on top.
EnvChanges tool_environment(const std::filesystem::path& home, const EnvChanges& extra = {});

// Runs the tool with `args` and waits for it, feeding `options.input` to its
// standard input and collecting both output streams. Throws
// std::runtime_error when the tool cannot be started.
RunResult run_kiv(const std::vector<std::string>& args, const RunOptions& options);

// Runs the tool with standard input, output and error all on one
// pseudo-terminal, as a person at a terminal would: `typed` is typed into it
// up front (without echo; "\x04" at the start of a line ends the input), and
// everything the tool writes to either output comes back in `out` (`err`
// stays empty). A tool silent for `quiet_limit` is killed. With
// `interrupt_when`, the tool gets SIGINT (as from Ctrl+C) once its output
// holds that text.
RunResult run_kiv_on_terminal(const std::vector<std::string>& args, const EnvChanges& env, const std::string& typed,
                              std::chrono::milliseconds quiet_limit = std::chrono::milliseconds{10000},
                              const std::string& interrupt_when = {});

// A kiv process that keeps running while the test goes on. Standard input is
// empty (closed) unless `keep_input` is true: then write_input() feeds it
// until close_input(). Both outputs are collected on demand. The destructor
// kills (SIGKILL) and reaps it if it still runs. `launcher` as in RunOptions
// (then pid() is the launcher's).
class KivProcess {
 public:
  KivProcess(const std::vector<std::string>& args, const EnvChanges& env, bool keep_input = false,
             const std::vector<std::string>& launcher = {});
  ~KivProcess();
  KivProcess(const KivProcess&) = delete;
  KivProcess& operator=(const KivProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Reads both outputs until `done(out, err)` holds or `limit` passes; true
  // when it held. What was read stays in out()/err().
  bool wait_for(const std::function<bool(const std::string& out, const std::string& err)>& done,
                std::chrono::milliseconds limit);
  // Shorthands: standard output (error) contains `text`.
  bool wait_for_out(const std::string& text, std::chrono::milliseconds limit);
  bool wait_for_err(const std::string& text, std::chrono::milliseconds limit);

  // Writes all of `text` to the tool's standard input (blocking); false when
  // the input is closed or the tool no longer reads it.
  bool write_input(std::string_view text);
  // Closes the tool's standard input: it sees end of input.
  void close_input() { in_fd_.reset(); }

  void signal(int signo) const;
  // Waits up to `limit` for the process to end, reading its outputs to the
  // end; its exit status (128 + signal) or nullopt when it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void pump(int timeout_ms);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  Fd in_fd_;
  Fd out_fd_;
  Fd err_fd_;
  std::string out_;
  std::string err_;
};

}  // namespace kiv::test

#endif  // _WIN32
