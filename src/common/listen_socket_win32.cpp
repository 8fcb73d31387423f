// Windows listening sockets: Winsock 2, select() for every wait.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <string>

#include "common/listen_socket.hpp"
#include "common/socket_platform.hpp"
#include "common/win32.hpp"

namespace kiv {
namespace {

using socket_detail::family_of;
using socket_detail::winsock_status;

// Trailing line breaks, blanks and full stops are cut so that the text fits inside a longer
// message: an ending of ".\r\n" goes completely. When the system has no text for the code, the
// result is for example "Winsock error 10048".
std::string error_text(int code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the function stores a pointer to memory of its own in `buffer`, hence the
  // cast of the pointer's address; that memory has to go back through LocalFree. IGNORE_INSERTS
  // leaves placeholders such as %1 alone, as no arguments are given for them.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) text = win32::to_utf8(std::wstring_view(buffer, n));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "Winsock error " + std::to_string(code);
  return text;
}

IoError os_error(std::string context, int code) { return IoError{std::move(context), code, error_text(code)}; }

SOCKET socket_of(const Socket& socket) { return static_cast<SOCKET>(socket.handle()); }

Result<void, IoError> set_blocking(SOCKET s, bool blocking, const std::string& context) {
  // FIONBIO turns non-blocking mode on for a non-zero value, the reverse of `blocking`.
  u_long nonblocking = blocking ? 0 : 1;
  if (::ioctlsocket(s, FIONBIO, &nonblocking) != 0) return unexpected(os_error(context, ::WSAGetLastError()));
  return {};
}

// Waits until `s` is readable (for a listening socket: a connection waits);
// false on time-out.
Result<bool, IoError> wait_readable(SOCKET s, std::chrono::milliseconds timeout, const std::string& context) {
  using Clock = std::chrono::steady_clock;
  // Fixed before the loop, so that a wait interrupted with WSAEINTR goes on for the remaining time
  // only.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // select() rejects a negative time; 0 makes it check once and return.
    const long long wait_us = std::max<long long>(left.count(), 0);
    timeval wait{};
    // timeval wants whole seconds and the rest apart: 2,500,000 microseconds become 2 s and
    // 500,000. The cap keeps the seconds within a 32-bit long.
    wait.tv_sec = static_cast<long>(std::min<long long>(wait_us / 1000000, INT_MAX));
    wait.tv_usec = static_cast<long>(wait_us % 1000000);
    // select() overwrites the set with its answer, so it is filled anew in each round.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    // Winsock ignores the first argument.
    const int ready = ::select(0, &readable, nullptr, nullptr, &wait);
    if (ready == SOCKET_ERROR) {
      const int code = ::WSAGetLastError();
      if (code == WSAEINTR) continue;
      return unexpected(os_error(context, code));
    }
    return ready > 0;
  }
}

}  // namespace

