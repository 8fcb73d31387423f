// The peer-owner check's reading of the Linux socket table and its verdict.
// The lines are in the kernel's format as a little-endian host writes it.
// On POSIX also real loopback connections, looked up both ways.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#ifndef _WIN32
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "agent/peer_owner.hpp"
#include "common/listen_socket.hpp"
#include "common/protocol.hpp"

namespace kiv::agent {
namespace {

Endpoint v4(unsigned char a, unsigned char b, unsigned char c, unsigned char d, std::uint16_t port) {
  Endpoint e;
  e.ip[10] = 0xFF;
  e.ip[11] = 0xFF;
  e.ip[12] = a;
  e.ip[13] = b;
  e.ip[14] = c;
  e.ip[15] = d;
  e.port = port;
  return e;
}

constexpr const char* kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:9C40 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1 0 100 0 0 "
    "10 0\n"
    "   1: 0100007F:C350 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 5151 1 0 20 4 30 "
    "10 -1\n"
    "   2: 0100007F:C351 0100007F:9C40 06 00000000:00000000 03:00000F9A 00000000     0        0 0 3 0\n"
    "   3: 0100007F:9C40 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 6161 1 0 20 4 30 "
    "10 -1\n";

TEST(PeerOwner, FindsThePeersEndOfTheConnection) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "table lines written for little-endian";
  const Endpoint listener = v4(127, 0, 0, 1, 40000);
  const auto entry = find_peer_socket(kTable, false, v4(127, 0, 0, 1, 50000), listener);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->uid, 1000u);
  EXPECT_EQ(entry->inode, 5151u);
  // The listener's own accepted socket (line 3) has the ends the other way round.
  EXPECT_EQ(entry->local, v4(127, 0, 0, 1, 50000));

  const auto closed = find_peer_socket(kTable, false, v4(127, 0, 0, 1, 50001), listener);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->uid, 0u);
  EXPECT_EQ(closed->inode, 0u);

  EXPECT_FALSE(find_peer_socket(kTable, false, v4(127, 0, 0, 1, 50002), listener).has_value());
  EXPECT_FALSE(find_peer_socket(kTable, false, v4(10, 0, 0, 1, 50000), listener).has_value());
}

TEST(PeerOwner, ReadsIpv6Lines) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "table lines written for little-endian";
  const std::string line =
      "   0: 00000000000000000000000001000000:C350 00000000000000000000000001000000:9C40 01 00000000:00000000 "
      "00:00000000 00000000  1001        0 777 1 0 20 4 30 10 -1";
  const auto entry = parse_socket_line(line, true);
  ASSERT_TRUE(entry.has_value());
  Endpoint loopback;
  loopback.ip[15] = 1;
  loopback.port = 50000;
  EXPECT_EQ(entry->local, loopback);
  EXPECT_EQ(entry->remote.port, 40000);
  EXPECT_EQ(entry->uid, 1001u);
  EXPECT_EQ(entry->inode, 777u);
  // The same line read as IPv4 is malformed.
  EXPECT_FALSE(parse_socket_line(line, false).has_value());
}

TEST(PeerOwner, PassesOverHeaderAndMalformedLines) {
  const char* lines[] = {
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
      "",
      "   0: 0100007F:9C40 00000000:0000 0A",
      "   0: 0100007F 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1",
      "   0: 0100007G:9C40 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1",
      "   0: 0100007F:9C40 00000000:0000 0A 00000000:00000000 00:00000000 00000000 -1 0 1",
      "   0: 0100007F:9C40 00000000:0000 0A 00000000:00000000 00:00000000 00000000 4294967296 0 1",
      "   0 0100007F:9C40 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1",
  };
  for (const char* line : lines) EXPECT_FALSE(parse_socket_line(line, false).has_value()) << line;
}

TEST(PeerOwner, VerdictFromTheEntry) {
  SocketEntry open_other{{}, {}, 1001, 99};
  SocketEntry open_mine{{}, {}, 1000, 98};
  SocketEntry time_wait{{}, {}, 0, 0};
  SocketEntry orphan_other{{}, {}, 1001, 0};
  EXPECT_EQ(owner_from_entry(open_mine, 1000), PeerOwner::Same);
  EXPECT_EQ(owner_from_entry(open_other, 1000), PeerOwner::Other);
  EXPECT_EQ(owner_from_entry(orphan_other, 1000), PeerOwner::Other);
  EXPECT_EQ(owner_from_entry(time_wait, 1000), PeerOwner::Unknown);
  // Not even root's: a time-wait entry names nobody.
  EXPECT_EQ(owner_from_entry(time_wait, 0), PeerOwner::Unknown);
  EXPECT_EQ(owner_from_entry(SocketEntry{{}, {}, 0, 5}, 0), PeerOwner::Same);
  EXPECT_EQ(owner_from_entry(SocketEntry{{}, {}, 1000, 0}, 1000), PeerOwner::Same);  // closed, owner kept
  EXPECT_EQ(owner_from_entry(SocketEntry{{}, {}, 0, 5}, 1000), PeerOwner::Other);  // root's open socket
  EXPECT_EQ(owner_from_entry(std::nullopt, 1000), PeerOwner::NotLocal);
  EXPECT_TRUE(owner_accepted(PeerOwner::Same));
  EXPECT_FALSE(owner_accepted(PeerOwner::Unknown));
  EXPECT_FALSE(owner_accepted(PeerOwner::Other));
  EXPECT_FALSE(owner_accepted(PeerOwner::NotLocal));
}

