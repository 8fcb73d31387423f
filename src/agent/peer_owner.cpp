// The platform-neutral part of the peer-owner check: the endpoint of a socket
// address, reading the Linux socket table's text and the verdict.
#include "agent/peer_owner.hpp"

#include <cstring>

#include "common/socket_platform.hpp"

namespace kiv::agent {
namespace {

std::optional<std::uint64_t> parse_hex(std::string_view text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). The kernel
// prints each 32-bit word of the address as the number it is in memory, so
// the word's bytes in this host's order are the address bytes.
std::optional<Endpoint> parse_endpoint(std::string_view text, bool ipv6) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, colon);
  const auto port = parse_hex(text.substr(colon + 1));
  if (!port || *port > 0xFFFF || text.substr(colon + 1).size() != 4) return std::nullopt;
  Endpoint endpoint;
  endpoint.port = static_cast<std::uint16_t>(*port);
  const std::size_t words = ipv6 ? 4 : 1;
  if (address.size() != words * 8) return std::nullopt;
  unsigned char bytes[16] = {};
  for (std::size_t i = 0; i < words; ++i) {
    const auto word = parse_hex(address.substr(i * 8, 8));
    if (!word) return std::nullopt;
    const auto value = static_cast<std::uint32_t>(*word);
    std::memcpy(bytes + i * 4, &value, 4);
  }
  if (ipv6) {
    std::memcpy(endpoint.ip.data(), bytes, 16);
  } else {
    endpoint.ip[10] = 0xFF;
    endpoint.ip[11] = 0xFF;
    std::memcpy(endpoint.ip.data() + 12, bytes, 4);
  }
  return endpoint;
}

// The next blank-separated field of `line` from `at`.
std::string_view next_field(std::string_view line, std::size_t& at) {
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  const std::size_t start = at;
  while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
  return line.substr(start, at - start);
}

}  // namespace

std::string_view owner_text(PeerOwner owner) noexcept {
  switch (owner) {
    case PeerOwner::Same:
      return "this user";
    case PeerOwner::Other:
      return "another user";
    case PeerOwner::Unknown:
      return "no process any more (it was closed before it could be checked)";
    case PeerOwner::NotLocal:
      return "not on this machine";
  }
  return "unknown";
}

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

std::optional<SocketEntry> parse_socket_line(std::string_view line, bool ipv6) {
  // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
  std::size_t at = 0;
  const std::string_view slot = next_field(line, at);
  if (slot.empty() || slot.back() != ':') return std::nullopt;
  const auto local = parse_endpoint(next_field(line, at), ipv6);
  const auto remote = parse_endpoint(next_field(line, at), ipv6);
  if (!local || !remote) return std::nullopt;
  for (int skip = 0; skip < 4; ++skip) {  // st, queues, timer, retransmits
    if (next_field(line, at).empty()) return std::nullopt;
  }
  const auto uid = parse_decimal(next_field(line, at));
  if (!uid || *uid > 0xFFFFFFFFu) return std::nullopt;
  if (next_field(line, at).empty()) return std::nullopt;  // timeout
  const auto inode = parse_decimal(next_field(line, at));
  if (!inode) return std::nullopt;
  return SocketEntry{*local, *remote, static_cast<std::uint32_t>(*uid), *inode};
}

std::optional<SocketEntry> find_peer_socket(std::string_view table, bool ipv6, const Endpoint& peer,
                                            const Endpoint& local) {
  std::size_t at = 0;
  while (at < table.size()) {
    std::size_t end = table.find('\n', at);
    if (end == std::string_view::npos) end = table.size();
    const auto entry = parse_socket_line(table.substr(at, end - at), ipv6);
    if (entry && entry->local == peer && entry->remote == local) return entry;
    at = end + 1;
  }
  return std::nullopt;
}

PeerOwner owner_from_entry(const std::optional<SocketEntry>& entry, std::uint32_t own_uid) noexcept {
  if (!entry) return PeerOwner::NotLocal;
  // A socket its process has closed, once the close was acknowledged, is
  // kept only as a time-wait entry that shows uid 0 and inode 0 whoever
  // owned it: that says nothing, not even to root, whose own uid is 0.
  if (entry->uid == 0 && entry->inode == 0) return PeerOwner::Unknown;
  if (entry->uid == own_uid) return PeerOwner::Same;
  return PeerOwner::Other;
}

}  // namespace kiv::agent
