/*
 * Classifies program names and command lines by text alone, without asking the system about a
 * process.
 */
#include "claude/session_process.hpp"

#include <cctype>
#include <string>

namespace kiv::claude {

bool is_shell_name(std::string_view name) {
  std::string lower;
  // The cast matters because tolower is undefined for negative char values.
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // "Bash.EXE" is compared as "bash"; a bare ".exe" keeps its name.
  if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".exe") == 0) lower.resize(lower.size() - 4);
  for (const char* shell : {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "fish", "busybox", "cmd",
                            "powershell", "pwsh"}) {
    if (lower == shell) return true;
  }
  return false;
}

bool is_print_mode(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--") return false;  // what follows is no option
    if (a == "--print") return true;
    // A lone "-" and long options fall through. "-cp" matches below, but "-p1" does not, since the
    // digit spoils the group.
    if (a.size() >= 2 && a[0] == '-' && a[1] != '-') {
      // Single-letter flags may be grouped; only letters count as a group.
      bool letters = true;
      for (std::size_t k = 1; k < a.size(); ++k) letters = letters && std::isalpha(static_cast<unsigned char>(a[k]));
      if (letters && a.find('p') != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace kiv::claude
