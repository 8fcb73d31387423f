// The receiving side of the delivery frame: FrameReader on plain bytes, in
// pieces of every size, against the frames the writer makes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/frame_reader.hpp"
#include "common/protocol.hpp"

namespace kiv {
namespace {

using namespace std::literals;
using Status = FrameReader::Status;

// Big-endian, highest byte first: a length of 258 becomes the bytes 00 00 01 02. The braces build
// the string from four separate chars, so zero bytes are kept and the result is four bytes long
// for each length.
std::string header(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>((length >> 16) & 0xFF),
          static_cast<char>((length >> 8) & 0xFF), static_cast<char>(length & 0xFF)};
}

// The length counts the payload alone, without its own four bytes: "hi\n" gives 00 00 00 03 and
// then three bytes, seven in all.
std::string frame_bytes(std::string_view payload) {
  return header(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

// Feeds `bytes` in pieces of `piece` bytes; returns the reader and how many
// bytes it took in all.
std::pair<FrameReader, std::size_t> read_in_pieces(std::string_view bytes, std::size_t piece,
                                                   std::uint32_t limit = 1024) {
  FrameReader reader(limit);
  std::size_t taken = 0;
  // substr stops at the end of the data, so the last piece may be short: seven bytes in pieces of
  // 3 go in as 3, 3 and 1. A piece of 0 would never advance.
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    // Adds what feed() says it took, not what it was offered, so a reader that stops early shows
    // up as a total below bytes.size().
    taken += reader.feed(bytes.substr(at, piece));
  }
  return {std::move(reader), taken};
}

// The payloads are std::string so that the row with NUL bytes can use the s suffix; a plain
// literal would end at its first NUL.
struct PayloadCase {
  std::string_view name;
  std::string payload;
  std::string from;
  std::string body;
};

TEST(FrameReader, SplitsPayloadsIntoSenderAndBodyWhateverTheyAreCutInto) {
  const PayloadCase cases[] = {
      {"sender and body", "__REPLY_TO__:alice\nhello\n", "alice", "hello"},
      {"anonymous", "hi\n", "", "hi"},
      {"lines in the body", "__REPLY_TO__:a\none\ntwo\n\n", "a", "one\ntwo\n"},
      {"empty body", "__REPLY_TO__:a\n\n", "a", ""},
      {"anonymous empty body", "\n", "", ""},
      {"body without the final line feed", "__REPLY_TO__:a\nno end", "a", "no end"},
      {"sender line only", "__REPLY_TO__:a", "a", ""},
      {"marker not at the start", "x__REPLY_TO__:a\nb\n", "", "x__REPLY_TO__:a\nb"},
      {"invalid UTF-8 kept as bytes", "__REPLY_TO__:\xff\xfe\n\xc3\x28 \xed\xa0\x80\n", "\xff\xfe",
       "\xc3\x28 \xed\xa0\x80"},
      {"NUL bytes kept", "__REPLY_TO__:a\0b\nc\0d\n"s, "a\0b"s, "c\0d"s},
  };
  for (const auto& c : cases) {
    const std::string bytes = frame_bytes(c.payload);
    // A piece of 3 cuts the four-byte header in two, a piece of 5 carries the header with the
    // first payload byte, and bytes.size() delivers everything at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{5}, bytes.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      auto [reader, taken] = read_in_pieces(bytes, piece);
      ASSERT_EQ(reader.status(), Status::Complete);
      EXPECT_EQ(taken, bytes.size());
      EXPECT_EQ(reader.wanted(), 0u);
      const Frame frame = reader.frame();
      EXPECT_EQ(frame.from, c.from);
      EXPECT_EQ(frame.body, c.body);
    }
  }
}

TEST(FrameReader, ReadsBackWhatTheWriterFormats) {
  const std::pair<std::string, std::string> messages[] = {
      {"test-from", "hello"}, {"", "hi"}, {"a", "multi\nline"}, {"b", "\xc3\xa9t\xc3\xa9"}, {"c", ""}};
  for (const auto& [from, body] : messages) {
    // format_message() makes only the payload, so the length header still has to be put in front
    // of it.
    auto [reader, taken] = read_in_pieces(frame_bytes(format_message(from, body)), 2);
    ASSERT_EQ(reader.status(), Status::Complete);
    EXPECT_EQ(reader.frame().from, from);
    EXPECT_EQ(reader.frame().body, body);
  }
}

TEST(FrameReader, NeedsMoreUntilTheAnnouncedLengthHasArrived) {
  const std::string bytes = frame_bytes("__REPLY_TO__:a\nhello\n");
  FrameReader reader(1024);
  EXPECT_EQ(reader.wanted(), 4u);
  // Stops one byte short of the frame, so NeedMore has to hold on every pass.
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    ASSERT_EQ(reader.feed(bytes.substr(i, 1)), 1u);
    ASSERT_EQ(reader.status(), Status::NeedMore) << "after " << i + 1 << " bytes";
    // Inside the header, wanted() counts only to the header's end: 3 after the first byte, 1 after
    // the third. The fourth byte completes the length, and from there it counts the payload: 25 -
    // 3 - 1 = 21, down to 1.
    ASSERT_EQ(reader.wanted(), i + 1 < 4 ? 3 - i : bytes.size() - i - 1);
    ASSERT_EQ(reader.received(), i + 1);
  }
  EXPECT_EQ(reader.announced(), bytes.size() - 4);
}

