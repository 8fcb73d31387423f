// Linux: the owner of a peer's socket, asked of the kernel for that one
// socket (a sock_diag query over netlink), or read from /proc/net/tcp and
// /proc/net/tcp6 where the kernel does not find it (or cannot answer).
//
// The query costs the same however many sockets the machine has; the tables
// hold every socket, TIME_WAIT ones included, and after a burst of senders
// reading them took tens of milliseconds per connection. Both give the same
// uid and inode for the same socket.
//
// The tables are read with plain read(2) into one growing buffer; each
// connection reads the table of its family (and the other one when the peer
// is not found there, for an IPv4 address reached through an IPv6 socket).
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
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

std::optional<SocketEntry> entry_from_tables(const Endpoint& peer, const Endpoint& local, bool peer_is_ipv6) {
  std::optional<SocketEntry> entry;
  for (const bool ipv6 : {peer_is_ipv6, !peer_is_ipv6}) {
    const auto table = read_table(ipv6 ? kTcp6Table : kTcpTable);
    if (table) entry = find_peer_socket(*table, ipv6, peer, local);
    if (entry) break;
  }
  return entry;
}

bool is_v4_mapped(const Endpoint& endpoint) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(endpoint.ip.data(), kPrefix, sizeof kPrefix) == 0;
}

// The interface of an IPv6 address with a scope (link-local), else 0.
std::uint32_t scope_of(const SocketAddress& address) {
  if (!address.is_ipv6() || static_cast<std::size_t>(address.size()) < sizeof(sockaddr_in6)) return 0;
  sockaddr_in6 sin6{};
  std::memcpy(&sin6, address.data(), sizeof sin6);
  return sin6.sin6_scope_id;
}

// What the kernel said of one socket.
enum class DiagAnswer { Found, NotFound, NoAnswer };

// Closes the netlink socket however the query ends.
class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

// Asks the kernel for the TCP socket whose local end is `peer` and remote end
// `local`. An IPv4 peer (::ffff:a.b.c.d) is asked for as an IPv4 socket; the
// kernel finds an IPv6 socket connected through a mapped address that way too.
// `scope` is the peer address's interface (link-local IPv6, else 0): a socket
// connected to a link-local address is bound to its interface, and the kernel
// finds it only when asked with that interface.
DiagAnswer entry_from_kernel(const Endpoint& peer, const Endpoint& local, std::uint32_t scope, SocketEntry& entry) {
  const NetlinkSocket netlink;
  if (netlink.fd() < 0) return DiagAnswer::NoAnswer;
  // The kernel answers at once; the bound only keeps a broken one from
  // holding the connection.
  const timeval bound{1, 0};
  ::setsockopt(netlink.fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = 1;
  const bool v4 = is_v4_mapped(peer) && is_v4_mapped(local);
  query.request.sdiag_family = v4 ? AF_INET : AF_INET6;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0U;
  query.request.id.idiag_sport = htons(peer.port);
  query.request.id.idiag_dport = htons(local.port);
  if (v4) {
    std::memcpy(&query.request.id.idiag_src[0], peer.ip.data() + 12, 4);
    std::memcpy(&query.request.id.idiag_dst[0], local.ip.data() + 12, 4);
  } else {
    std::memcpy(query.request.id.idiag_src, peer.ip.data(), 16);
    std::memcpy(query.request.id.idiag_dst, local.ip.data(), 16);
  }
  query.request.id.idiag_if = scope;
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = 0;
  do {
    sent = ::sendto(netlink.fd(), &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof query)) return DiagAnswer::NoAnswer;

  alignas(nlmsghdr) char reply[8192];
  ssize_t got = 0;
  do {
    got = ::recv(netlink.fd(), reply, sizeof reply, 0);
  } while (got < 0 && errno == EINTR);
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return DiagAnswer::NoAnswer;

  auto left = static_cast<unsigned int>(got);
  for (auto* message = reinterpret_cast<const nlmsghdr*>(reply); NLMSG_OK(message, left);
       message = NLMSG_NEXT(message, left)) {
    if (message->nlmsg_seq != query.header.nlmsg_seq) continue;
    if (message->nlmsg_type == NLMSG_ERROR) {
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return DiagAnswer::NoAnswer;
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
      return error->error == -ENOENT ? DiagAnswer::NotFound : DiagAnswer::NoAnswer;
    }
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return DiagAnswer::NoAnswer;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    entry.local = peer;
    entry.remote = local;
    entry.uid = found->idiag_uid;
    entry.inode = found->idiag_inode;
    return DiagAnswer::Found;
  }
  return DiagAnswer::NoAnswer;
}

}  // namespace

Result<void, std::string> peer_owner_check_ready() {
  // A query for a socket that cannot exist (port 0) shows whether the kernel
  // answers; if not, the tables must be readable.
  Endpoint nowhere;
  nowhere.ip[10] = 0xFF;
  nowhere.ip[11] = 0xFF;
  SocketEntry unused;
  if (entry_from_kernel(nowhere, nowhere, 0, unused) == DiagAnswer::NotFound) return {};
  int error = 0;
  if (!read_table(kTcpTable, &error)) {
    return unexpected("cannot read " + std::string(kTcpTable) + " to check who connects: " +
                      std::system_category().message(error));
  }
  return {};
}

PeerOwner peer_owner(const SocketAddress& peer, const SocketAddress& local) {
  return peer_owner(peer, local, PeerLookup::Kernel);
}

PeerOwner peer_owner(const SocketAddress& peer, const SocketAddress& local, PeerLookup lookup) {
  const auto peer_end = endpoint_of(peer);
  const auto local_end = endpoint_of(local);
  if (!peer_end || !local_end) return PeerOwner::NotLocal;
  std::optional<SocketEntry> entry;
  SocketEntry found;
  const DiagAnswer answer =
      lookup == PeerLookup::Kernel ? entry_from_kernel(*peer_end, *local_end, scope_of(peer), found) : DiagAnswer::NoAnswer;
  // "Not found" is also what a kernel without the TCP query handler (a
  // module that is not loaded) answers, so only a socket the kernel found
  // spares reading the tables: a peer that is really not on this machine is
  // rare and costs one read of them.
  if (answer == DiagAnswer::Found) {
    entry = found;
  } else {
    entry = entry_from_tables(*peer_end, *local_end, peer.is_ipv6());
  }
  return owner_from_entry(entry, static_cast<std::uint32_t>(::geteuid()));
}

}  // namespace kiv::agent
