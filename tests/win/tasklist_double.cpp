// A stand-in for Windows' tasklist.exe, for the tests only.
//
// Wine ships tasklist.exe as a stub that prints nothing, so every probe would
// say "not alive". This program answers the one query the process probe
// makes, `tasklist /FI "PID eq <n>" [/NH]`, from a Toolhelp32 snapshot and in
// tasklist's own format. It is built beside the test programs (Windows looks
// in the program's folder before the system folder) and is never installed.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwctype>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::wstring lower(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = static_cast<wchar_t>(std::towlower(c));
  return out;
}

// "PID eq 4712" (any case, any spacing) -> 4712.
std::optional<DWORD> pid_filter(std::wstring_view filter) {
  const std::wstring text = lower(filter);
  wchar_t name[8] = {};
  wchar_t op[8] = {};
  unsigned long pid = 0;
  wchar_t rest = 0;
  if (std::swscanf(text.c_str(), L" %7ls %7ls %lu %lc", name, op, &pid, &rest) != 3) return std::nullopt;
  if (std::wstring_view(name) != L"pid" || std::wstring_view(op) != L"eq") return std::nullopt;
  return static_cast<DWORD>(pid);
}

std::string narrow(std::wstring_view text) {
  std::string out;
  for (const wchar_t c : text) out += (c < 0x80) ? static_cast<char>(c) : '?';
  return out;
}

std::string with_thousands(unsigned long long value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

void print_row(const PROCESSENTRY32W& entry) {
  DWORD session = 0;
  ::ProcessIdToSessionId(entry.th32ProcessID, &session);
  unsigned long long kilobytes = 0;
  if (HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID)) {
    PROCESS_MEMORY_COUNTERS counters{};
    if (::GetProcessMemoryInfo(process, &counters, sizeof counters)) kilobytes = counters.WorkingSetSize / 1024;
    ::CloseHandle(process);
  }
  std::printf("%-25.25s %8lu %-16s %11lu %12s K\n", narrow(entry.szExeFile).c_str(),
              static_cast<unsigned long>(entry.th32ProcessID), session == 0 ? "Services" : "Console",
              static_cast<unsigned long>(session), with_thousands(kilobytes).c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::optional<DWORD> pid;
  bool headers = true;
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = lower(argv[i]);
    if (arg == L"/nh") {
      headers = false;
    } else if (arg == L"/fi" && i + 1 < argc) {
      pid = pid_filter(argv[++i]);
      if (!pid) {
        std::fprintf(stderr, "ERROR: The search filter cannot be recognized.\n");
        return 1;
      }
    } else {
      std::fprintf(stderr, "ERROR: Invalid argument/option - '%s'.\nType \"TASKLIST /?\" for usage.\n",
                   narrow(argv[i]).c_str());
      return 1;
    }
  }

  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "ERROR: Cannot list the processes.\n");
    return 1;
  }
  bool printed = false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (pid && entry.th32ProcessID != *pid) continue;
    if (!printed) {
      std::printf("\n");
      if (headers) {
        std::printf("Image Name                     PID Session Name        Session#    Mem Usage\n");
        std::printf("========================= ======== ================ =========== ============\n");
      }
      printed = true;
    }
    print_row(entry);
  }
  ::CloseHandle(snapshot);
  if (!printed) std::printf("INFO: No tasks are running which match the specified criteria.\n");
  return 0;
}
