// POSIX TCP client sockets: BSD sockets, poll(2) for the connect time-out and
// for the deadline of a write.
//
// Sockets are created close-on-exec, so a child process started by the
// process layer never holds a connection open. Writes use MSG_NOSIGNAL (or
// SO_NOSIGPIPE where that flag does not exist) so that a peer that has hung
// up yields EPIPE instead of a SIGPIPE that would end the whole process.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <system_error>

#include "common/socket.hpp"
#include "common/socket_platform.hpp"

namespace kiv {
namespace {

using socket_detail::family_of;

#if !defined(MSG_DONTWAIT)
#error "writes with a deadline need MSG_DONTWAIT"
#endif

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

std::string errno_text(int code) { return std::system_category().message(code); }

IoError os_error(std::string context, int code) { return IoError{std::move(context), code, errno_text(code)}; }

int fd_of(const Socket& socket) { return static_cast<int>(socket.handle()); }

Result<void, IoError> set_blocking(int fd, bool blocking, const std::string& context) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return unexpected(os_error(context, errno));
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) < 0) return unexpected(os_error(context, errno));
  return {};
}

// A stream socket of `family`, close-on-exec and not raising SIGPIPE.
Result<Socket, IoError> new_stream_socket(int family, const std::string& context) {
#if defined(SOCK_CLOEXEC)
  Socket socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return unexpected(os_error(context, errno));
#else
  Socket socket(::socket(family, SOCK_STREAM, 0));
  if (!socket.valid()) return unexpected(os_error(context, errno));
  if (::fcntl(fd_of(socket), F_SETFD, FD_CLOEXEC) < 0) return unexpected(os_error(context, errno));
#endif
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
  const int on = 1;
  if (::setsockopt(fd_of(socket), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) < 0) {
    return unexpected(os_error(context, errno));
  }
#endif
  return socket;
}

// Waits until the connect in progress on `fd` completes or `timeout` passes;
// then the connect's own result from SO_ERROR.
Result<void, IoError> finish_connect(int fd, std::chrono::milliseconds timeout, const std::string& context) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Round up so a wait never ends early by a fraction of a millisecond.
    const auto wait_ms = std::clamp<long long>(left.count() + 1, 0, INT_MAX);
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, left.count() <= 0 ? 0 : static_cast<int>(wait_ms));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error(context, errno));
    }
    if (ready == 0) {
      if (Clock::now() < deadline) continue;
      return unexpected(IoError{context, ETIMEDOUT,
                                "timed out after " + std::to_string(timeout.count()) + " ms"});
    }
    break;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return unexpected(os_error(context, errno));
  if (error != 0) return unexpected(os_error(context, error));
  return {};
}

}  // namespace

// --- Socket ------------------------------------------------------------------

void Socket::close() noexcept {
  if (handle_ == kInvalid) return;
  // Not repeated on EINTR: on Linux the descriptor is released regardless.
  ::close(static_cast<int>(handle_));
  handle_ = kInvalid;
}

void Socket::reset() noexcept {
  if (handle_ == kInvalid) return;
  const ::linger abort_on_close{1, 0};
  (void)::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  close();
}

void Socket::shutdown_send() noexcept {
  if (handle_ == kInvalid) return;
  (void)::shutdown(static_cast<int>(handle_), SHUT_WR);
}

Result<void, IoError> Socket::write_all(std::string_view bytes) {
  return write_all(bytes, std::chrono::steady_clock::time_point::max());
}

// Each send() is non-blocking (MSG_DONTWAIT), so no single call can outlast
// the deadline; between them poll(2) waits for room in the send buffer.
Result<void, IoError> Socket::write_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  if (!valid()) return unexpected(IoError{"write", 0, "the socket is not open"});
  const auto started = Clock::now();
  const char* next = bytes.data();
  std::size_t left = bytes.size();
  const auto context = [&] { return "write (" + std::to_string(left) + " bytes left)"; };
  while (left > 0) {
    const ssize_t written = ::send(fd_of(*this), next, left, kSendFlags | MSG_DONTWAIT);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return unexpected(os_error(context(), errno));
      int wait_ms = -1;  // no deadline: wait as long as it takes
      if (deadline != Clock::time_point::max()) {
        const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left_ms <= 0) {
          const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
          return unexpected(IoError{context(), ETIMEDOUT,
                                    "timed out after " + std::to_string(waited.count()) + " ms"});
        }
        wait_ms = static_cast<int>(std::min<long long>(left_ms, INT_MAX));
      }
      pollfd entry{fd_of(*this), POLLOUT, 0};
      if (::poll(&entry, 1, wait_ms) < 0 && errno != EINTR) return unexpected(os_error(context(), errno));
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
  const int family = family_of(address);
  if (family != AF_INET && family != AF_INET6) {
    return unexpected(IoError{context, 0, "not an IPv4 or IPv6 address"});
  }
  if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);

  auto created = new_stream_socket(family, context);
  if (!created) return unexpected(std::move(created).error());
  Socket socket = std::move(created).value();
  const int fd = fd_of(socket);

  if (auto nonblocking = set_blocking(fd, false, context); !nonblocking) return unexpected(nonblocking.error());
  const auto* target = static_cast<const sockaddr*>(address.data());
  if (::connect(fd, target, static_cast<socklen_t>(address.size())) != 0) {
    // EINTR: the connect goes on in the background, like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) return unexpected(os_error(context, errno));
    if (auto finished = finish_connect(fd, timeout, context); !finished) return unexpected(finished.error());
  }
  if (auto blocking = set_blocking(fd, true, context); !blocking) return unexpected(blocking.error());
  return socket;
}

bool is_connection_reset(const IoError& error) noexcept { return error.code == ECONNRESET; }

}  // namespace kiv
