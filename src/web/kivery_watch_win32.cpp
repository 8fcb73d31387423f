// Windows: ReadDirectoryChangesW over the kivery tree (overlapped, so that a
// wait can also end on wake()), which tells the names that changed.
#include "web/kivery_watch.hpp"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "common/kivery.hpp"
#include "common/win32.hpp"

namespace kiv::web {

namespace fs = std::filesystem;

namespace {

// Longest wait while no directory read is pending. A limit of one hour is then cut to 2 s, and
// each timeout is told as a change to everything.
constexpr std::chrono::milliseconds kFallbackInterval{2000};

// Names directly inside a perch whose change calls for reading that perch again; parse drops a
// change to another file there.
bool watched_perch_name(std::string_view name) {
  return name == kHasMessagesFile || name == kReadyFile || name == kInfoFile || name == "spool.db-wal" ||
         name == kSpoolFile;
}

// A prefix match, so a name that goes on after kRegistryFile counts too. substr clamps its length,
// so a shorter name compares unequal instead of throwing.
bool registry_name(std::string_view name) { return name.substr(0, kRegistryFile.size()) == kRegistryFile; }

}  // namespace

// Held through state_ on the heap, so overlapped and buffer keep one address. The kernel writes to
// both while a read is pending, so neither may be reused, moved or freed until that read has
// completed or its cancellation has been waited for.
struct KiveryWatch::State {
  fs::path kivery;
  HANDLE directory = INVALID_HANDLE_VALUE;
  HANDLE done = nullptr;  // set when a read of changes completes
  HANDLE wake = nullptr;
  OVERLAPPED overlapped{};
  // ReadDirectoryChangesW needs a DWORD-aligned buffer, and 64 KiB is the most it takes for a
  // directory on a network share.
  alignas(DWORD) char buffer[64 * 1024];
  // True while a read is outstanding. Only the constructor and a completed read start a new one,
  // so after a failed start this stays false and wait polls from then on.
  bool pending = false;

  // Starts one overlapped read of the whole tree and returns without waiting for it. A read
  // delivers one batch of changes, so wait has to start the next after each completion. Both
  // callers come here with pending false, so the early return leaves it false.
  bool start_read() {
    if (directory == INVALID_HANDLE_VALUE || done == nullptr) return false;
    overlapped = OVERLAPPED{};
    overlapped.hEvent = done;
    pending = ::ReadDirectoryChangesW(directory, buffer, sizeof buffer, TRUE,
                                      FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE,
                                      nullptr, &overlapped, nullptr) != 0;
    return pending;
  }

