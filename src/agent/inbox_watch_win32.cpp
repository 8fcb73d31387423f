// Windows: a change notification on the perch directory (names and last
// writes), the console's control events as the stop request, and the handle
// of the process end_with names.
#include "agent/inbox_watch.hpp"

#include <windows.h>

#include <algorithm>

namespace kiv::agent {

namespace {

constexpr std::chrono::milliseconds kRewatchInterval{250};

// The event the console control handler sets.
HANDLE g_stop_event = nullptr;

BOOL WINAPI on_console_control(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (g_stop_event != nullptr) ::SetEvent(g_stop_event);
      return TRUE;
    default:
      return FALSE;
  }
}

DWORD remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<DWORD>(std::min<long long>(left.count(), 1000000));
}

}  // namespace

struct InboxWatch::State {
  std::filesystem::path perch;
  HANDLE change = INVALID_HANDLE_VALUE;
  HANDLE stop = nullptr;
  HANDLE end = nullptr;  // the process end_with names, when it could be opened
  bool ended_at_start = false;

  bool ensure_watch() {
    if (change != INVALID_HANDLE_VALUE) return false;
    change = ::FindFirstChangeNotificationW(perch.c_str(), FALSE,
                                            FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE);
    return change != INVALID_HANDLE_VALUE;
  }
};

InboxWatch::InboxWatch(std::filesystem::path perch, bool stop_on_signals) : state_(std::make_unique<State>()) {
  state_->perch = std::move(perch);
  state_->ensure_watch();
  if (stop_on_signals) {
    state_->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (state_->stop != nullptr) {
      g_stop_event = state_->stop;
      ::SetConsoleCtrlHandler(on_console_control, TRUE);
    }
  }
}

InboxWatch::~InboxWatch() {
  if (state_->stop != nullptr) {
    ::SetConsoleCtrlHandler(on_console_control, FALSE);
    g_stop_event = nullptr;
    ::CloseHandle(state_->stop);
  }
  if (state_->change != INVALID_HANDLE_VALUE) ::FindCloseChangeNotification(state_->change);
  if (state_->end != nullptr) ::CloseHandle(state_->end);
}

void InboxWatch::end_with(std::uint32_t pid) {
  if (state_->end != nullptr) ::CloseHandle(state_->end);
  state_->end = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  // No such process: it has ended (or is not one this user may wait for,
  // which no hook's session is).
  state_->ended_at_start = state_->end == nullptr && ::GetLastError() == ERROR_INVALID_PARAMETER;
}

bool InboxWatch::notifies() const noexcept { return state_->change != INVALID_HANDLE_VALUE; }

bool InboxWatch::stop_requested() const noexcept {
  // The event is manual-reset: once set, it stays set.
  return state_->stop != nullptr && ::WaitForSingleObject(state_->stop, 0) == WAIT_OBJECT_0;
}

InboxWatch::Wake InboxWatch::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  if (state_->ended_at_start) return Wake::Ended;
  if (state_->ensure_watch()) return Wake::Changed;
  if (state_->change == INVALID_HANDLE_VALUE) {
    deadline = std::min(deadline, std::chrono::steady_clock::now() + kRewatchInterval);
  }
  HANDLE handles[3];
  DWORD count = 0;
  DWORD stop_index = MAXDWORD;
  DWORD change_index = MAXDWORD;
  DWORD end_index = MAXDWORD;
  if (state_->end != nullptr) {
    end_index = count;
    handles[count++] = state_->end;
  }
  if (state_->stop != nullptr) {
    stop_index = count;
    handles[count++] = state_->stop;
  }
  if (state_->change != INVALID_HANDLE_VALUE) {
    change_index = count;
    handles[count++] = state_->change;
  }
  const DWORD result = count == 0 ? (::Sleep(remaining_ms(deadline)), WAIT_TIMEOUT)
                                  : ::WaitForMultipleObjects(count, handles, FALSE, remaining_ms(deadline));
  if (result == WAIT_OBJECT_0 + stop_index) return Wake::Stopped;
  if (result == WAIT_OBJECT_0 + end_index) return Wake::Ended;
  if (result == WAIT_OBJECT_0 + change_index) {
    // Armed again for the next change; a perch that went away is watched
    // again once it is back.
    if (!::FindNextChangeNotification(state_->change)) {
      ::FindCloseChangeNotification(state_->change);
      state_->change = INVALID_HANDLE_VALUE;
    }
    return Wake::Changed;
  }
  return Wake::TimedOut;
}

}  // namespace kiv::agent
