/*
 * Collects one length-prefixed frame from pieces of any size and splits its payload into sender
 * and body. feed fills the header, then the payload, and status_ ends the loop once the frame is
 * whole or its length refused.
 */
#include "common/frame_reader.hpp"

#include <algorithm>

namespace kiv {
namespace {

constexpr std::string_view kReplyTo = "__REPLY_TO__:";

}  // namespace

Frame parse_payload(std::string_view payload) {
  Frame frame;
  std::string_view rest = payload;
  // substr clamps at the end, so a payload shorter than the prefix simply compares unequal.
  if (rest.substr(0, kReplyTo.size()) == kReplyTo) {
    rest.remove_prefix(kReplyTo.size());
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      frame.from.assign(rest);
      return frame;
    }
    frame.from.assign(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  // Just one line feed goes: "hi\n\n" leaves "hi\n".
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  frame.body.assign(rest);
  return frame;
}

std::size_t FrameReader::wanted() const noexcept {
  if (status_ != Status::NeedMore) return 0;
  if (header_have_ < sizeof header_) return sizeof header_ - header_have_;
  return length_ - payload_.size();
}

std::size_t FrameReader::feed(std::string_view bytes) {
  std::size_t used = 0;
  while (status_ == Status::NeedMore && used < bytes.size()) {
    if (header_have_ < sizeof header_) {
      header_[header_have_++] = static_cast<unsigned char>(bytes[used++]);
      if (header_have_ < sizeof header_) continue;
      // Bytes 00 00 01 02 give 258; widening first keeps the shift by 24 out of signed int.
      length_ = (std::uint32_t{header_[0]} << 24) | (std::uint32_t{header_[1]} << 16) |
                (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
      if (length_ == 0) {
        status_ = Status::Empty;
      } else if (length_ > max_payload_) {
        status_ = Status::TooLarge;
      }
      continue;
    }
    // Capped at what the frame still lacks, so later bytes stay with the caller.
    const std::size_t take = std::min<std::size_t>(bytes.size() - used, length_ - payload_.size());
    payload_.append(bytes.substr(used, take));
    used += take;
    if (payload_.size() == length_) status_ = Status::Complete;
  }
  return used;
}

}  // namespace kiv
