// The platform-neutral part of the socket seam, built on every platform:
// SocketAddress (sockaddr_in / sockaddr_in6 kept as raw bytes, converted with
// inet_pton, inet_ntop and getaddrinfo) and the ownership of a Socket (moves
// and destructor, which only hand over the handle or call close()).
//
// The platform files (socket_posix.cpp, socket_win32.cpp) keep what differs:
// creating, closing, writing and connecting. On Windows no conversion runs
// before Winsock has started; winsock_status() sees to that.
#include <cstring>
#include <string>

#include "common/socket.hpp"
#include "common/socket_platform.hpp"

namespace kiv {

static_assert(sizeof(sockaddr_storage) <= 128, "SocketAddress storage too small");

int socket_detail::family_of(const SocketAddress& address) {
  if (address.empty()) return AF_UNSPEC;
  sockaddr_storage storage{};
  std::memcpy(&storage, address.data(), static_cast<std::size_t>(address.size()));
  return storage.ss_family;
}

using socket_detail::family_of;
using socket_detail::winsock_status;

// --- SocketAddress -----------------------------------------------------------

std::optional<SocketAddress> SocketAddress::ipv4(std::string_view dotted, std::uint16_t port) {
  if (winsock_status() != 0) return std::nullopt;
  const std::string text(dotted);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  if (::inet_pton(AF_INET, text.c_str(), &sin.sin_addr) != 1) return std::nullopt;
  SocketAddress address;
  std::memcpy(address.storage_, &sin, sizeof sin);
  address.size_ = static_cast<int>(sizeof sin);
  return address;
}

std::optional<SocketAddress> SocketAddress::ipv6(std::string_view literal, std::string_view scope,
                                                 std::uint16_t port) {
  if (winsock_status() != 0) return std::nullopt;
  const std::string host(literal);
  const std::string scope_text(scope);
  if (host.find('\0') != std::string::npos || scope_text.find('\0') != std::string::npos) return std::nullopt;
  sockaddr_in6 sin6{};
  if (scope.empty()) {
    sin6.sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, host.c_str(), &sin6.sin6_addr) != 1) return std::nullopt;
  } else {
    // getaddrinfo turns the scope (an index or an interface name) into the
    // scope id; AI_NUMERICHOST forbids any name lookup of the host itself.
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    const std::string node = host + "%" + scope_text;
    const std::string service = std::to_string(port);
    addrinfo* found = nullptr;
    if (::getaddrinfo(node.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) return std::nullopt;
    const bool usable = found->ai_family == AF_INET6 && found->ai_addrlen == sizeof sin6;
    if (usable) std::memcpy(&sin6, found->ai_addr, sizeof sin6);
    ::freeaddrinfo(found);
    if (!usable) return std::nullopt;
  }
  sin6.sin6_port = htons(port);
  SocketAddress address;
  std::memcpy(address.storage_, &sin6, sizeof sin6);
  address.size_ = static_cast<int>(sizeof sin6);
  return address;
}

bool SocketAddress::is_ipv6() const noexcept { return family_of(*this) == AF_INET6; }

std::uint16_t SocketAddress::port() const noexcept {
  switch (family_of(*this)) {
    case AF_INET: {
      sockaddr_in sin{};
      std::memcpy(&sin, storage_, sizeof sin);
      return ntohs(sin.sin_port);
    }
    case AF_INET6: {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, storage_, sizeof sin6);
      return ntohs(sin6.sin6_port);
    }
    default:
      return 0;
  }
}

std::string SocketAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  switch (family_of(*this)) {
    case AF_INET: {
      sockaddr_in sin{};
      std::memcpy(&sin, storage_, sizeof sin);
      if (winsock_status() != 0 || ::inet_ntop(AF_INET, &sin.sin_addr, buffer, sizeof buffer) == nullptr) {
        return "(bad address)";
      }
      return std::string(buffer) + ":" + std::to_string(ntohs(sin.sin_port));
    }
    case AF_INET6: {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, storage_, sizeof sin6);
      if (winsock_status() != 0 || ::inet_ntop(AF_INET6, &sin6.sin6_addr, buffer, sizeof buffer) == nullptr) {
        return "(bad address)";
      }
      std::string text = "[" + std::string(buffer);
      if (sin6.sin6_scope_id != 0) text += "%" + std::to_string(sin6.sin6_scope_id);
      return text + "]:" + std::to_string(ntohs(sin6.sin6_port));
    }
    default:
      return "(no address)";
  }
}

// --- Socket ownership --------------------------------------------------------

Socket::Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalid; }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = kInvalid;
  }
  return *this;
}

Socket::~Socket() { close(); }

}  // namespace kiv
