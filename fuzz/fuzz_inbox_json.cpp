// The inbox's JSON line on arbitrary bytes as sender and body: it always
// parses as one JSON object with the four keys in their order and no raw
// control character; the texts read back are the input exactly when it is
// well-formed UTF-8, and otherwise the input with U+FFFD where it was
// ill-formed.
//
// Input: one byte giving the sender's length, then (when there are enough
// bytes) eight for the id and eight for created_at, big-endian; the sender;
// the rest is the body.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/inbox_json.hpp"
#include "common/utf8.hpp"

namespace {

std::int64_t take_int64(std::string_view& bytes, std::int64_t fallback) {
  if (bytes.size() < 8) return fallback;
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  bytes.remove_prefix(8);
  return static_cast<std::int64_t>(value);
}

// Well-formed UTF-8 as the JSON library judges it (its strict writer
// refuses anything else).
bool library_finds_valid(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

void check_text(const nlohmann::ordered_json& value, const std::string& input) {
  if (!value.is_string()) std::abort();
  const auto& read_back = value.get_ref<const std::string&>();
  if (library_finds_valid(input)) {
    if (read_back != input) std::abort();  // valid text round-trips unchanged
  } else {
    if (read_back.find("\xEF\xBF\xBD") == std::string::npos) std::abort();
    if (read_back != kiv::sanitize_utf8(input)) std::abort();
  }
  if (!library_finds_valid(read_back)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t from_length = static_cast<unsigned char>(bytes.front());
  bytes.remove_prefix(1);
  kiv::agent::InboxMessage message;
  message.id = take_int64(bytes, 1);
  message.created_at = take_int64(bytes, 1700000000);
  message.from = std::string(bytes.substr(0, from_length));
  bytes.remove_prefix(std::min(from_length, bytes.size()));
  message.body = std::string(bytes);

  const std::string line = kiv::agent::inbox_json(message);
  for (const unsigned char c : line) {
    if (c < 0x20) std::abort();  // one line: control characters are escaped
  }
  nlohmann::ordered_json parsed;
  try {
    parsed = nlohmann::ordered_json::parse(line);
  } catch (const nlohmann::json::exception&) {
    std::abort();
  }
  if (!parsed.is_object() || parsed.size() != 4) std::abort();
  constexpr std::array<const char*, 4> kKeys{"id", "from", "body", "created_at"};
  std::size_t index = 0;
  for (const auto& item : parsed.items()) {
    if (item.key() != kKeys[index++]) std::abort();
  }
  if (!parsed["id"].is_number_integer() || parsed["id"].get<std::int64_t>() != message.id) std::abort();
  if (!parsed["created_at"].is_number_integer() || parsed["created_at"].get<std::int64_t>() != message.created_at) {
    std::abort();
  }
  check_text(parsed["from"], message.from);
  check_text(parsed["body"], message.body);
  return 0;
}
