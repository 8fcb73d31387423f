// Any bytes from a peer: the first four choose the size limit, the next one
// how the rest is cut into pieces. The reader never takes more than it is
// given or past the frame, refuses exactly the lengths it should, and a
// complete frame reads the same whatever the cutting.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/frame_reader.hpp"
#include "common/protocol.hpp"

namespace {

kiv::FrameReader read_all(std::string_view bytes, std::uint32_t limit, std::size_t piece, std::size_t* taken) {
  kiv::FrameReader reader(limit);
  *taken = 0;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::string_view part = bytes.substr(at, piece);
    const std::size_t used = reader.feed(part);
    if (used > part.size()) std::abort();
    if (used < part.size() && reader.status() == kiv::FrameReader::Status::NeedMore) std::abort();
    *taken += used;
  }
  return reader;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::uint32_t limit = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                              (std::uint32_t{data[2]} << 8) | std::uint32_t{data[3]};
  const std::size_t piece = std::size_t{data[4]} + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 5), size - 5);

  std::size_t taken_whole = 0;
  std::size_t taken_cut = 0;
  const kiv::FrameReader whole = read_all(bytes, limit, bytes.size() + 1, &taken_whole);
  const kiv::FrameReader cut = read_all(bytes, limit, piece, &taken_cut);
  if (whole.status() != cut.status() || taken_whole != taken_cut) std::abort();
  if (whole.received() != taken_whole) std::abort();

  using Status = kiv::FrameReader::Status;
  switch (whole.status()) {
    case Status::NeedMore:
      if (taken_whole != bytes.size()) std::abort();
      break;
    case Status::TooLarge:
      if (whole.announced() <= limit || taken_whole != 4) std::abort();
      break;
    case Status::Empty:
      if (whole.announced() != 0 || taken_whole != 4) std::abort();
      break;
    case Status::Complete: {
      if (whole.announced() == 0 || whole.announced() > limit || taken_whole != 4u + whole.announced()) std::abort();
      const kiv::Frame a = whole.frame();
      const kiv::Frame b = cut.frame();
      if (a.from != b.from || a.body != b.body) std::abort();
      // A payload in the writer's form reads back as what was written.
      const std::string_view payload = bytes.substr(4, whole.announced());
      if (a.from.find('\n') == std::string::npos && kiv::format_message(a.from, a.body) == payload) break;
      if (a.from.size() + a.body.size() > payload.size()) std::abort();
      break;
    }
  }
  return 0;
}
