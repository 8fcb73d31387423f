// Windows: a snapshot of the process table gives each process's parent id
// and program name.
#include <windows.h>
#include <tlhelp32.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "claude/session_process.hpp"

namespace kiv::claude {

namespace {

struct ProcessEntry {
  std::wstring name;
  DWORD parent = 0;
};

std::optional<ProcessEntry> find_entry(HANDLE snapshot, DWORD pid) {
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) return ProcessEntry{entry.szExeFile, entry.th32ParentProcessID};
  }
  return std::nullopt;
}

// Program names are ASCII for every shell recognised; others need no care.
std::string ascii_name(const std::wstring& name) {
  std::string out;
  for (wchar_t c : name) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace

std::optional<std::uint32_t> hook_session_pid() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::uint32_t> session;
  if (const auto self = find_entry(snapshot, ::GetCurrentProcessId())) {
    session = static_cast<std::uint32_t>(self->parent);
    const auto parent = find_entry(snapshot, self->parent);
    if (parent && is_shell_name(ascii_name(parent->name)) && parent->parent != 0) {
      session = static_cast<std::uint32_t>(parent->parent);
    }
  }
  ::CloseHandle(snapshot);
  return session;
}

// Another process's command line is not read here (it lives in that
// process's memory): print mode is not recognised on Windows.
std::optional<std::vector<std::string>> process_arguments(std::uint32_t) { return std::nullopt; }

std::vector<std::uint32_t> process_ancestors(std::uint32_t pid, std::size_t limit) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return {};
  // One pass over the table: each process's recorded parent.
  std::unordered_map<DWORD, DWORD> parents;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    parents.emplace(entry.th32ProcessID, entry.th32ParentProcessID);
  }
  ::CloseHandle(snapshot);

  std::vector<std::uint32_t> ancestors;
  std::unordered_set<DWORD> seen{static_cast<DWORD>(pid)};
  auto at = parents.find(static_cast<DWORD>(pid));
  while (at != parents.end() && ancestors.size() < limit) {
    const DWORD parent = at->second;
    if (parent <= 1 || !seen.insert(parent).second) break;
    ancestors.push_back(static_cast<std::uint32_t>(parent));
    at = parents.find(parent);
  }
  return ancestors;
}

}  // namespace kiv::claude
