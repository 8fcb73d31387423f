// Windows TCP client sockets: Winsock 2, select() for the connect time-out and
// for the deadline of a write.
//
// Winsock is started once, on first use, and stays up for the life of the
// process. Sockets are created not inheritable, so a child process started by
// the process layer never holds a connection open.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>

#include "common/socket.hpp"
#include "common/socket_platform.hpp"
#include "common/win32.hpp"

namespace kiv {

// Starts Winsock 2.2 on the first call; every call gives the result of that
// one start (0 on success).
int socket_detail::winsock_status() {
  static const int status = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return status;
}

namespace {

using socket_detail::family_of;
using socket_detail::winsock_status;

static_assert(static_cast<std::intptr_t>(INVALID_SOCKET) == Socket::kInvalid, "INVALID_SOCKET must map to kInvalid");

// The system's description of a Winsock error, without a trailing period.
std::string error_text(int code) {
  wchar_t* buffer = nullptr;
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
  u_long nonblocking = blocking ? 0 : 1;
  if (::ioctlsocket(s, FIONBIO, &nonblocking) != 0) return unexpected(os_error(context, ::WSAGetLastError()));
  return {};
}

// A stream socket of `family` that child processes do not inherit.
Result<Socket, IoError> new_stream_socket(int family, const std::string& context) {
  Socket socket(static_cast<std::intptr_t>(
      ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
  if (socket.valid()) return socket;
  // Systems before Windows 7 SP1 do not know the flag: clear it by hand.
  socket = Socket(static_cast<std::intptr_t>(::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                                         WSA_FLAG_OVERLAPPED)));
  if (!socket.valid()) return unexpected(os_error(context, ::WSAGetLastError()));
  if (!::SetHandleInformation(reinterpret_cast<HANDLE>(socket_of(socket)), HANDLE_FLAG_INHERIT, 0)) {
    return unexpected(os_error(context, static_cast<int>(::GetLastError())));
  }
  return socket;
}

// Waits until the connect in progress on `s` completes or `timeout` passes.
// Winsock reports a failed connect in the exception set, its error through
// SO_ERROR.
Result<void, IoError> finish_connect(SOCKET s, std::chrono::milliseconds timeout, const std::string& context) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    const long long wait_us = std::max<long long>(left.count(), 0);
    timeval wait{};
    wait.tv_sec = static_cast<long>(std::min<long long>(wait_us / 1000000, INT_MAX));
    wait.tv_usec = static_cast<long>(wait_us % 1000000);
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    const int ready = ::select(0, nullptr, &writable, &failed, &wait);
    if (ready == SOCKET_ERROR) {
      const int code = ::WSAGetLastError();
      if (code == WSAEINTR) continue;
      return unexpected(os_error(context, code));
    }
    if (ready == 0) {
      if (Clock::now() < deadline) continue;
      return unexpected(IoError{context, WSAETIMEDOUT, "timed out after " + std::to_string(timeout.count()) + " ms"});
    }
    if (FD_ISSET(s, &failed) || FD_ISSET(s, &writable)) break;
  }
  int error = 0;
  int length = sizeof error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
    return unexpected(os_error(context, ::WSAGetLastError()));
  }
  if (error != 0) return unexpected(os_error(context, error));
  return {};
}

}  // namespace

// --- Socket ------------------------------------------------------------------

void Socket::close() noexcept {
  if (handle_ == kInvalid) return;
  ::closesocket(socket_of(*this));
  handle_ = kInvalid;
}

void Socket::reset() noexcept {
  if (handle_ == kInvalid) return;
  const ::linger abort_on_close{1, 0};
  (void)::setsockopt(socket_of(*this), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_on_close),
                     sizeof abort_on_close);
  close();
}

void Socket::shutdown_send() noexcept {
  if (handle_ == kInvalid) return;
  (void)::shutdown(socket_of(*this), SD_SEND);
}

Result<void, IoError> Socket::write_all(std::string_view bytes) {
  return write_all(bytes, std::chrono::steady_clock::time_point::max());
}

// Winsock has no per-call MSG_DONTWAIT: with a deadline the socket is made
// non-blocking for the write and blocking again afterwards, so no single
// send() can outlast the deadline; between them select() waits for room.
Result<void, IoError> Socket::write_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  if (!valid()) return unexpected(IoError{"write", 0, "the socket is not open"});
  if (bytes.empty()) return {};
  const SOCKET s = socket_of(*this);
  const bool bounded = deadline != Clock::time_point::max();
  if (bounded) {
    if (auto nonblocking = set_blocking(s, false, "write"); !nonblocking) return unexpected(nonblocking.error());
  }
  struct RestoreBlocking {
    SOCKET s;
    bool active;
    ~RestoreBlocking() {
      if (active) (void)set_blocking(s, true, "write");
    }
  } const restore{s, bounded};

  const auto started = Clock::now();
  const char* next = bytes.data();
  std::size_t left = bytes.size();
  const auto context = [&] { return "write (" + std::to_string(left) + " bytes left)"; };
  while (left > 0) {
    const int chunk = static_cast<int>(std::min<std::size_t>(left, INT_MAX));
    const int written = ::send(s, next, chunk, 0);
    if (written == SOCKET_ERROR) {
      const int code = ::WSAGetLastError();
      if (code == WSAEINTR) continue;
      if (code != WSAEWOULDBLOCK || !bounded) return unexpected(os_error(context(), code));
      const auto left_us = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left_us <= 0) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        return unexpected(IoError{context(), WSAETIMEDOUT, "timed out after " + std::to_string(waited.count()) + " ms"});
      }
      timeval wait{};
      wait.tv_sec = static_cast<long>(std::min<long long>(left_us / 1000000, INT_MAX));
      wait.tv_usec = static_cast<long>(left_us % 1000000);
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      if (::select(0, nullptr, &writable, &failed, &wait) == SOCKET_ERROR) {
        const int select_code = ::WSAGetLastError();
        if (select_code != WSAEINTR) return unexpected(os_error(context(), select_code));
      }
      continue;  // room, an error for send() to report, or the deadline checked above
    }
    if (written == 0) return unexpected(IoError{context(), 0, "no bytes were accepted"});
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  return {};
}

// --- Connecting --------------------------------------------------------------

Result<Socket, IoError> tcp_connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
  const std::string context = "connect to " + address.text();
  if (const int status = winsock_status(); status != 0) return unexpected(os_error(context, status));
  const int family = family_of(address);
  if (family != AF_INET && family != AF_INET6) {
    return unexpected(IoError{context, 0, "not an IPv4 or IPv6 address"});
  }
  if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);

  auto created = new_stream_socket(family, context);
  if (!created) return unexpected(std::move(created).error());
  Socket socket = std::move(created).value();
  const SOCKET s = socket_of(socket);

  if (auto nonblocking = set_blocking(s, false, context); !nonblocking) return unexpected(nonblocking.error());
  const auto* target = static_cast<const sockaddr*>(address.data());
  if (::connect(s, target, address.size()) == SOCKET_ERROR) {
    const int code = ::WSAGetLastError();
    if (code != WSAEWOULDBLOCK && code != WSAEINPROGRESS) return unexpected(os_error(context, code));
    if (auto finished = finish_connect(s, timeout, context); !finished) return unexpected(finished.error());
  }
  if (auto blocking = set_blocking(s, true, context); !blocking) return unexpected(blocking.error());
  return socket;
}

bool is_connection_reset(const IoError& error) noexcept { return error.code == WSAECONNRESET; }

}  // namespace kiv
