// Direct delivery: address parsing, the frame, and the parts of the socket
// seam that are the same on every platform.
//
// parse_address checks the form of the text here, so that every platform
// accepts exactly the same texts; the platform file only converts the
// numeric parts it is handed (SocketAddress::ipv4 / ipv6).
#include "common/protocol.hpp"

#include "common/listen_socket.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace kiv {
namespace {

constexpr std::string_view kReplyTo = "__REPLY_TO__:";
constexpr std::uint64_t kMaxPayload = 0xFFFFFFFFu;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A decimal port: one to five ASCII digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Exactly four decimal parts 0..255, each "0" or without a leading zero (a
// leading zero reads as octal to some parsers, so it is not taken at all).
bool is_dotted_quad(std::string_view text) {
  int parts = 0;
  std::size_t at = 0;
  for (;;) {
    std::size_t end = at;
    while (end < text.size() && is_digit(text[end])) ++end;
    const std::string_view part = text.substr(at, end - at);
    if (part.empty() || part.size() > 3) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    int value = 0;
    for (const char c : part) value = value * 10 + (c - '0');
    if (value > 255) return false;
    ++parts;
    if (end == text.size()) break;
    if (text[end] != '.' || parts == 4) return false;
    at = end + 1;
  }
  return parts == 4;
}

// The characters an IPv6 literal can hold (hex groups, "::", and a dotted
// IPv4 tail). The platform's converter decides the rest.
bool is_ipv6_literal_form(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_hex_digit(c) && c != ':' && c != '.') return false;
  }
  return true;
}

// A scope: a decimal index or an interface name, printable ASCII without
// space, brackets or '%'.
bool is_scope_form(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    if (c <= ' ' || c > '~' || c == '%' || c == '[' || c == ']') return false;
  }
  return true;
}

// The steady-clock time `timeout` from now; a negative time-out counts as
// zero, one too long for the clock as no deadline at all.
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  if (timeout.count() <= 0) return now;
  if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + timeout;
}

}  // namespace

std::string IoError::text() const {
  std::string out = context + ": " + message;
  if (code != 0) out += " (os error " + std::to_string(code) + ")";
  return out;
}

std::optional<SocketAddress> parse_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return std::nullopt;
    const auto port = parse_port(rest.substr(1));
    if (!port) return std::nullopt;

    std::string_view host = text.substr(1, close - 1);
    std::string_view scope;
    if (const std::size_t percent = host.find('%'); percent != std::string_view::npos) {
      scope = host.substr(percent + 1);
      host = host.substr(0, percent);
      if (!is_scope_form(scope)) return std::nullopt;
    }
    if (!is_ipv6_literal_form(host)) return std::nullopt;
    return SocketAddress::ipv6(host, scope, *port);
  }

  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  if (!is_dotted_quad(host)) return std::nullopt;
  return SocketAddress::ipv4(host, *port);
}

Result<Socket, IoError> connect_with_timeout(const SocketAddress& address, std::chrono::milliseconds timeout) {
  return tcp_connect(address, timeout);
}

std::string format_message(std::string_view from, std::string_view body) {
  std::string payload;
  if (from.empty()) {
    payload.reserve(body.size() + 1);
  } else {
    payload.reserve(kReplyTo.size() + from.size() + body.size() + 2);
    payload.append(kReplyTo).append(from).push_back('\n');
  }
  payload.append(body).push_back('\n');
  return payload;
}

std::uint64_t payload_size(std::string_view from, std::string_view body) noexcept {
  // Summed in 64 bits, part by part, so the sum cannot wrap.
  std::uint64_t size = static_cast<std::uint64_t>(body.size()) + 1;
  if (!from.empty()) size += kReplyTo.size() + static_cast<std::uint64_t>(from.size()) + 1;
  return size;
}

Result<void, IoError> write_message(Socket& stream, std::string_view from, std::string_view body,
                                    std::chrono::milliseconds timeout) {
  // The payload's size is known from the parts: a body too large for the
  // length field is refused before it is copied and before any byte is sent.
  const std::uint64_t size = payload_size(from, body);
  if (body.size() > kMaxPayload || from.size() > kMaxPayload || size > kMaxPayload) {
    return unexpected(IoError{"write frame", 0, "the payload is longer than the 32-bit length field allows"});
  }

  const std::string payload = format_message(from, body);
  const auto deadline = deadline_after(timeout);
  const auto length = static_cast<std::uint32_t>(payload.size());
  const std::array<char, 4> header = {
      static_cast<char>((length >> 24) & 0xFF),
      static_cast<char>((length >> 16) & 0xFF),
      static_cast<char>((length >> 8) & 0xFF),
      static_cast<char>(length & 0xFF),
  };
  if (auto written = stream.write_all(std::string_view(header.data(), header.size()), deadline); !written) {
    IoError error = written.error();
    error.context = "write frame length: " + error.context;
    return unexpected(std::move(error));
  }
  if (auto written = stream.write_all(payload, deadline); !written) {
    IoError error = written.error();
    error.context = "write frame payload: " + error.context;
    return unexpected(std::move(error));
  }
  // The socket has no user-space buffer: once send() has taken the bytes
  // there is nothing left to flush.
  return {};
}

Receipt await_receipt_answer(Socket& stream, std::chrono::milliseconds timeout) {
  stream.shutdown_send();
  char byte = 0;
  auto got = receive_within(stream, &byte, 1, timeout);
  if (!got) return is_connection_reset(got.error()) ? Receipt::Refused : Receipt::Unknown;
  // No answer in time, or the end of the stream without a byte.
  if (!*got || **got == 0) return Receipt::Unknown;
  return byte == kReceipt ? Receipt::Confirmed : Receipt::Unknown;
}

bool await_receipt(Socket& stream, std::chrono::milliseconds timeout) {
  return await_receipt_answer(stream, timeout) == Receipt::Confirmed;
}

}  // namespace kiv