TEST(PeerOwner, EndpointOfAddresses) {
  const auto a = parse_address("127.0.0.1:40000");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(endpoint_of(*a), v4(127, 0, 0, 1, 40000));
  const auto b = parse_address("[::1]:9");
  ASSERT_TRUE(b.has_value());
  Endpoint loopback;
  loopback.ip[15] = 1;
  loopback.port = 9;
  EXPECT_EQ(endpoint_of(*b), loopback);
  EXPECT_FALSE(endpoint_of(SocketAddress{}).has_value());
}

#ifndef _WIN32
using namespace std::chrono_literals;

// A listener on `address` and one connection accepted from it.
struct Connection {
  Socket listener;
  Socket client;
  Accepted accepted;
};

std::optional<Connection> connect_on(const char* address) {
  const auto parsed = parse_address(address);
  if (!parsed) return std::nullopt;
  auto listener = tcp_listen(*parsed, 4);
  if (!listener) return std::nullopt;
  auto bound = local_address_of(*listener);
  if (!bound) return std::nullopt;
  auto client = tcp_connect(*bound, 5s);
  if (!client) return std::nullopt;
  auto accepted = accept_within(*listener, 5s);
  if (!accepted || !*accepted) return std::nullopt;
  return Connection{std::move(*listener), std::move(*client), std::move(**accepted)};
}

// Both ways of looking up give `expected` for the accepted connection.
void expect_owner(const Accepted& accepted, PeerOwner expected, const char* when) {
  EXPECT_EQ(peer_owner(accepted.peer, accepted.local), expected) << when;
  EXPECT_EQ(peer_owner(accepted.peer, accepted.local, PeerLookup::Tables), expected) << when << " (tables)";
}

TEST(PeerOwnerOnThisMachine, CheckIsReady) { EXPECT_TRUE(peer_owner_check_ready().has_value()); }

TEST(PeerOwnerOnThisMachine, OwnSocketsOpenClosedAndGone) {
  for (const char* address : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(address);
    auto connection = connect_on(address);
    if (!connection) {
      if (std::string(address) == "[::1]:0") GTEST_SKIP() << "no IPv6 loopback here";
      FAIL() << "no loopback connection";
    }
    expect_owner(connection->accepted, PeerOwner::Same, "open");
    connection->client = Socket();  // the sender closes first, as a sender does
    std::this_thread::sleep_for(50ms);
    // Closed by its process but not yet by both sides: some kernels keep the
    // owner's uid until both have closed, others keep only a time-wait entry
    // once the close was acknowledged. Never another owner, never taken for
    // this user's when nothing names it.
    for (const auto lookup : {PeerLookup::Kernel, PeerLookup::Tables}) {
      const PeerOwner owner = peer_owner(connection->accepted.peer, connection->accepted.local, lookup);
      EXPECT_TRUE(owner == PeerOwner::Same || owner == PeerOwner::Unknown) << "closed by the sender";
    }
    connection->accepted.socket = Socket();
    std::this_thread::sleep_for(50ms);
    // TIME_WAIT: the owner is no longer recorded, for root too.
    expect_owner(connection->accepted, PeerOwner::Unknown, "time-wait");

    // The same addresses with another port: no such socket on this machine.
    Accepted nobody{Socket(), connection->accepted.peer, connection->accepted.local};
    const std::string host(address);
    const auto other = parse_address(host.substr(0, host.rfind(':')) + ":1");
    ASSERT_TRUE(other);
    nobody.peer = *other;
    expect_owner(nobody, PeerOwner::NotLocal, "no such socket");
  }
}

