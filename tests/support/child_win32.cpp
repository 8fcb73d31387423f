/*
 * Starts the helper program that lies beside the running executable, with a mode word as its
 * argument. start blocks until the child writes its first byte or the pipe ends, then hands over
 * the process handle. Child keeps that handle until its destructor and reads the child's state
 * from it; dead_pid waits on it and closes it at once.
 */
#include "support/child.hpp"

#include <windows.h>

#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>

namespace kiv::test {
namespace {

// kiv_test_child.exe, built beside the test programs (tests/win).
std::wstring child_program() {
  wchar_t buffer[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  // A return value equal to the buffer size means that the path was cut off.
  if (n == 0 || n >= std::size(buffer)) throw std::runtime_error("GetModuleFileNameW failed");
  std::wstring path(buffer, n);
  // Keeps the last separator: C:\t\a.exe becomes C:\t\.
  path.erase(path.find_last_of(L"\\/") + 1);
  return path + L"kiv_test_child.exe";
}

// Starts the child program with `mode` and waits for its "ready" line.
// Returns the process handle; `pid` receives its id.
HANDLE start(const wchar_t* mode, std::uint32_t& pid) {
  // Both pipe ends are created inheritable; the read end loses the flag right after, so the child
  // inherits only the write end.
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = TRUE;
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) throw std::runtime_error("CreatePipe failed");
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  const std::wstring program = child_program();
  // The quotes keep a path with spaces together as one argument. CreateProcessW may write into its
  // command line, so this must be a mutable string.
  std::wstring line = L"\"" + program + L"\" " + mode;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  PROCESS_INFORMATION info{};
  const BOOL ok = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                   nullptr, &startup, &info);
  ::CloseHandle(write_end);
  // The parent's write end is closed by now, so the ReadFile below can see end-of-file if the
  // child dies early.
  if (!ok) {
    ::CloseHandle(read_end);
    throw std::runtime_error("cannot start kiv_test_child.exe");
  }
  ::CloseHandle(info.hThread);
  // The first byte means the child is ready; end-of-file means it died.
  char byte = 0;
  DWORD got = 0;
  ::ReadFile(read_end, &byte, 1, &got, nullptr);
  ::CloseHandle(read_end);
  pid = info.dwProcessId;
  return info.hProcess;
}

}  // namespace

Child::Child(Mode mode) { handle_ = start(mode == Mode::IgnoreTerm ? L"ignore" : L"run", pid_); }

Child::~Child() {
  auto* process = static_cast<HANDLE>(handle_);
  // A zero timeout only asks whether the process has ended; one that still runs is terminated and
  // given up to 5 seconds to go.
  if (::WaitForSingleObject(process, 0) != WAIT_OBJECT_0) {
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, 5000);
  }
  ::CloseHandle(process);
}

bool Child::wait_exit() {
  if (reaped_) return true;
  reaped_ = ::WaitForSingleObject(static_cast<HANDLE>(handle_), 5000) == WAIT_OBJECT_0;
  return reaped_;
}

bool Child::has_exited() const {
  return reaped_ || ::WaitForSingleObject(static_cast<HANDLE>(handle_), 0) == WAIT_OBJECT_0;
}

std::uint32_t dead_pid() {
  std::uint32_t pid = 0;
  HANDLE process = start(L"exit", pid);
  ::WaitForSingleObject(process, INFINITE);
  ::CloseHandle(process);
  return pid;
}

}  // namespace kiv::test
