// POSIX file descriptors for tests that run the tool as a child process: an
// owning Fd and a close-on-exec pipe. Not built on Windows.
#pragma once

#ifndef _WIN32

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace kiv::test {

// An owned file descriptor; -1 when it holds none. Closed by the destructor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  // Closes the descriptor (if any); then it holds none.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends close-on-exec, so that a child started by another thread
// meanwhile does not keep this pipe open past its exec. Throws
// std::runtime_error when the system gives no pipe.
inline Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace kiv::test

#endif  // _WIN32
