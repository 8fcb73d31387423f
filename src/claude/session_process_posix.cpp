// POSIX: the parent from getppid(); a process's name and parent from
// /proc/<pid>/stat where /proc exists (Linux). Without /proc the parent
// itself is taken, and no process's ancestors are known.
#include <unistd.h>

#include <string>
#include <vector>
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

}  // namespace

std::optional<std::uint32_t> hook_session_pid() {
  const auto parent = static_cast<std::uint32_t>(::getppid());
  const auto entry = read_entry(parent);
  if (entry && is_shell_name(entry->name) && entry->parent > 1) return entry->parent;
  return parent;
}

std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid) {
  const auto text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text || text->empty()) return std::nullopt;
  std::vector<std::string> arguments;
  std::string::size_type start = 0;
  while (start < text->size()) {
    auto end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    arguments.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return arguments;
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

}  // namespace kiv::claude
