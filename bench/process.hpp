// Child processes for the whole-process rows: a program run to its end the
// way a shell would run it, and the kiv tool built beside the benchmark.
// Failures to start a program end the benchmark (fail()): its numbers would
// mean nothing.
#pragma once

#include <string>
#include <vector>

namespace kiv::bench {

// The kiv tool of this build.
const char* kiv_tool();

// Runs `argv` (argv[0] found on PATH when it has no slash) with the current
// environment plus `env` ("NAME=value" entries), `input` on standard input
// and standard output and error discarded; returns its exit status (128 + the
// signal when a signal ended it).
int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                const std::string& input = {});

// A long-running child whose standard output the benchmark reads line by
// line. Killed (SIGTERM, then SIGKILL) and reaped by the destructor.
class LineReader {
 public:
  LineReader(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line feed; fails the benchmark when the child
  // writes none within `timeout_ms`.
  std::string next_line(int timeout_ms);

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace kiv::bench
