// The Windows process layer against real processes: tasklist (the test
// stand-in beside this program), taskkill, and the child-process plumbing.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "common/process.hpp"
#include "common/win32.hpp"
#include "support/child.hpp"
#include "support/temp_home.hpp"

namespace kiv {
namespace {

// GetModuleFileNameW returns the length without the terminator, so the string ends exactly at the
// file name. Erasing from one past the last separator keeps that separator: "C:\t\a.exe" becomes
// "C:\t\", ready for file_name to be appended.
std::wstring beside_this_program(const wchar_t* file_name) {
  wchar_t buffer[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH * 4);
  std::wstring path(buffer, n);
  path.erase(path.find_last_of(L"\\/") + 1);
  return path + file_name;
}

TEST(Win32Process, RealChildIsSeenAliveAndEndedByForce) {
  test::Child child(/*ignore_term=*/true);
  EXPECT_TRUE(is_process_alive(child.pid()));

  force_termination(child.pid());
  // Wait for the exit before asking again, because a process being ended can still be listed for a
  // moment.
  ASSERT_TRUE(child.wait_exit());
  EXPECT_FALSE(is_process_alive(child.pid()));
}

TEST(Win32Process, EndedProcessIsNotAlive) { EXPECT_FALSE(is_process_alive(test::dead_pid())); }

TEST(Win32Process, OnlyTheForcedRunEndsAChildThatIgnoresTheRequest) {
  // taskkill without /F posts WM_CLOSE to the child's window, which ignores it.
  test::Child child(/*ignore_term=*/true);
  // The pause after the request gives a child that honoured it time to go, so the two checks below
  // do not pass merely by running too early.
  request_termination(child.pid());
  ::Sleep(300);
  EXPECT_FALSE(child.has_exited());
  EXPECT_TRUE(is_process_alive(child.pid()));
  force_termination(child.pid());
  EXPECT_TRUE(child.wait_exit());
}

TEST(Win32Process, ToolsAreFoundBesideTheProgramOrInTheSystemFolder) {
  // The program's folder comes before the system folder; the current
  // directory is never searched.
#if KIV_TASKLIST_DOUBLE
  EXPECT_EQ(win32::find_program(L"tasklist.exe"), beside_this_program(L"tasklist.exe"));
#endif
  wchar_t system[MAX_PATH + 1];
  // The returned length excludes the terminator, and 0 means the call failed, so it is checked
  // before it is used to build the expected path.
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH + 1);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(win32::find_program(L"taskkill.exe"), std::wstring(system, n) + L"\\taskkill.exe");

  test::TempDir dir;
  // The planted file only has to exist under that name, since it is looked up and never run. The
  // temporary stream closes it at the end of the statement.
  std::ofstream(dir.path() / "kiv-planted.exe") << "MZ";
  wchar_t previous[MAX_PATH * 4];
  ::GetCurrentDirectoryW(MAX_PATH * 4, previous);
  // The current directory belongs to the whole process. The result is kept and checked only after
  // the old directory is restored, so a failed check cannot leave later tests here, and TempDir
  // can remove a folder that is no longer in use.
  ASSERT_TRUE(::SetCurrentDirectoryW(dir.path().c_str()));
  const std::wstring found = win32::find_program(L"kiv-planted.exe");
  ::SetCurrentDirectoryW(previous);
  EXPECT_EQ(found, L"");
}

TEST(Win32Run, ArgumentsArriveWholeAndOutputsAreSeparate) {
  // The child prints each argument on its own line, so the empty one must show up as an empty
  // line. The others cover a space, an embedded quote, a trailing backslash and UTF-8 text.
  const auto captured = win32::run_captured(beside_this_program(L"kiv_test_child.exe"),
                                            {"echo", "PID eq 4712", "a\"b", "", "tail\\", "J\xC3\xB6rg"}, 0);
  ASSERT_TRUE(captured.has_value());
  EXPECT_EQ(captured->out, "PID eq 4712\na\"b\n\ntail\\\nJ\xC3\xB6rg\n");
  EXPECT_EQ(captured->err, "");

  const auto errors = win32::run_captured(beside_this_program(L"kiv_test_child.exe"), {"stderr"}, CREATE_NO_WINDOW);
  ASSERT_TRUE(errors.has_value());
  EXPECT_EQ(errors->out, "");
  EXPECT_EQ(errors->err, "only on stderr\n");
}

TEST(Win32Run, AGrandchildHoldingThePipeDoesNotKeepTheCallerWaiting) {
  // The child starts a grandchild that inherits its standard output and
  // runs until it is ended, then exits itself.
  const auto start = std::chrono::steady_clock::now();
  const auto captured = win32::run_captured(beside_this_program(L"kiv_test_child.exe"), {"hold"}, 0);
  // Taken straight after the call returns, so the clean-up of the grandchild below does not count
  // towards the limit.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(captured.has_value());

  const auto at = captured->out.find("grandchild ");
  ASSERT_NE(at, std::string::npos) << captured->out;
  // "grandchild " is 11 characters long, and stoul stops at the first character after the digits.
  const auto grandchild = static_cast<DWORD>(std::stoul(captured->out.substr(at + 11)));
  // Opened while the grandchild still runs, so the wait below refers to this very process even if
  // its id is reused. SYNCHRONIZE is the right that waiting needs.
  HANDLE handle = ::OpenProcess(SYNCHRONIZE, FALSE, grandchild);
  ASSERT_NE(handle, nullptr);
  // Still alive here, so run_captured returned while the grandchild was running and not because it
  // had ended.
  EXPECT_TRUE(is_process_alive(grandchild));
  force_termination(grandchild);
  EXPECT_EQ(::WaitForSingleObject(handle, 10000), WAIT_OBJECT_0);
  ::CloseHandle(handle);
  EXPECT_LT(elapsed, std::chrono::seconds(30));
}

TEST(Win32Run, AMissingProgramIsNotStarted) {
  // A failed start gives an empty optional, which differs from a run that printed nothing; a
  // failed lookup gives an empty string.
  EXPECT_FALSE(win32::run_captured(beside_this_program(L"no-such-tool.exe"), {}, 0).has_value());
  EXPECT_EQ(win32::find_program(L"no-such-tool.exe"), L"");
}

}  // namespace
}  // namespace kiv