// An IPv4 peer reaching a dual-stack IPv6 listener arrives as ::ffff:a.b.c.d.
TEST(PeerOwnerOnThisMachine, MappedIpv4PeerOfAnIpv6Listener) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) GTEST_SKIP() << "no IPv6 here";
  Socket listener(fd);
  const int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  const auto any = parse_address("[::]:0");
  ASSERT_TRUE(any);
  if (::bind(fd, static_cast<const sockaddr*>(any->data()), static_cast<socklen_t>(any->size())) != 0 ||
      ::listen(fd, 4) != 0) {
    GTEST_SKIP() << "cannot listen on [::]";
  }
  const auto bound = local_address_of(listener);
  ASSERT_TRUE(bound);
  const auto target = parse_address("127.0.0.1:" + std::to_string(bound->port()));
  ASSERT_TRUE(target);
  auto client = tcp_connect(*target, 5s);
  ASSERT_TRUE(client);
  auto accepted = accept_within(listener, 5s);
  ASSERT_TRUE(accepted && *accepted);
  ASSERT_TRUE((*accepted)->peer.is_ipv6());
  expect_owner(**accepted, PeerOwner::Same, "mapped");
}

// A connection to a link-local address of this machine (fe80::...%eth0):
// the peer's socket is bound to that interface.
TEST(PeerOwnerOnThisMachine, PeerConnectedToALinkLocalAddress) {
  std::optional<sockaddr_in6> link_local;
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) == 0) {
    for (const ifaddrs* i = interfaces; i != nullptr && !link_local; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6 || (i->ifa_flags & IFF_UP) == 0) continue;
      sockaddr_in6 address{};
      std::memcpy(&address, i->ifa_addr, sizeof address);
      if (IN6_IS_ADDR_LINKLOCAL(&address.sin6_addr)) link_local = address;
    }
    ::freeifaddrs(interfaces);
  }
  if (!link_local) GTEST_SKIP() << "no link-local IPv6 address here";

  const auto any = parse_address("[::]:0");
  ASSERT_TRUE(any);
  auto listener = tcp_listen(*any, 4);
  ASSERT_TRUE(listener) << listener.error().text();
  const auto bound = local_address_of(*listener);
  ASSERT_TRUE(bound);
  link_local->sin6_port = htons(bound->port());
  auto client = tcp_connect(SocketAddress::from_bytes(&*link_local, sizeof *link_local), 5s);
  if (!client) GTEST_SKIP() << "cannot connect to this machine's link-local address: " << client.error().text();
  auto accepted = accept_within(*listener, 5s);
  ASSERT_TRUE(accepted && *accepted);
  expect_owner(**accepted, PeerOwner::Same, "link-local");
}

TEST(PeerOwnerOnThisMachine, AnotherUsersSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to open a socket as another user";
  const auto parsed = parse_address("127.0.0.1:0");
  ASSERT_TRUE(parsed);
  auto listener = tcp_listen(*parsed, 4);
  ASSERT_TRUE(listener);
  const auto bound = local_address_of(*listener);
  ASSERT_TRUE(bound);
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // nobody connects and keeps the socket open until told
    ::close(hold[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, static_cast<const sockaddr*>(bound->data()), static_cast<socklen_t>(bound->size())) != 0) {
      ::_exit(4);
    }
    char c = 0;
    ::_exit(::read(hold[0], &c, 1) < 0 ? 5 : 0);
  }
  ::close(hold[0]);
  auto accepted = accept_within(*listener, 5s);
  if (accepted && *accepted) expect_owner(**accepted, PeerOwner::Other, "another user's open socket");
  ::close(hold[1]);
  int status = -1;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(accepted && *accepted) << "the other user's connection never came";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
#endif

// On every platform: this process's own open loopback connection is this
// user's, for IPv4 and IPv6; the same addresses with a port nobody uses name
// no socket of this machine.
TEST(PeerOwnerOfOwnConnection, OpenIsThisUsersAndAnUnknownPortIsNotLocal) {
  const auto ready = peer_owner_check_ready();
#ifdef _WIN32
  // Wine's connection table names no processes: a listener refuses to start.
  if (!ready) GTEST_SKIP() << ready.error();
#endif
  ASSERT_TRUE(ready.has_value()) << ready.error();
  for (const char* address : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(address);
    const auto parsed = parse_address(address);
    ASSERT_TRUE(parsed);
    auto listener = tcp_listen(*parsed, 4);
    if (!listener && std::string(address) == "[::1]:0") GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(listener) << listener.error().text();
    const auto bound = local_address_of(*listener);
    ASSERT_TRUE(bound);
    auto client = tcp_connect(*bound, std::chrono::seconds(5));
    ASSERT_TRUE(client) << client.error().text();
    auto accepted = accept_within(*listener, std::chrono::seconds(5));
    ASSERT_TRUE(accepted && *accepted);
    const Accepted& connection = **accepted;
    EXPECT_EQ(peer_owner(connection.peer, connection.local), PeerOwner::Same);
    EXPECT_TRUE(owner_accepted(peer_owner(connection.peer, connection.local)));
    const std::string host(address);
    const auto elsewhere = parse_address(host.substr(0, host.rfind(':')) + ":1");
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(peer_owner(*elsewhere, connection.local), PeerOwner::NotLocal);
  }
}

}  // namespace
}  // namespace kiv::agent
