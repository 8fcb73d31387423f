#include "claude/session_process.hpp"

#include <cctype>
#include <string>

namespace kiv::claude {

bool is_shell_name(std::string_view name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".exe") == 0) lower.resize(lower.size() - 4);
  for (const char* shell : {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "fish", "busybox", "cmd",
                            "powershell", "pwsh"}) {
    if (lower == shell) return true;
  }
  return false;
}

}  // namespace kiv::claude
