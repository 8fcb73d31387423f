// Direct delivery: one length-prefixed frame over one short TCP connection.
//
// Frame: 4-byte big-endian payload length, then the payload. Payload:
// "__REPLY_TO__:<from>\n<body>\n", or "<body>\n" when `from` is empty.
//
// The receipt: after the frame a sender ends its sending side and waits for
// one byte, kReceipt, which the listener writes only once the message is
// committed to the agent's spool; then both close. A listener that refuses
// the peer or cannot store the message resets the connection instead. So a
// sender knows a message was kept exactly when it read the receipt; a reset,
// an end without the byte (a listener killed after reading the frame), or
// no answer in time all mean "not kept", and the sender stores the message
// in the spool itself. A peer that writes its frame and closes without
// waiting is still served; it simply never learns the outcome.
#pragma once

#include <chrono>
#include <cstdint>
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

// The payload length of the frame that carries `body` from `from`
// (format_message's size, without building it).
std::uint64_t payload_size(std::string_view from, std::string_view body) noexcept;

// The largest payload a listener takes unless it was started with another
// limit (kiv listen --max-bytes). A sender puts a larger message into the
// spool without offering it to the listener.
inline constexpr std::uint32_t kListenerMaxPayload = 16u * 1024u * 1024u;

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

// The byte a listener writes once it has stored the frame's message.
inline constexpr char kReceipt = '\x06';

// How long a sender waits for the receipt after its frame. Longer than a
// listener ever takes to store a message it will still confirm (it gives up
// on a message it could not store within kStoreDeadline and resets), so a
// receipt never arrives after the sender has given up and stored the
// message itself.
inline constexpr std::chrono::milliseconds kReceiptTimeout{30000};
inline constexpr std::chrono::milliseconds kStoreDeadline{18000};

// Ends the sending side of `stream` and waits up to `timeout` for the
// receipt. True only when the receipt byte came; false on a reset, an end of
// the stream without it, any other byte, or the time-out.
bool await_receipt(Socket& stream, std::chrono::milliseconds timeout = kReceiptTimeout);

// The same, telling the ways of "not confirmed" apart: Refused when the
// listener reset the connection (it refused the peer or could not store the
// message, or never read the whole frame: not kept); Unknown when the stream
// ended without the byte or no answer came in time (a listener killed or
// stalled after reading the frame, perhaps after its commit: it may have
// kept the message).
enum class Receipt { Confirmed, Refused, Unknown };
Receipt await_receipt_answer(Socket& stream, std::chrono::milliseconds timeout = kReceiptTimeout);

}  // namespace kiv
