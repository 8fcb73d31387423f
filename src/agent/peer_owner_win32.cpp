// Windows: the connection table (GetExtendedTcpTable) names the process that
// owns the peer's end of a connection; that process's token names its user,
// which is compared with this process's. A peer whose end is not in the
// table is on another machine (NotLocal); a connection in the table without
// an owning process (closed by it) is Unknown; a process that cannot be
// opened or asked for its user is taken for another user's.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "agent/peer_owner.hpp"
#include "common/listen_socket.hpp"
#include "common/protocol.hpp"

namespace kiv::agent {
namespace {

// Closes a kernel handle when it goes.
struct HandleCloser {
  void operator()(HANDLE handle) const noexcept {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// The user SID of the process behind `process` (its token's), as bytes.
std::optional<std::vector<unsigned char>> user_of(HANDLE process) {
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return std::nullopt;
  const OwnedHandle token(raw_token);
  DWORD size = 0;
  (void)::GetTokenInformation(raw_token, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(raw_token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  if (!::IsValidSid(user->User.Sid)) return std::nullopt;
  const DWORD length = ::GetLengthSid(user->User.Sid);
  const auto* bytes = static_cast<const unsigned char*>(user->User.Sid);
  return std::vector<unsigned char>(bytes, bytes + length);
}

// The table of `family`'s connections with their owning processes.
std::optional<std::vector<unsigned char>> connection_table(ULONG family) {
  std::vector<unsigned char> buffer;
  DWORD size = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD status =
        ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family,
                              TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (status == NO_ERROR) {
      if (buffer.size() < sizeof(DWORD)) return std::nullopt;  // no table was written
      return buffer;
    }
    if (status != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    buffer.resize(size + 4096);  // the table may grow before the next call
    size = static_cast<DWORD>(buffer.size());
  }
  return std::nullopt;
}

// The owning process of the connection whose local end is `peer` and remote
// end `local`: 0 when the table shows the connection without one, nullopt
// when it is not in the table.
std::optional<DWORD> owning_process(const Endpoint& peer, const Endpoint& local) {
  const bool mapped = std::memcmp(peer.ip.data(), "\0\0\0\0\0\0\0\0\0\0\xff\xff", 12) == 0;
  if (mapped) {
    const auto table = connection_table(AF_INET);
    if (!table) return std::nullopt;
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = rows->table[i];
      if (std::memcmp(&row.dwLocalAddr, peer.ip.data() + 12, 4) != 0 ||
          std::memcmp(&row.dwRemoteAddr, local.ip.data() + 12, 4) != 0) {
        continue;
      }
      if (ntohs(static_cast<u_short>(row.dwLocalPort)) != peer.port ||
          ntohs(static_cast<u_short>(row.dwRemotePort)) != local.port) {
        continue;
      }
      return row.dwOwningPid;
    }
    return std::nullopt;
  }
  const auto table = connection_table(AF_INET6);
  if (!table) return std::nullopt;
  const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table->data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
    if (std::memcmp(row.ucLocalAddr, peer.ip.data(), 16) != 0 ||
        std::memcmp(row.ucRemoteAddr, local.ip.data(), 16) != 0) {
      continue;
    }
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) != peer.port ||
        ntohs(static_cast<u_short>(row.dwRemotePort)) != local.port) {
      continue;
    }
    return row.dwOwningPid;
  }
  return std::nullopt;
}

}  // namespace

// A connection of this process to itself: the table must name this process
// as its owner, or no owner can be told at all (Wine's table names none).
Result<void, std::string> peer_owner_check_ready() {
  if (!connection_table(AF_INET)) return unexpected(std::string("cannot read the connection table to check who connects"));
  if (!user_of(::GetCurrentProcess())) return unexpected(std::string("cannot tell which user this process runs as"));
  const auto loopback = parse_address("127.0.0.1:0");
  auto listener = loopback ? tcp_listen(*loopback, 1) : Result<Socket, IoError>(unexpected(IoError{}));
  auto bound = listener ? local_address_of(*listener) : Result<SocketAddress, IoError>(unexpected(IoError{}));
  auto client = bound ? tcp_connect(*bound, std::chrono::seconds(2)) : Result<Socket, IoError>(unexpected(IoError{}));
  auto accepted = client ? accept_within(*listener, std::chrono::seconds(2))
                         : Result<std::optional<Accepted>, IoError>(unexpected(IoError{}));
  if (!accepted || !*accepted) return unexpected(std::string("cannot make a loopback connection to check who connects"));
  if (peer_owner((*accepted)->peer, (*accepted)->local) != PeerOwner::Same) {
    return unexpected(std::string(
        "this system's connection table does not name the process of a connection, so a listener could not "
        "refuse another user's peers"));
  }
  return {};
}

PeerOwner peer_owner(const SocketAddress& peer, const SocketAddress& local) {
  const auto peer_end = endpoint_of(peer);
  const auto local_end = endpoint_of(local);
  if (!peer_end || !local_end) return PeerOwner::NotLocal;
  const auto pid = owning_process(*peer_end, *local_end);
  if (!pid) return PeerOwner::NotLocal;
  if (*pid == 0) return PeerOwner::Unknown;
  const OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
  if (!process) return PeerOwner::Other;
  const auto theirs = user_of(process.get());
  const auto mine = user_of(::GetCurrentProcess());
  if (!theirs || !mine) return PeerOwner::Other;
  return *theirs == *mine ? PeerOwner::Same : PeerOwner::Other;
}

PeerOwner peer_owner(const SocketAddress& peer, const SocketAddress& local, PeerLookup) {
  return peer_owner(peer, local);
}

}  // namespace kiv::agent
