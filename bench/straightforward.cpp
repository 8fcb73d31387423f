#include "straightforward.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "system_sqlite.hpp"

namespace kiv::bench {

bool straightforward_enqueue(const std::filesystem::path& spool, std::string_view from, std::string_view body) {
  return system_sqlite_enqueue(spool.string(), kMessagesTableSql, from, body, unix_now());
}

std::int64_t straightforward_pending_count(const std::filesystem::path& spool) {
  return system_sqlite_pending_count(spool.string(), kMessagesTableSql, unix_now());
}

std::optional<std::string> straightforward_registered_address(const std::filesystem::path& registry,
                                                              std::string_view id) {
  return system_sqlite_registered_address(registry.string(), kAgentsTableSql, id);
}

bool bare_deliver(std::uint16_t port, std::string_view from, std::string_view body) {
  const std::string payload = format_message(from, body);
  std::string frame(4, '\0');
  const std::uint32_t length = htonl(static_cast<std::uint32_t>(payload.size()));
  std::memcpy(frame.data(), &length, 4);
  frame += payload;

  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ok = ok && ::write(sock, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
  // The end of sending, and the listener's receipt.
  char receipt = 0;
  ok = ok && ::shutdown(sock, SHUT_WR) == 0 && ::read(sock, &receipt, 1) == 1 && receipt == kReceipt;
  ::close(sock);
  return ok;
}

}  // namespace kiv::bench
