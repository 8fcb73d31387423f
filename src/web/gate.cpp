/*
 * Decides from a request's token, Host, Origin and cookies whether it may be served, and makes the
 * token those checks compare against. The checks share no state: what they need comes in as
 * arguments, with the served port and machine name in Gate. Text that does not parse is refused.
 * Address parsing is shared between host_allowed and is_loopback_address.
 */
#include "web/gate.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <random>

namespace kiv::web {

namespace {

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Dotted decimal, four parts, each 0..255.
bool is_ipv4_literal(std::string_view text) {
  int parts = 0;
  while (true) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    // At most three digits means the value cannot overflow an int, so the result of from_chars
    // needs no check. An empty part refuses "1..2.3" and a trailing dot.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](char c) {
          return c >= '0' && c <= '9';
        })) {
      return false;
    }
    int value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// Hexadecimal digits, colons and dots (an embedded IPv4 part), with a colon.
bool is_ipv6_literal(std::string_view text) {
  return !text.empty() && text.find(':') != std::string_view::npos &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; });
}

}  // namespace

std::string make_token() {
  std::random_device source;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 32; ++i) {
    // One byte is kept per draw and written high half first: 0xa7 adds "a7", so 32 rounds give 64
    // digits.
    const auto byte = static_cast<unsigned>(source()) & 0xffU;
    token += kDigits[byte >> 4];
    token += kDigits[byte & 0xfU];
  }
  return token;
}

bool same_token(std::string_view expected, std::string_view given) noexcept {
  // An unset token matches nothing, not even an empty one. Only a length mismatch ends the
  // comparison early.
  if (expected.empty() || expected.size() != given.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Differing bits accumulate and are never cleared: 'a' against 'c' leaves 2, whatever follows.
    difference |= static_cast<unsigned char>(expected[i] ^ given[i]);
  }
  return difference == 0;
}

bool host_allowed(const Gate& gate, std::string_view host) {
  std::string_view name;
  std::string_view port;
  // Brackets keep an IPv6 address's colons apart from the port's: "[::1]:8080" splits into "::1"
  // and "8080".
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    const auto rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? std::string_view() : rest.substr(1);
    if (!is_ipv6_literal(name)) return false;
  } else {
    const auto colon = host.rfind(':');
    name = host.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : host.substr(colon + 1);
    // A colon left after cutting at the last one means an unbracketed IPv6 address or a malformed
    // host.
    if (name.find(':') != std::string_view::npos) return false;
    const bool literal = is_ipv4_literal(name);
    const bool local_name = ascii_equal_ignoring_case(name, "localhost");
    // Without the empty check, an unset machine name would match a Host such as ":80", whose name
    // part is empty.
    const bool own_name = gate.remote && !gate.machine_name.empty() && ascii_equal_ignoring_case(name, gate.machine_name);
    if (!literal && !local_name && !own_name) return false;
  }
  // Browsers leave out port 80 for http, so a missing port means 80. The type is wider than the
  // gate's 16 bits, so 65616 is not wrapped to 80.
  unsigned value = 80;
  if (!port.empty()) {
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Parsing must use up the whole text; "8080x" stops at the x and is refused.
    if (error != std::errc() || end != port.data() + port.size()) return false;
  }
  return value == gate.port;
}

bool origin_allowed(std::string_view host, const std::optional<std::string>& origin) {
  if (!origin) return true;
  return ascii_equal_ignoring_case(*origin, std::string("http://").append(host));
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semicolon = header.find(';');
    auto pair = header.substr(0, semicolon);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
      // The first match wins, and only the first equals sign splits, so a value may contain more
      // of them.
      return std::string(pair.substr(equals + 1));
    }
    // Needed before the step below: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (semicolon == std::string_view::npos) break;
    header.remove_prefix(semicolon + 1);
  }
  return std::nullopt;
}

std::string cookie_name(std::uint16_t port) { return "kiv_web_" + std::to_string(port); }

bool is_loopback_address(std::string_view address) {
  if (ascii_equal_ignoring_case(address, "localhost")) return true;
  if (address == "::1" || address == "[::1]") return true;
  // The literal check comes first so that a name like "127.example" does not pass on its prefix.
  return is_ipv4_literal(address) && address.substr(0, 4) == "127.";
}

}  // namespace kiv::web