  // Turns one completed batch into perch ids, or into `all` when single perches cannot tell what
  // changed. It reads the shared buffer, so it must run before start_read hands that buffer to the
  // kernel again.
  void parse(DWORD bytes, KiveryChanges& changes) const {
    if (bytes == 0) {  // the buffer overflowed
      changes.all = true;
      return;
    }
    for (DWORD at = 0;;) {
      FILE_NOTIFY_INFORMATION info;
      // Only the fixed part before FileName is copied: a record with a very short name can be
      // smaller than the whole structure, and a full copy would then read past it.
      std::memcpy(&info, buffer + at, offsetof(FILE_NOTIFY_INFORMATION, FileName));
      // FileNameLength counts bytes and the name has no terminating null: 24 bytes make 12
      // characters here.
      std::wstring wide(info.FileNameLength / sizeof(wchar_t), L'\0');
      std::memcpy(wide.data(), buffer + at + offsetof(FILE_NOTIFY_INFORMATION, FileName), info.FileNameLength);
      const std::string path = win32::to_utf8(wide);
      // Paths are relative to the kivery. "a1" has no backslash and is the registry or a perch
      // itself; "a1\spool.db-wal" has one at index 2 and gives perch "a1"; "a1\x\y" has two and is
      // ignored.
      const auto slash = path.find('\\');
      if (slash == std::string::npos) {
        if (registry_name(path)) {
          // Read everything again: under Wine a write to a perch's log is
          // not always reported, and a registry change often comes with one.
          changes.all = true;
        } else {
          changes.perches.push_back(path);  // a perch added, removed or renamed (or a file: read, found none)
        }
      } else if (path.find('\\', slash + 1) == std::string::npos &&
                 watched_perch_name(std::string_view(path).substr(slash + 1))) {
        // One write can be told several times, so the same id may be added more than once;
        // LiveBoard::follow removes the duplicates.
        changes.perches.push_back(path.substr(0, slash));
      }
      if (info.NextEntryOffset == 0) break;
      // The offset counts from the current record, not from the buffer's start: with offsets 40
      // and then 32 the records lie at 0, 40 and 72. The last record has offset 0.
      at += info.NextEntryOffset;
    }
  }
};

KiveryWatch::KiveryWatch(fs::path kivery) : state_(std::make_unique<State>()) {
  state_->kivery = std::move(kivery);
  // Auto reset: a wake() with nobody waiting is kept for the next wait, and several before it
  // count as one.
  state_->wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Manual reset: WaitForMultipleObjects leaves it set, so the separate check further down in wait
  // still sees the completion.
  state_->done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory, and the share flags let
  // others go on writing, renaming and deleting. If the open fails, start_read returns false and
  // wait polls.
  state_->directory = ::CreateFileW(state_->kivery.c_str(), FILE_LIST_DIRECTORY,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  state_->start_read();
}

// A pending read is cancelled and then waited for, because the kernel may still write to buffer
// and overlapped until the cancellation has completed. Only after that may the handles be closed
// and state_ be freed.
KiveryWatch::~KiveryWatch() {
  if (state_->pending) {
    ::CancelIoEx(state_->directory, &state_->overlapped);
    DWORD bytes = 0;
    ::GetOverlappedResult(state_->directory, &state_->overlapped, &bytes, TRUE);
  }
  if (state_->directory != INVALID_HANDLE_VALUE) ::CloseHandle(state_->directory);
  for (HANDLE h : {state_->done, state_->wake}) {
    if (h != nullptr) ::CloseHandle(h);
  }
}

// False means that changes are found by polling, not that they are missed altogether.
bool KiveryWatch::notifies() const noexcept { return state_->pending; }

// No process is followed here. LiveBoard takes the false as its sign to look at the process
// itself, every two seconds.
bool KiveryWatch::follow_process(const std::string&, std::uint32_t) { return false; }

void KiveryWatch::unfollow_process(const std::string&) {}

void KiveryWatch::wake() {
  if (state_->wake != nullptr) ::SetEvent(state_->wake);
}

// Returns on a change, on wake() or after `limit`, whichever comes first. It may return early with
// nothing set, so the caller has to loop.
KiveryChanges KiveryWatch::wait(std::chrono::milliseconds limit) {
  KiveryChanges changes;
  if (!state_->pending) limit = std::min(limit, kFallbackInterval);
  HANDLE handles[2];
  DWORD count = 0;
  // The wake event goes first, so that index 0 means a wake whenever the event exists.
  if (state_->wake != nullptr) handles[count++] = state_->wake;
  if (state_->pending) handles[count++] = state_->done;
  // The cap keeps large limits within a DWORD and away from INFINITE: one hour, 3600000 ms,
  // becomes 1000000 ms, and the caller simply waits again.
  const DWORD timeout = static_cast<DWORD>(std::min<long long>(limit.count(), 1000000));
  // WaitForMultipleObjects fails on a count of zero, so with neither handle the thread sleeps for
  // the timeout instead.
  const DWORD result = count == 0 ? (::Sleep(timeout), WAIT_TIMEOUT) : ::WaitForMultipleObjects(count, handles, FALSE, timeout);
  // Catches a wake set after the wait above ended for another reason. A wake that ended it has
  // already been reset by that wait, so the next line takes it from the result.
  if (state_->wake != nullptr && ::WaitForSingleObject(state_->wake, 0) == WAIT_OBJECT_0) changes.woken = true;
  if (result == WAIT_OBJECT_0 && state_->wake != nullptr) changes.woken = true;
  if (state_->pending && ::WaitForSingleObject(state_->done, 0) == WAIT_OBJECT_0) {
    DWORD bytes = 0;
    if (::GetOverlappedResult(state_->directory, &state_->overlapped, &bytes, FALSE)) {
      state_->parse(bytes, changes);
    } else {
      // The names of this batch are lost, so everything has to be read again.
      changes.all = true;
    }
    ::ResetEvent(state_->done);
    // Cleared before start_read, which returns early without touching it when a handle is missing.
    state_->pending = false;
    state_->start_read();
  }
  // When polling, a timeout means that it is time for a full read. While a read is pending, a
  // timeout means that nothing changed.
  if (!state_->pending && result == WAIT_TIMEOUT) changes.all = true;
  return changes;
}

}  // namespace kiv::web
