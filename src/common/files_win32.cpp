// Windows side of files.hpp. Names go to the wide API as the path holds them.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/system.hpp"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// An owned file handle, closed by the destructor.
class Handle {
 public:
  explicit Handle(HANDLE h) noexcept : h_(h) {}
  ~Handle() {
    if (*this) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  bool close() noexcept {
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return ::CloseHandle(h) != 0;
  }

 private:
  HANDLE h_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::error_code last_error() noexcept {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

// A disk file that is not a directory (a pipe or a console is neither).
bool is_plain_disk_file(HANDLE h) {
  if (::GetFileType(h) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return false;
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

std::optional<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  // Shared for deletion too, so that an atomic replacement by a writer is
  // not refused while this reads.
  Handle h(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
  if (!h) return std::nullopt;
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > max_bytes) return std::nullopt;

  std::string bytes;
  char chunk[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), chunk, sizeof chunk, &n, nullptr)) return std::nullopt;
    if (n == 0) break;
    if (bytes.size() + n > max_bytes) return std::nullopt;
    bytes.append(chunk, n);
  }
  return bytes;
}

Result<void, std::error_code> write_file_atomically(const fs::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const fs::path dir = path.parent_path();
  const std::wstring prefix =
      L"." + path.filename().native() + L"." + std::to_wstring(::GetCurrentProcessId()) + L"-";

  fs::path temp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && raw == INVALID_HANDLE_VALUE; ++attempt) {
    temp = dir / (prefix + std::to_wstring(counter.fetch_add(1)) + L".tmp");
    raw = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) return unexpected(last_error());
  }
  if (raw == INVALID_HANDLE_VALUE) return unexpected(std::error_code(ERROR_FILE_EXISTS, std::system_category()));
  Handle h(raw);

  auto fail = [&temp](std::error_code ec) -> Result<void, std::error_code> {
    (void)::DeleteFileW(temp.c_str());
    return unexpected(ec);
  };
  if (!write_all(h.get(), bytes)) return fail(last_error());
  if (!::FlushFileBuffers(h.get())) return fail(last_error());
  if (!h.close()) return fail(last_error());

  // A reader that opened the file without sharing deletion (another
  // program, a virus scanner) holds the replacement off briefly: a few
  // short retries, bounded.
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD error = ::GetLastError();
    const bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    if (!held || attempt == 20) return fail({static_cast<int>(error), std::system_category()});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool write_marker(const fs::path& path) {
  // The reparse point itself is opened, never what a link leads to.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Handle h(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(h.get()) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h.get(), &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      h.close();
      if (!::DeleteFileW(path.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) return false;
      continue;
    }
    if (!is_plain_disk_file(h.get())) return false;
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(h.get(), &size) && size.QuadPart != 0) {
      h.close();
      return write_file_atomically(path, "").has_value();
    }
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    (void)::SetFileTime(h.get(), nullptr, nullptr, &now);
    return h.close();
  }
  return false;
}

bool create_private_file(const fs::path&) { return true; }

std::error_code create_private_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec && fs::is_directory(path)) ec.clear();
  return ec;
}

bool remove_file(const fs::path& path) noexcept {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec || fs::is_directory(st)) return false;
  try {
    static std::atomic<unsigned> counter{0};
    const std::wstring prefix =
        L"." + path.filename().native() + L"." + std::to_wstring(::GetCurrentProcessId()) + L"-";
    for (int attempt = 0; attempt < 100; ++attempt) {
      const fs::path aside = path.parent_path() / (prefix + std::to_wstring(counter.fetch_add(1)) + L".gone");
      // Without MOVEFILE_REPLACE_EXISTING: an existing name is never taken.
      // A link is renamed as the link.
      if (::MoveFileExW(path.c_str(), aside.c_str(), 0)) {
        if (::DeleteFileW(aside.c_str())) return true;
        // Not deletable (read-only, say): back under its name, unless
        // another file took the name meanwhile.
        (void)::MoveFileExW(aside.c_str(), path.c_str(), 0);
        return false;
      }
      const DWORD error = ::GetLastError();
      if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) break;
    }
  } catch (...) {
  }
  // Not renamed (a program that has it open without sharing deletion, say):
  // a plain delete, which fails the same way or leaves the name until the
  // file is closed.
  return ::DeleteFileW(path.c_str()) != 0;
}

std::size_t remove_files_in(const fs::path& dir, const std::function<bool(std::string_view)>& matches) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(dir, ec)) || ec) return 0;
  fs::directory_iterator it(dir, ec);
  const fs::directory_iterator end;
  // Collected first: removing while listing may skip or repeat entries.
  std::vector<fs::path> doomed;
  while (!ec && it != end) {
    if (matches(path_text(it->path().filename()))) doomed.push_back(it->path());
    it.increment(ec);
  }
  std::size_t removed = 0;
  for (const auto& entry : doomed) {
    if (remove_file(entry)) ++removed;
  }
  return removed;
}

DirectoryLock::DirectoryLock(const fs::path& dir, std::chrono::milliseconds bound) {
  // Named after the directory's full path (a hash of it: mutex names are
  // limited in length and may not hold backslashes), in this session's
  // namespace.
  std::error_code ec;
  const fs::path full = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  std::wstring key = (ec ? dir : full).native();
  for (auto& c : key) c = static_cast<wchar_t>(::towlower(c));
  const std::wstring name = L"Local\\kiv-directory-lock-" + std::to_wstring(std::hash<std::wstring>{}(key));
  handle_ = ::CreateMutexW(nullptr, FALSE, name.c_str());
  if (handle_ == nullptr) return;
  const DWORD rc = ::WaitForSingleObject(static_cast<HANDLE>(handle_), static_cast<DWORD>(bound.count()));
  held_ = rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED;
  busy_ = rc == WAIT_TIMEOUT;
}

DirectoryLock::~DirectoryLock() {
  if (handle_ == nullptr) return;
  if (held_) ::ReleaseMutex(static_cast<HANDLE>(handle_));
  ::CloseHandle(static_cast<HANDLE>(handle_));
}

}  // namespace kiv