Result<Socket, IoError> tcp_listen(const SocketAddress& address, int backlog) {
  const std::string context = "listen on " + address.text();
  // Winsock must be started before any socket call. A non-zero status is itself an error code, so
  // it goes through os_error like the others.
  if (const int status = winsock_status(); status != 0) return unexpected(os_error(context, status));
  const int family = family_of(address);
  if (family != AF_INET && family != AF_INET6) return unexpected(IoError{context, 0, "not an IPv4 or IPv6 address"});

  // NO_HANDLE_INHERIT keeps the listener out of child processes from the moment it exists, with no
  // gap before a later call.
  Socket socket(static_cast<std::intptr_t>(
      ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
  if (!socket.valid()) return unexpected(os_error(context, ::WSAGetLastError()));
  const SOCKET s = socket_of(socket);
  // No other socket may bind the same port while this one listens (plain
  // SO_REUSEADDR on Windows would let one take it over).
  const BOOL on = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return unexpected(os_error(context, ::WSAGetLastError()));
  }
  // Set before bind(), so that an IPv6 listener takes IPv6 traffic only and an IPv4 one can use
  // the same port.
  if (family == AF_INET6 &&
      ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return unexpected(os_error(context, ::WSAGetLastError()));
  }
  if (::bind(s, static_cast<const sockaddr*>(address.data()), address.size()) != 0) {
    return unexpected(os_error(context, ::WSAGetLastError()));
  }
  if (::listen(s, backlog) != 0) return unexpected(os_error(context, ::WSAGetLastError()));
  // select() may report a connection that is gone by the time of accept(). Non-blocking mode makes
  // accept() fail then instead of waiting beyond the time-out.
  if (auto r = set_blocking(s, false, context); !r) return unexpected(r.error());
  return socket;
}

// Also the way to learn the port the system chose when tcp_listen was given port 0.
Result<SocketAddress, IoError> local_address_of(const Socket& socket) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  if (::getsockname(socket_of(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return unexpected(os_error("local address of a socket", ::WSAGetLastError()));
  }
  return SocketAddress::from_bytes(&storage, length);
}

// An empty optional means no connection this time and leaves the listener usable; an error means
// that the wait failed or the listener cannot go on.
Result<std::optional<Accepted>, IoError> accept_within(Socket& listener, std::chrono::milliseconds timeout) {
  const std::string context = "accept a connection";
  auto readable = wait_readable(socket_of(listener), timeout, context);
  if (!readable) return unexpected(readable.error());
  if (!*readable) return std::optional<Accepted>{};

  sockaddr_storage peer{};
  int length = sizeof peer;
  Socket socket(static_cast<std::intptr_t>(::accept(socket_of(listener), reinterpret_cast<sockaddr*>(&peer), &length)));
  if (!socket.valid()) {
    // Read straight after the failed call, before another call can replace the thread's last
    // error.
    const int code = ::WSAGetLastError();
    switch (code) {
      // Out of sockets or buffers for now: the pause keeps a caller that loops from spinning while
      // the shortage lasts.
      case WSAEMFILE:
      case WSAENOBUFS:
        ::Sleep(50);
        return std::optional<Accepted>{};
      // The listener, the call or Winsock itself is at fault, so trying again would not help and
      // the caller is told.
      case WSAENOTSOCK:
      case WSAEINVAL:
      case WSAEFAULT:
      case WSANOTINITIALISED:
        return unexpected(os_error(context, code));
      // Covers a connection that was reset or withdrawn before it could be taken, and
      // WSAEWOULDBLOCK when none is left.
      default:
        return std::optional<Accepted>{};
    }
  }
  const SOCKET s = socket_of(socket);
  // Accepted sockets take over the listener's non-blocking mode and, on some
  // systems, its inheritability.
  if (auto r = set_blocking(s, true, context); !r) return std::optional<Accepted>{};
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // Taken from the accepted socket, which has a concrete local address even when the listener is
  // bound to the wildcard. A failure here gives up this connection only.
  auto local = local_address_of(socket);
  if (!local) return std::optional<Accepted>{};
  Accepted accepted{std::move(socket), SocketAddress::from_bytes(&peer, length), *local};
  return std::optional<Accepted>(std::move(accepted));
}

// No query is made here: the answer is the zero that the POSIX version gives when it cannot tell.
std::chrono::milliseconds since_last_received(const Socket&) { return std::chrono::milliseconds::zero(); }

// Time-out gives an empty optional. A value of 0 for a non-zero `size` means that the peer closed
// the connection in an orderly way; a reset comes back as an error.
Result<std::optional<std::size_t>, IoError> receive_within(Socket& socket, char* buffer, std::size_t size,
                                                           std::chrono::milliseconds timeout) {
  const std::string context = "read from a connection";
  if (!socket.valid()) return unexpected(IoError{context, 0, "the socket is not open"});
  auto readable = wait_readable(socket_of(socket), timeout, context);
  if (!readable) return unexpected(readable.error());
  if (!*readable) return std::optional<std::size_t>{};
  for (;;) {
    // recv() takes its length as an int, so a buffer of 3,000,000,000 bytes is offered as
    // 2147483647. The count returned tells how much was filled.
    const int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    const int got = ::recv(socket_of(socket), buffer, chunk, 0);
    if (got == SOCKET_ERROR) {
      const int code = ::WSAGetLastError();
      if (code == WSAEINTR) continue;
      return unexpected(os_error(context, code));
    }
    return std::optional<std::size_t>(static_cast<std::size_t>(got));
  }
}

}  // namespace kiv
