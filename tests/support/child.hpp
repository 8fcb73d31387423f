// Real child processes for liveness tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kiv::test {

// A child process that runs until it is ended; killed and reaped by the
// destructor. The constructor returns once the child is ready (its handling
// of the termination request is in place); it throws std::runtime_error when
// the child cannot be started or does not get ready.
class Child {
 public:
  enum class Mode {
    Run,         // ends on the polite termination request
    IgnoreTerm,  // ignores the polite request; only a forced end ends it
#ifndef _WIN32
    RecordTerm,  // writes the line "TERM" on each SIGTERM and runs on
#endif
  };

  explicit Child(Mode mode = Mode::Run);
  // `ignore_term`: Mode::IgnoreTerm, else Mode::Run.
  explicit Child(bool ignore_term) : Child(ignore_term ? Mode::IgnoreTerm : Mode::Run) {}
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::uint32_t pid() const { return pid_; }
  // Waits (up to ~5 s) for the child to exit and reaps it; true when it did.
  bool wait_exit();
  // True once the child has exited (reaped or a zombie), without reaping.
  bool has_exited() const;

#ifndef _WIN32
  // The next line the child wrote (without its line feed), waiting at most
  // `wait`; nullopt when none came in time or the child ended first.
  std::optional<std::string> next_line(std::chrono::milliseconds wait = std::chrono::seconds(5));
#endif

 private:
  std::uint32_t pid_ = 0;
  bool reaped_ = false;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int output_ = -1;     // read end of the child's standard output
  std::string pending_;  // bytes read past the last line handed out
#endif
};

// The id of a process that has run and ended (reaped): dead.
std::uint32_t dead_pid();

}  // namespace kiv::test
