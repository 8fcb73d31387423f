// Any bytes given to the descriptor parser: it returns a descriptor or an
// error text, and a descriptor it accepts holds only what the format allows.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = kiv::parse_descriptor(text);
  if (parsed) {
    const auto name = kiv::display_name(parsed->state);
    if (name.empty()) std::abort();
  } else if (parsed.error().empty()) {
    std::abort();  // every failure has a reason
  }
  return 0;
}
