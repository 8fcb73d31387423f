// Platform seam for TCP client sockets.
//
// One implementation file per platform (socket_posix.cpp, socket_win32.cpp),
// picked by CMake; SocketAddress and Socket's moves live in socket_address.cpp,
// built on both. Nothing platform-specific appears here: an address is kept
// as the raw bytes of the platform's sockaddr_storage, a socket as an integer
// handle (a file descriptor, or a SOCKET cast to intptr_t). IoError::text()
// lives in protocol.cpp, shared by both platforms.
//
// Every socket made here is closed on exec (not inherited by child
// processes). The Windows side starts Winsock itself on first use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kiv {

// An I/O failure: what was being done and the system's error.
struct IoError {
  std::string context;  // what failed, e.g. "connect to 127.0.0.1:80"
  int code = 0;         // errno / WSAGetLastError(); 0 when not from the OS
  std::string message;  // the system's description, or the reason in words
  // "<context>: <message>", with " (os error <code>)" when code is not 0.
  std::string text() const;
};

// True when `error` is the peer resetting the connection (ECONNRESET,
// WSAECONNRESET): it dropped the connection with data unread or on purpose.
bool is_connection_reset(const IoError& error) noexcept;

// An IPv4 or IPv6 socket address with its port.
class SocketAddress {
 public:
  SocketAddress() = default;  // no address: size() == 0, connecting fails

  // An IPv4 address from dotted-decimal text. The caller (parse_address)
  // has already checked the strict form "a.b.c.d"; nullopt when the platform
  // does not take the text as one.
  static std::optional<SocketAddress> ipv4(std::string_view dotted, std::uint16_t port);

  // An IPv6 address from its literal (without brackets) and a scope, which
  // is empty, a decimal scope index or an interface name. Only numeric
  // conversions are made: no host name is ever looked up. nullopt when the
  // literal is not an IPv6 address or the scope names no interface.
  static std::optional<SocketAddress> ipv6(std::string_view literal, std::string_view scope, std::uint16_t port);

  // An address from the raw bytes of a sockaddr_in / sockaddr_in6 as the
  // system gave them (accept, getsockname); empty when `size` is not in
  // 1..128. Defined in listen_socket.cpp.
  static SocketAddress from_bytes(const void* data, int size) noexcept;

  bool empty() const noexcept { return size_ == 0; }
  bool is_ipv6() const noexcept;
  std::uint16_t port() const noexcept;
  // "a.b.c.d:port" or "[addr]:port" ("[addr%index]:port" with a scope);
  // "(no address)" when empty.
  std::string text() const;

  // The raw sockaddr bytes, for the platform file.
  const void* data() const noexcept { return storage_; }
  int size() const noexcept { return size_; }

 private:
  alignas(8) unsigned char storage_[128] = {};
  int size_ = 0;
};

// An owned stream socket. Closed by the destructor.
class Socket {
 public:
  static constexpr std::intptr_t kInvalid = -1;

  Socket() = default;
  explicit Socket(std::intptr_t handle) noexcept : handle_(handle) {}
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  bool valid() const noexcept { return handle_ != kInvalid; }
  std::intptr_t handle() const noexcept { return handle_; }
  // Closes the handle (no shutdown, no waiting for the peer); then invalid.
  void close() noexcept;
  // Closes the handle so that the peer sees the connection reset rather
  // than ended (an abortive close: SO_LINGER with a zero time-out); then
  // invalid. A peer waiting for an answer learns at once that none comes.
  void reset() noexcept;
  // Ends this side's sending (the peer reads the end of the stream) and
  // keeps the socket open for reading. Failures are ignored: a peer that has
  // gone away is found by the next read.
  void shutdown_send() noexcept;

  // Writes all of `bytes`, waiting until the system has accepted them:
  // continues partial writes, repeats a write that was interrupted; a write
  // that accepts zero bytes is a failure. A peer that has gone away gives an
  // error, never SIGPIPE. Writing nothing succeeds without a system call.
  // Waits without limit: only for peers that are known to read.
  Result<void, IoError> write_all(std::string_view bytes);

  // The same, but gives up at `deadline` (checked against the steady clock)
  // when bytes are still left: an IoError with the platform's time-out code
  // (ETIMEDOUT / WSAETIMEDOUT). Some of the bytes may have been handed over
  // by then; the socket stays open and keeps its blocking mode.
  Result<void, IoError> write_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline);

 private:
  std::intptr_t handle_ = kInvalid;
};

// Opens a TCP connection to `address` with a socket of its family: a
// non-blocking connect, a wait of at most `timeout` (a negative one counts as
// zero), then the socket goes back to blocking. Refusal, time-out and every
// other failure give an IoError naming the address.
Result<Socket, IoError> tcp_connect(const SocketAddress& address, std::chrono::milliseconds timeout);

}  // namespace kiv
