// Platform seam for TCP client sockets (socket_posix.cpp, socket_win32.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kiv {

// An I/O failure: what was being done and the system's error.
struct IoError {
  std::string context;
  int code = 0;        // errno / WSAGetLastError(); 0 when not from the OS
  std::string message;
  std::string text() const;
};

// An IPv4 or IPv6 socket address with its port (sockaddr_storage inside).
class SocketAddress {
 public:
  SocketAddress();
  // Builds from numeric text parts; nullopt-like failure is signalled by
  // returning false. `host` is a dotted IPv4 or an IPv6 literal (with an
  // optional %scope); `port` 0..65535.
  static bool from_numeric(std::string_view host, std::uint16_t port, bool ipv6, SocketAddress& out);
  bool is_ipv6() const noexcept;
  std::uint16_t port() const noexcept;
  std::string text() const;  // "a.b.c.d:port" / "[addr]:port"
  const void* data() const noexcept { return storage_; }
  int size() const noexcept { return size_; }

 private:
  alignas(8) unsigned char storage_[128];
  int size_ = 0;
};

// An owned, connected stream socket. Closed by the destructor.
class Socket {
 public:
  Socket() = default;
  explicit Socket(std::intptr_t handle) : handle_(handle) {}
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  bool valid() const noexcept { return handle_ != kInvalid; }
  std::intptr_t handle() const noexcept { return handle_; }
  void close() noexcept;

  // Writes all of `bytes`: continues partial writes, retries on interruption;
  // zero bytes accepted is a failure. Never raises SIGPIPE.
  Result<void, IoError> write_all(std::string_view bytes);

  static constexpr std::intptr_t kInvalid = -1;

 private:
  std::intptr_t handle_ = kInvalid;
};

// Non-blocking connect and a wait of at most `timeout`, then back to blocking.
Result<Socket, IoError> tcp_connect(const SocketAddress& address, std::chrono::milliseconds timeout);

}  // namespace kiv
