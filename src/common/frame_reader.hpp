// Reading the direct-delivery frame: the receiving side of protocol.hpp.
//
// A frame is a 4-byte big-endian payload length followed by the payload;
// the payload is "__REPLY_TO__:<from>\n<body>\n", or "<body>\n" from an
// anonymous sender. FrameReader takes the bytes of one connection in pieces
// of any size and says when the frame is whole or must be refused. Nothing
// here touches a socket, so every rule can be tried on plain bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv {

// One message as it came off the wire. Both texts are the payload's bytes,
// unchanged: nothing checks that they are UTF-8.
struct Frame {
  std::string from;  // empty when the payload has no "__REPLY_TO__:" line
  std::string body;
};

// Splits a payload into sender and body. A first line that starts with
// "__REPLY_TO__:" names the sender (the rest of that line; a payload that is
// only such a line, without a line feed, is a sender with an empty body);
// the body is what follows, without the one final line feed the format adds
// (a body that lacks it is taken as it is).
Frame parse_payload(std::string_view payload);

// Collects one frame from a stream of bytes.
//
// Memory grows with the bytes actually received, never with the announced
// length alone: a peer that announces 16 MiB and sends nothing costs nothing.
class FrameReader {
 public:
  enum class Status {
    NeedMore,  // the header or the payload is not complete yet
    Complete,  // the frame is whole; frame() gives it
    TooLarge,  // the announced length exceeds the limit: refuse the peer
    Empty,     // the announced length is 0, which no frame can have
  };

  // `max_payload`: the largest payload length accepted, in bytes.
  explicit FrameReader(std::uint32_t max_payload) : max_payload_(max_payload) {}

  // Takes bytes from the front of `bytes` and returns how many it used. It
  // never takes bytes past the end of the frame, and takes none once the
  // status is no longer NeedMore.
  std::size_t feed(std::string_view bytes);

  Status status() const noexcept { return status_; }
  // How many more bytes the frame needs (header first, then payload); 0 once
  // the status is not NeedMore.
  std::size_t wanted() const noexcept;
  // Bytes taken so far (header included), and the announced payload length
  // once the header is complete (0 before).
  std::uint64_t received() const noexcept { return header_have_ + payload_.size(); }
  std::uint32_t announced() const noexcept { return length_; }

  // The frame. Precondition: status() == Complete.
  Frame frame() const { return parse_payload(payload_); }

 private:
  std::uint32_t max_payload_;
  Status status_ = Status::NeedMore;
  unsigned char header_[4] = {};
  std::size_t header_have_ = 0;
  std::uint32_t length_ = 0;
  std::string payload_;
};

}  // namespace kiv
