// POSIX listening sockets: BSD sockets, poll(2) for every wait.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <string>
#include <system_error>

#include "common/listen_socket.hpp"
#include "common/socket_platform.hpp"

namespace kiv {
namespace {

using socket_detail::family_of;

// Code 0 is kept for errors that no system call reported, such as a wrong address family; those
// build their IoError directly with a fixed text.
IoError os_error(std::string context, int code) {
  return IoError{std::move(context), code, std::system_category().message(code)};
}

int fd_of(const Socket& socket) { return static_cast<int>(socket.handle()); }

// poll() takes a negative time-out as "wait for ever", so a deadline already passed must become 0,
// a plain check. -3 ms gives 0; 3,000,000,000 ms gives INT_MAX, 2147483647.
int poll_ms(std::chrono::milliseconds timeout) {
  return static_cast<int>(std::clamp<long long>(timeout.count(), 0, INT_MAX));
}

// Changes one bit and keeps the others: the current flags are read first, since the set command
// replaces the whole word. The command pair picks the descriptor flags (F_GETFD, F_SETFD) or the
// file status flags (F_GETFL, F_SETFL), and `flag` must belong to the same group.
Result<void, IoError> set_flag(int fd, int command_get, int command_set, int flag, bool on, const std::string& context) {
  const int flags = ::fcntl(fd, command_get);
  if (flags < 0) return unexpected(os_error(context, errno));
  const int wanted = on ? (flags | flag) : (flags & ~flag);
  if (wanted != flags && ::fcntl(fd, command_set, wanted) < 0) return unexpected(os_error(context, errno));
  return {};
}

// Waits until `fd` is readable; false on time-out. A signal does not end
// the wait early: the rest of the time-out is waited for.
Result<bool, IoError> wait_readable(int fd, std::chrono::milliseconds timeout, const std::string& context) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, before the loop: with 1000 ms asked for and a signal after 400 ms, the next round
  // waits 600.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Rounded up, since 0.4 ms left would otherwise become 0 and end the wait before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, poll_ms(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error(context, errno));
    }
    // poll() also reports errors and hang-ups that were not asked for. They count as readable
    // here, so that the accept or recv that follows meets the condition and reports it.
    return ready > 0;
  }
}

}  // namespace

Result<Socket, IoError> tcp_listen(const SocketAddress& address, int backlog) {
  const std::string context = "listen on " + address.text();
  const int family = family_of(address);
  if (family != AF_INET && family != AF_INET6) return unexpected(IoError{context, 0, "not an IPv4 or IPv6 address"});

  Socket socket(::socket(family, SOCK_STREAM, 0));
  if (!socket.valid()) return unexpected(os_error(context, errno));
  const int fd = fd_of(socket);
  // Close-on-exec, so that a program started by this process does not hold the listening port
  // open.
  if (auto r = set_flag(fd, F_GETFD, F_SETFD, FD_CLOEXEC, true, context); !r) return unexpected(r.error());
  const int on = 1;
  // A port in TIME_WAIT from an earlier run can be bound again at once.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) return unexpected(os_error(context, errno));
  // An IPv6 listener takes no IPv4 traffic, which leaves the same port free for a separate IPv4
  // listener. The option has to be set before bind().
  if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0) {
    return unexpected(os_error(context, errno));
  }
  // With port 0 the system picks a free port; local_address_of then tells which.
  if (::bind(fd, static_cast<const sockaddr*>(address.data()), static_cast<socklen_t>(address.size())) < 0) {
    return unexpected(os_error(context, errno));
  }
  if (::listen(fd, backlog) < 0) return unexpected(os_error(context, errno));
  // A connection can vanish between poll() and accept(). On a blocking listener accept() would
  // then wait past the caller's time-out; here it fails at once and accept_within returns empty.
  if (auto r = set_flag(fd, F_GETFL, F_SETFL, O_NONBLOCK, true, context); !r) return unexpected(r.error());
  return socket;
}

Result<SocketAddress, IoError> local_address_of(const Socket& socket) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&storage), &length) < 0) {
    return unexpected(os_error("local address of a socket", errno));
  }
  return SocketAddress::from_bytes(&storage, static_cast<int>(length));
}

