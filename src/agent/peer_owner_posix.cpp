// Linux: the owner of a peer's socket from /proc/net/tcp and /proc/net/tcp6.
//
// Each connection reads the table of its family (and the other one when the
// peer is not found there, for an IPv4 address reached through an IPv6
// socket). Read with plain read(2) into one growing buffer: the tables hold
// every socket of the machine, TIME_WAIT ones included, and can be large.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "agent/peer_owner.hpp"

namespace kiv::agent {
namespace {

constexpr const char* kTcpTable = "/proc/net/tcp";
constexpr const char* kTcp6Table = "/proc/net/tcp6";

// The whole file, or nullopt when it cannot be opened or read; `error` gets
// the reason.
std::optional<std::string> read_table(const char* path, int* error = nullptr) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr) *error = errno;
    return std::nullopt;
  }
  std::string text;
  std::size_t used = 0;
  text.resize(64 * 1024);
  for (;;) {
    if (text.size() - used < 16 * 1024) text.resize(text.size() * 2);
    const ssize_t got = ::read(fd, text.data() + used, text.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (error != nullptr) *error = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  ::close(fd);
  text.resize(used);
  return text;
}

}  // namespace

std::optional<Endpoint> endpoint_of(const SocketAddress& address) {
  if (address.empty()) return std::nullopt;
  sockaddr_storage storage{};
  std::memcpy(&storage, address.data(), static_cast<std::size_t>(address.size()));
  Endpoint endpoint;
  if (storage.ss_family == AF_INET) {
    sockaddr_in sin{};
    std::memcpy(&sin, &storage, sizeof sin);
    endpoint.ip[10] = 0xFF;
    endpoint.ip[11] = 0xFF;
    std::memcpy(endpoint.ip.data() + 12, &sin.sin_addr, 4);
    endpoint.port = ntohs(sin.sin_port);
    return endpoint;
  }
  if (storage.ss_family == AF_INET6) {
    sockaddr_in6 sin6{};
    std::memcpy(&sin6, &storage, sizeof sin6);
    std::memcpy(endpoint.ip.data(), &sin6.sin6_addr, 16);
    endpoint.port = ntohs(sin6.sin6_port);
    return endpoint;
  }
  return std::nullopt;
}

Result<void, std::string> peer_owner_check_ready() {
  int error = 0;
  if (!read_table(kTcpTable, &error)) {
    return unexpected("cannot read " + std::string(kTcpTable) + " to check who connects: " +
                      std::system_category().message(error));
  }
  return {};
}

PeerOwner peer_owner(const SocketAddress& peer, const SocketAddress& local) {
  const auto peer_end = endpoint_of(peer);
  const auto local_end = endpoint_of(local);
  if (!peer_end || !local_end) return PeerOwner::NotLocal;
  const bool v4 = !peer.is_ipv6();
  std::optional<SocketEntry> entry;
  for (const bool ipv6 : {!v4, v4}) {
    const auto table = read_table(ipv6 ? kTcp6Table : kTcpTable);
    if (table) entry = find_peer_socket(*table, ipv6, *peer_end, *local_end);
    if (entry) break;
  }
  return owner_from_entry(entry, static_cast<std::uint32_t>(::geteuid()));
}

}  // namespace kiv::agent
