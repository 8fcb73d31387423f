// The session cache `kivery/.session-cache`: lines of text, each ending with
// a tab and the id of the agent the line belongs to. Its writer lies outside
// this system; the stop command only drops the lines of the agents it stops.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/utf8.hpp"
#include "kiv/stop.hpp"

namespace kiv {

std::string drop_session_lines(std::string_view cache_text, std::string_view id) {
  std::string suffix;
  suffix.reserve(id.size() + 1);
  suffix.push_back('\t');
  suffix.append(id);

  std::string kept;
  kept.reserve(cache_text.size() + 1);
  std::size_t start = 0;
  while (start < cache_text.size()) {
    const std::size_t lf = cache_text.find('\n', start);
    std::string_view line;
    if (lf == std::string_view::npos) {
      line = cache_text.substr(start);  // last line, no line feed after it
      start = cache_text.size();
    } else {
      line = cache_text.substr(start, lf - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = lf + 1;
    }
    if (line.ends_with(suffix)) continue;
    kept.append(line);
    kept.push_back('\n');
  }
  return kept;
}

void forget_session(std::string_view id) {
  const auto path = session_cache_path();
  // A cache that is a link leads outside what this system owns: it is
  // neither rewritten through the link nor replaced.
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return;
  // Two stops at once would otherwise each write back what they read, and
  // the later one would bring back the lines the earlier one dropped.
  const DirectoryLock lock(path.parent_path());
  const auto bytes = read_file(path);
  if (!bytes || !is_valid_utf8(*bytes)) return;
  const std::string kept = drop_session_lines(*bytes, id);
  if (kept == *bytes) return;  // nothing of this agent's: left as it is
  // Replaced whole, never rewritten in place: a crash leaves the old cache
  // or the new one. Best effort.
  (void)write_file_atomically(path, kept);
}

}  // namespace kiv
