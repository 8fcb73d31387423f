// Who is at the other end of an accepted TCP connection: a process of this
// user, of another user, or no process of this machine at all.
//
// TCP carries no credentials, so the answer comes from the system's table of
// sockets. On Linux the kernel is asked for the one socket (sock_diag), or,
// where it does not answer such queries, /proc/net/tcp and /proc/net/tcp6 are
// read, which give the owner's uid of every socket (peer_owner_posix.cpp). A socket
// its process has closed is, once the close has been acknowledged, usually
// kept by the kernel only as a time-wait entry that records no owner any
// more (Unknown; some kernels keep the owner's uid a while longer), and a
// listener refuses it: anyone's socket may look like that. A sender
// therefore keeps its socket open until the listener has answered
// (protocol.hpp).
//
// On Windows the connection table gives the process that owns the peer's
// socket, and that process's token its user (peer_owner_win32.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/socket.hpp"

namespace kiv::agent {

enum class PeerOwner {
  Same,      // a socket of this user
  Other,     // a socket of another user
  Unknown,   // a socket of this machine whose owner is no longer recorded
  NotLocal,  // no socket of this machine: the peer is elsewhere
};

// Whether a listener takes a connection whose peer has this owner: only
// Same. An Unknown owner is what any user's socket shows once its process
// has closed it, so it establishes nothing; a sender that waits for the
// receipt keeps its socket open while the owner is looked up.
constexpr bool owner_accepted(PeerOwner owner) noexcept { return owner == PeerOwner::Same; }

std::string_view owner_text(PeerOwner owner) noexcept;

// Nothing, or why this system cannot tell owners (then a listener must not
// start: it could not refuse anyone).
Result<void, std::string> peer_owner_check_ready();

// The owner of the peer's socket of one accepted connection, `peer` and
// `local` being the connection's two ends as accept reported them.
PeerOwner peer_owner(const SocketAddress& peer, const SocketAddress& local);

// How the owner is looked up on Linux: Kernel asks for the one socket and
// reads the tables only when the kernel gives no answer (what peer_owner
// does); Tables reads the tables alone. Both give the same verdict; the
// choice is there so that tests can compare them. Windows ignores it.
enum class PeerLookup { Kernel, Tables };
PeerOwner peer_owner(const SocketAddress& peer, const SocketAddress& local, PeerLookup lookup);

// --- The Linux socket table, kept pure so that every platform tests it. ----

// One end of a TCP connection: an address in its 16-byte IPv6 form (an IPv4
// address as ::ffff:a.b.c.d) and a port.
struct Endpoint {
  std::array<unsigned char, 16> ip{};
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// The endpoint of a socket address; nullopt for an empty one.
std::optional<Endpoint> endpoint_of(const SocketAddress& address);

struct SocketEntry {
  Endpoint local;
  Endpoint remote;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;  // 0: no open socket (TIME_WAIT, or closed by its process)
};

// One data line of /proc/net/tcp (`ipv6` false) or /proc/net/tcp6 (true), as
// the kernel of this machine writes it (addresses as 32-bit words in the
// host's byte order); nullopt for the header and malformed lines.
std::optional<SocketEntry> parse_socket_line(std::string_view line, bool ipv6);

// The entry whose local end is `peer` and remote end `local` (the peer's
// side of the connection), searched in one table's text.
std::optional<SocketEntry> find_peer_socket(std::string_view table, bool ipv6, const Endpoint& peer,
                                            const Endpoint& local);

// The verdict for the peer's entry (nullopt: not found in any table).
PeerOwner owner_from_entry(const std::optional<SocketEntry>& entry, std::uint32_t own_uid) noexcept;

}  // namespace kiv::agent
