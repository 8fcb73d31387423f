// The peer-owner check's reading of the Linux socket table and its verdict.
// The lines are in the kernel's format as a little-endian host writes it.
#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "agent/peer_owner.hpp"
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
  EXPECT_EQ(owner_from_entry(time_wait, 0), PeerOwner::Same);
  EXPECT_EQ(owner_from_entry(SocketEntry{{}, {}, 0, 5}, 1000), PeerOwner::Other);  // root's open socket
  EXPECT_EQ(owner_from_entry(std::nullopt, 1000), PeerOwner::NotLocal);
  EXPECT_TRUE(owner_accepted(PeerOwner::Same));
  EXPECT_TRUE(owner_accepted(PeerOwner::Unknown));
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

}  // namespace
}  // namespace kiv::agent
