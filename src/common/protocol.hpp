// Direct delivery: one length-prefixed frame over one short TCP connection.
//
// Frame: 4-byte big-endian payload length, then the payload. Payload:
// "__REPLY_TO__:<from>\n<body>\n", or "<body>\n" when `from` is empty.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/socket.hpp"

namespace kiv {

// Numeric addresses only: "a.b.c.d:port" (four decimal parts) or
// "[ipv6]:port" with an optional %scope. Never resolves a host name.
std::optional<SocketAddress> parse_address(std::string_view text);

// Opens a TCP connection, giving up after `timeout`.
Result<Socket, IoError> connect_with_timeout(const SocketAddress& address, std::chrono::milliseconds timeout);

std::string format_message(std::string_view from, std::string_view body);

// How long writing one frame may take: a peer that does not take the whole
// frame within it has not been given the message.
inline constexpr std::chrono::milliseconds kFrameWriteTimeout{5000};

// Writes one frame, giving up after `timeout` for the whole frame (length
// and payload); a negative one counts as zero. After a failure the peer may
// hold part of the frame but never all of it, so the caller closes the
// stream. A payload too large for the 32-bit length is refused before
// anything is written.
Result<void, IoError> write_message(Socket& stream, std::string_view from, std::string_view body,
                                    std::chrono::milliseconds timeout = kFrameWriteTimeout);

}  // namespace kiv
