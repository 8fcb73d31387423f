// Files of the workspace: reading what agents write, writing whole files,
// markers and private files, creating directories, removing.
//
// The workspace is shared with agents and may hold anything: links, FIFOs,
// devices, huge files. The rules kept here:
//   - nothing here blocks on a file that is not a regular file: every open
//     is non-blocking, and what is opened is checked on the open handle;
//   - nothing is written through a symbolic link that stands at the name
//     being written: the link is replaced (atomic writes, markers) or the
//     name is left alone (private files);
//   - what is created is owner-only on POSIX (directories 0700, files 0600,
//     both further reduced by the umask); what exists keeps its mode. On
//     Windows the directory's inherited access rules apply.
// None of these functions throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.hpp"

namespace kiv {

// The largest file the readers accept: 1 MiB. A larger one is treated as
// malformed (the same as unreadable).
inline constexpr std::size_t kMaxReadBytes = std::size_t{1} << 20;

// The bytes of the regular file at `path` (a link to one is followed), or
// nullopt when it is missing, cannot be read, is not a regular file (a
// directory, FIFO, device or socket: such a file is not read, and not even
// opened unless it was swapped in at the last moment, and then opened without
// blocking) or holds more than `max_bytes` bytes.
std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = kMaxReadBytes);

// Replaces the file at `path` with `bytes` atomically: readers see either
// the old file or the whole new one, never a part, and a crash at any point
// leaves one of the two.
//
// How: a temporary file is created in the same directory (exclusively, never
// through a link; name ".<file name>.<pid>-<n>.tmp"), written, flushed to the
// disk, closed and renamed over `path` (on Windows MoveFileExW with
// MOVEFILE_REPLACE_EXISTING, retried for a short while when a reader holds
// the file). A link standing at `path` is replaced by the file, so nothing
// the link leads to is written. On POSIX the new file takes the mode of the
// regular file it replaces, 0600 when there was none. The directory is synced
// after the rename where the platform allows it (failure to sync it is
// ignored).
//
// On failure `path` is untouched, the temporary file is removed, and the
// operating-system error is returned. `path`'s directory must exist.
Result<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Makes sure the empty marker file `path` exists and marks it as written now
// (its modification time is set, and watchers see a write), without ever
// truncating or writing into a file that exists: a marker that is not empty
// is replaced by an empty one (as write_file_atomically does), and a link
// standing at `path` is removed and replaced by a new empty file (0600), so
// nothing the link leads to is touched. Anything else that is not a regular
// file (a directory, FIFO, device) is left alone, not even opened, and false
// is returned; false also when the marker cannot be created.
bool write_marker(const std::filesystem::path& path);

// Creates the empty file `path` with mode 0600 when nothing stands at that
// name (not even a dangling link); whatever stands there is left untouched.
// True when something stands at `path` afterwards; false when the file could
// not be created (missing directory, no permission). Used before SQLite
// creates a database there, so that the database, and its -wal and -shm
// files, which SQLite gives the database's mode, are owner-only. On Windows
// it does nothing and returns true.
bool create_private_file(const std::filesystem::path& path);

// Creates directory `path` and every missing parent, each with mode 0700 on
// POSIX. A directory that exists, also one created meanwhile by another
// process, is no error and keeps its mode. Returns the error of the first
// directory that could not be created; empty on success.
std::error_code create_private_directories(const std::filesystem::path& path);

// Removes one file (not a directory); false on failure, also when absent.
// The name is free when it returns true, also while another program has the
// file open: on Windows such a file would keep its name until that program
// closes it, and whatever is written there meanwhile (a marker written
// again) would go with it. There it is first renamed aside, to a temporary
// name in the same directory (".<file name>.<pid>-<n>.gone"), and deleted
// under that name; a process ended between the two steps leaves that file.
bool remove_file(const std::filesystem::path& path) noexcept;

// Removes the entries of directory `dir` whose names `matches` accepts, each
// as itself: a file, or a link as the link (never a directory). A `dir` that
// is a symbolic link is left alone, and nothing it leads to is touched; on
// POSIX that holds also against a link put in its place at any moment, as
// the directory is opened without following a link there and its entries
// are removed relative to the open directory. Failures (an unlistable or
// missing `dir`, an entry that cannot be removed) are passed over; returns
// how many entries were removed.
std::size_t remove_files_in(const std::filesystem::path& dir,
                            const std::function<bool(std::string_view name)>& matches);

// Removes a directory tree. A symbolic link is removed as a link: nothing
// outside `path` is touched through it. False on failure.
bool remove_tree(const std::filesystem::path& path) noexcept;

// True when `path` is a directory, or a link that leads to one. Never throws.
bool is_directory_entry(const std::filesystem::directory_entry& entry) noexcept;

// Serialises read-modify-write cycles on files in one directory among the
// processes of this system: held from construction to destruction. The lock
// is advisory (agents outside this system do not take it) and bounded: when
// it cannot be had within about two seconds (a holder that hangs), the
// constructor returns without it: held() says so, and busy() tells such a
// holder from a directory that cannot be locked at all. The caller decides
// whether its work may go ahead unguarded (a reader that shows messages does
// not: it could show what the holder is showing). On POSIX it is an
// flock on the directory itself, so no file is added; on Windows a named
// mutex of the session keyed by the directory's path. Threads of one process
// take turns as processes do; one thread never takes a second lock on a
// directory it holds (on Windows it would have it again at once, the mutex
// being its own; on POSIX it would wait for itself and be told busy).
class DirectoryLock {
 public:
  // `bound`: how long to wait for a holder; zero tries once.
  explicit DirectoryLock(const std::filesystem::path& dir,
                         std::chrono::milliseconds bound = std::chrono::milliseconds(2000));
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  bool held() const noexcept { return held_; }
  // True when the lock was not had because another holder kept it beyond
  // the bound (as opposed to a directory that cannot be locked at all).
  bool busy() const noexcept { return busy_; }

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  bool held_ = false;
  bool busy_ = false;
};

}  // namespace kiv