// Three results: a connection; an empty optional when there is none to hand over this time, after
// which the caller may call again; an error when the wait fails or the listener cannot be used.
Result<std::optional<Accepted>, IoError> accept_within(Socket& listener, std::chrono::milliseconds timeout) {
  const std::string context = "accept a connection";
  auto readable = wait_readable(fd_of(listener), timeout, context);
  if (!readable) return unexpected(readable.error());
  if (!*readable) return std::optional<Accepted>{};

  sockaddr_storage peer{};
  // Goes in as the room available and comes back as the size of the peer's address, which
  // from_bytes needs.
  socklen_t length = sizeof peer;
#if defined(SOCK_CLOEXEC) && defined(__linux__)
  // Sets close-on-exec in the same step, so no other thread can fork and exec while the descriptor
  // is still inheritable. The other branch sets it afterwards.
  Socket socket(::accept4(fd_of(listener), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
#else
  Socket socket(::accept(fd_of(listener), reinterpret_cast<sockaddr*>(&peer), &length));
#endif
  if (!socket.valid()) {
    switch (errno) {
      // Out of descriptors or memory for now: the waiting connection stays
      // queued; pause so that the caller's loop does not spin on it.
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        ::poll(nullptr, 0, 50);
        return std::optional<Accepted>{};
      // These concern the listener or the call itself, so another try would fail the same way: the
      // caller gets an error instead of an empty result.
      case EBADF:
      case EINVAL:
      case ENOTSOCK:
      case EFAULT:
        return unexpected(os_error(context, errno));
      // Nothing waiting after all, or a connection that was reset or failed
      // before it could be taken: the listener itself is fine.
      default:
        return std::optional<Accepted>{};
    }
  }
  // From here on a failure concerns this one connection, so it gives an empty result and the
  // listener stays in use.
  const int fd = fd_of(socket);
  // Accepted sockets do not inherit O_NONBLOCK on Linux, but do elsewhere.
  if (auto r = set_flag(fd, F_GETFL, F_SETFL, O_NONBLOCK, false, context); !r) return std::optional<Accepted>{};
#if !(defined(SOCK_CLOEXEC) && defined(__linux__))
  if (auto r = set_flag(fd, F_GETFD, F_SETFD, FD_CLOEXEC, true, context); !r) return std::optional<Accepted>{};
#endif
  // Asked of the accepted socket, not the listener: one bound to the wildcard address would not
  // show which local address the peer reached. It must come before the socket is moved into the
  // result.
  auto local = local_address_of(socket);
  if (!local) return std::optional<Accepted>{};
  Accepted accepted{std::move(socket), SocketAddress::from_bytes(&peer, static_cast<int>(length)), *local};
  return std::optional<Accepted>(std::move(accepted));
}

std::chrono::milliseconds since_last_received(const Socket& socket) {
#ifdef TCP_INFO
  ::tcp_info info{};
  socklen_t length = sizeof info;
  // The kernel may fill in less of the structure than the headers declare. The field counts only
  // when the returned length covers it to its last byte.
  if (socket.valid() && ::getsockopt(fd_of(socket), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
      length >= offsetof(::tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv) {
    return std::chrono::milliseconds(info.tcpi_last_data_recv);
  }
#else
  (void)socket;
#endif
  // Zero also stands for "cannot be told", so callers cannot tell that from data received just
  // now.
  return std::chrono::milliseconds::zero();
}

// An empty optional means time-out, while a value of 0 for a non-zero `size` means the peer has
// closed its sending side. A positive count may be less than `size`: one successful recv ends the
// call.
Result<std::optional<std::size_t>, IoError> receive_within(Socket& socket, char* buffer, std::size_t size,
                                                           std::chrono::milliseconds timeout) {
  const std::string context = "read from a connection";
  if (!socket.valid()) return unexpected(IoError{context, 0, "the socket is not open"});
  auto readable = wait_readable(fd_of(socket), timeout, context);
  if (!readable) return unexpected(readable.error());
  if (!*readable) return std::optional<std::size_t>{};
  for (;;) {
    const ssize_t got = ::recv(fd_of(socket), buffer, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error(context, errno));
    }
    return std::optional<std::size_t>(static_cast<std::size_t>(got));
  }
}

}  // namespace kiv
