// POSIX: the parent from getppid(); a process's name and parent from
// /proc/<pid>/stat where /proc exists (Linux). Without /proc the parent
// itself is taken, and no process's ancestors or start times are known.
#include <unistd.h>

#include <charconv>
#include <string>
#include <unordered_set>

#include "claude/session_process.hpp"
#include "common/files.hpp"

namespace kiv::claude {

namespace {

struct ProcessEntry {
  std::string name;
  std::uint32_t parent = 0;
};

// "<pid> (<name>) <state> <ppid> ..."; the name may hold blanks and
// parentheses, so it ends at the last ')'.
std::optional<ProcessEntry> read_entry(std::uint32_t pid) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const auto open = stat->find('(');
  const auto close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessEntry entry;
  entry.name = stat->substr(open + 1, close - open - 1);
  // After ") " come the state (one character), a blank and the parent id.
  std::size_t i = close + 2;
  if (i + 2 > stat->size()) return std::nullopt;
  i += 2;
  std::uint64_t parent = 0;
  bool digits = false;
  for (; i < stat->size() && stat->at(i) >= '0' && stat->at(i) <= '9'; ++i) {
    parent = parent * 10 + static_cast<std::uint64_t>(stat->at(i) - '0');
    if (parent > 0xFFFFFFFFu) return std::nullopt;
    digits = true;
  }
  if (!digits) return std::nullopt;
  entry.parent = static_cast<std::uint32_t>(parent);
  return entry;
}

// The decimal number that starts `text` at `at` (after blanks); nullopt when
// there is none or it does not fit.
std::optional<std::uint64_t> number_at(const std::string& text, std::size_t at) {
  while (at < text.size() && text[at] == ' ') ++at;
  std::uint64_t value = 0;
  const char* begin = text.data() + at;
  const char* end = text.data() + text.size();
  const auto [next, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc{} || next == begin) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint32_t> hook_session_pid() {
  const auto parent = static_cast<std::uint32_t>(::getppid());
  const auto entry = read_entry(parent);
  if (entry && is_shell_name(entry->name) && entry->parent > 1) return entry->parent;
  return parent;
}

std::vector<std::uint32_t> process_ancestors(std::uint32_t pid, std::size_t limit) {
  std::vector<std::uint32_t> ancestors;
  std::unordered_set<std::uint32_t> seen{pid};
  auto entry = read_entry(pid);
  while (entry && ancestors.size() < limit) {
    const std::uint32_t parent = entry->parent;
    if (parent <= 1 || !seen.insert(parent).second) break;
    ancestors.push_back(parent);
    entry = read_entry(parent);
  }
  return ancestors;
}

// /proc/<pid>/stat gives the start in clock ticks after boot (the 22nd
// field: after the 20th blank that follows the name's closing ')');
// /proc/stat's "btime" line the boot in seconds since the epoch.
std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  auto at = stat->rfind(')');
  if (at == std::string::npos) return std::nullopt;
  for (int blank = 0; blank < 20; ++blank) {
    at = stat->find(' ', at + 1);
    if (at == std::string::npos) return std::nullopt;
  }
  const auto ticks = number_at(*stat, at + 1);
  const long per_second = ::sysconf(_SC_CLK_TCK);
  const auto system = read_file("/proc/stat");
  if (!ticks || per_second <= 0 || !system) return std::nullopt;
  const auto line = system->find("\nbtime ");
  if (line == std::string::npos) return std::nullopt;
  const auto boot = number_at(*system, line + 7);
  if (!boot) return std::nullopt;
  using namespace std::chrono;
  const auto hz = static_cast<std::uint64_t>(per_second);
  const auto after_boot = seconds(*ticks / hz) + duration_cast<system_clock::duration>(nanoseconds((*ticks % hz) * 1'000'000'000 / hz));
  return system_clock::time_point(seconds(*boot)) + after_boot;
}

}  // namespace kiv::claude
