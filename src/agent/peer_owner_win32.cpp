// Windows: the owner of a peer's socket is not looked up; every peer is
// Unknown and therefore accepted. (The connection table would give the
// owning process of a socket that is still open, but a sender that has
// written its frame and closed is gone from it, as on Linux; a listener on
// Windows relies on listening on the loopback address only.)
#include "agent/peer_owner.hpp"

namespace kiv::agent {

Result<void, std::string> peer_owner_check_ready() { return {}; }

PeerOwner peer_owner(const SocketAddress&, const SocketAddress&) { return PeerOwner::Unknown; }

PeerOwner peer_owner(const SocketAddress&, const SocketAddress&, PeerLookup) { return PeerOwner::Unknown; }

}  // namespace kiv::agent
