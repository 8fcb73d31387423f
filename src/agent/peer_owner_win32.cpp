// Windows: the owner of a peer's socket is not looked up; every peer is
// Unknown and therefore accepted. (The connection table would give the
// owning process of a socket that is still open, but a sender that has
// written its frame and closed is gone from it, as on Linux; a listener on
// Windows relies on listening on the loopback address only.)
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "agent/peer_owner.hpp"

namespace kiv::agent {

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

Result<void, std::string> peer_owner_check_ready() { return {}; }

PeerOwner peer_owner(const SocketAddress&, const SocketAddress&) { return PeerOwner::Unknown; }

PeerOwner peer_owner(const SocketAddress&, const SocketAddress&, PeerLookup) { return PeerOwner::Unknown; }

}  // namespace kiv::agent