TEST(FrameReader, NeverTakesBytesPastTheFrame) {
  const std::string first = frame_bytes("one\n");
  FrameReader reader(1024);
  // Sixteen bytes are offered and eight taken; the second frame stays with the caller.
  EXPECT_EQ(reader.feed(first + frame_bytes("two\n")), first.size());
  ASSERT_EQ(reader.status(), Status::Complete);
  EXPECT_EQ(reader.frame().body, "one");
  EXPECT_EQ(reader.feed("more"), 0u);
}

TEST(FrameReader, RefusesLengthsOverTheLimitAndZeroAfterTheHeaderAlone) {
  struct Case {
    std::uint32_t limit;
    std::uint32_t length;
    Status status;
  };
  const Case cases[] = {
      {16, 16, Status::NeedMore},
      {16, 17, Status::TooLarge},
      {16, 0, Status::Empty},
      {0xFFFFFFFFu, 0xFFFFFFFFu, Status::NeedMore},
      {16u * 1024 * 1024, 16u * 1024 * 1024 + 1, Status::TooLarge},
      {16u * 1024 * 1024, 0xFFFFFFFFu, Status::TooLarge},
      {1, 2, Status::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", length " + std::to_string(c.length));
    FrameReader reader(c.limit);
    // An accepted length lets the three payload bytes in as well, 4 + 3 = 7. A refused one ends
    // the reading at the header, so only 4 are taken.
    EXPECT_EQ(reader.feed(header(c.length) + "xyz"), c.status == Status::NeedMore ? 7u : 4u);
    EXPECT_EQ(reader.status(), c.status);
    EXPECT_EQ(reader.announced(), c.length);
    if (c.status != Status::NeedMore) {
      EXPECT_EQ(reader.feed("more"), 0u);
    }
  }
}

TEST(FrameReader, PayloadAtExactlyTheLimitIsComplete) {
  const std::string payload = "__REPLY_TO__:a\n" + std::string(100, 'x') + "\n";
  // The payload is 15 + 100 + 1 = 116 bytes and so is the limit, while the whole frame is 120: the
  // header must not count towards the limit.
  auto [reader, taken] = read_in_pieces(frame_bytes(payload), 7, static_cast<std::uint32_t>(payload.size()));
  ASSERT_EQ(reader.status(), Status::Complete);
  EXPECT_EQ(reader.frame().body, std::string(100, 'x'));
}

}  // namespace
}  // namespace kiv
