#include <windows.h>
#include <tlhelp32.h>

#include "agent/parent_process.hpp"

namespace kiv::agent {

std::uint32_t own_process_id() noexcept { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

// Windows keeps no parent link beyond the id recorded at creation; a
// snapshot of the process table holds it.
std::optional<std::uint32_t> parent_process_id() noexcept {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  const DWORD self = ::GetCurrentProcessId();
  std::optional<std::uint32_t> parent;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = static_cast<std::uint32_t>(entry.th32ParentProcessID);
      break;
    }
  }
  ::CloseHandle(snapshot);
  return parent;
}

}  // namespace kiv::agent
