// The session-cache rewrite on any text and id: every kept line ends with a
// line feed, no kept line ends with TAB + id, and no line is
// invented.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kiv/stop.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line of the input is the id, the rest the cache text.
  const auto split = input.find('\n');
  const std::string_view id = split == std::string_view::npos ? input : input.substr(0, split);
  const std::string_view text = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  if (id.empty() || id.find('\n') != std::string_view::npos) return 0;

  const std::string kept = kiv::drop_session_lines(text, id);
  if (!kept.empty() && kept.back() != '\n') std::abort();
  if (kept.size() > text.size() + 1) std::abort();
  const std::string suffix = "\t" + std::string(id);
  std::size_t start = 0;
  while (start < kept.size()) {
    const std::size_t end = kept.find('\n', start);
    const std::string_view line(kept.data() + start, end - start);
    if (line.size() >= suffix.size() && line.substr(line.size() - suffix.size()) == suffix) std::abort();
    start = end + 1;
  }
  // Never more lines out than in (a kept line may end in a carriage return of
  // its own, so a second pass is not a no-op: "x\tid\r\r\n" keeps "x\tid\r").
  const auto lines_in = std::count(text.begin(), text.end(), '\n') + (text.empty() || text.back() == '\n' ? 0 : 1);
  if (std::count(kept.begin(), kept.end(), '\n') > lines_in) std::abort();
  return 0;
}
