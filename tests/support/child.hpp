// Real child processes for liveness tests.
#pragma once

#include <cstdint>

namespace kiv::test {

// A child process that runs until it is ended; killed and reaped by the
// destructor. `ignore_term` makes it ignore the polite termination request.
class Child {
 public:
  explicit Child(bool ignore_term = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::uint32_t pid() const { return pid_; }
  // Waits (up to ~5 s) for the child to exit and reaps it; true when it did.
  bool wait_exit();
  // True once the child has exited (reaped or a zombie), without reaping.
  bool has_exited() const;

 private:
  std::uint32_t pid_ = 0;
  bool reaped_ = false;
#ifdef _WIN32
  void* handle_ = nullptr;
#endif
};

// The id of a process that has run and ended (reaped): dead.
std::uint32_t dead_pid();

}  // namespace kiv::test
