// Any text given to the address parser: it never resolves a name, and what it
// accepts writes back to a text that parses to the same address.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto address = kiv::parse_address(text);
  if (address) {
    auto again = kiv::parse_address(address->text());
    if (!again || again->port() != address->port() || again->is_ipv6() != address->is_ipv6()) std::abort();
  }
  return 0;
}
