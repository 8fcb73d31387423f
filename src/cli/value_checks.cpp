/*
 * Builds CLI11 validators, whose returned string is the error message, an empty one meaning that
 * the value passed. Both parse numbers through whole_number_value(), so signs, stray characters
 * and overflow are treated alike for plain options and for ports.
 */
#include "cli/value_checks.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/protocol.hpp"

namespace kiv::cli {
namespace {

// `text` as a whole number; nullopt when it is not one (or far out of any range).
std::optional<std::int64_t> whole_number_value(std::string_view text) {
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars stops quietly at the first character that does not fit: "12x" yields 12 with `stop`
  // at the x, so only reaching `end` proves the whole text was a number.
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::string rule_text(std::int64_t min, std::int64_t max) {
  // The largest int64 stands for no upper limit.
  if (max == std::numeric_limits<std::int64_t>::max()) return "must be at least " + std::to_string(min);
  return "must be from " + std::to_string(min) + " to " + std::to_string(max);
}

}  // namespace

CLI::Validator whole_number(std::int64_t min, std::int64_t max) {
  const std::string rule = rule_text(min, max);
  return CLI::Validator(
      [min, max, rule](std::string& text) -> std::string {
        const auto value = whole_number_value(text);
        if (!value) return "'" + text + "' is not a whole number (" + rule + ")";
        if (*value < min || *value > max) return rule + ", not " + text;
        return {};
      },
      "");
}

CLI::Validator numeric_address() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // The last colon, since IPv6 addresses contain others: "[::1]:80" gives "80".
        const auto colon = text.rfind(':');
        if (colon != std::string::npos) {
          const std::string_view port = std::string_view(text).substr(colon + 1);
          // Only a numeric port is judged here; other text falls through to parse_address().
          if (const auto number = whole_number_value(port); number && (*number < 0 || *number > 65535)) {
            return "port out of range (0 to 65535): " + std::string(port);
          }
        }
        if (!kiv::parse_address(text)) {
          return "'" + text + "' is not a numeric address (a.b.c.d:port or [ipv6]:port)";
        }
        return {};
      },
      "");
}

}  // namespace kiv::cli
