// POSIX side of files.hpp.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.hpp"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// An owned file descriptor, closed by the destructor.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes now and reports whether closing succeeded.
  bool close() noexcept { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

std::error_code last_error() noexcept { return {errno, std::system_category()}; }

bool write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Syncs a directory so that a rename inside it survives a crash. Best effort.
void sync_directory(const fs::path& dir) noexcept {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

}  // namespace

std::optional<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  // A look first, so that a FIFO or a device is not even opened; then the
  // same check on the open handle, for a file swapped in meanwhile (opened
  // without blocking, so a FIFO cannot hold the open).
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return std::nullopt;

  // The size is a hint only: the file may grow while it is read, and files
  // such as those of /proc report none.
  std::string bytes;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) return std::nullopt;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

Result<void, std::error_code> write_file_atomically(const fs::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const fs::path dir = path.parent_path();
  const std::string prefix = "." + path.filename().native() + "." + std::to_string(::getpid()) + "-";

  fs::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp = dir / (prefix + std::to_string(counter.fetch_add(1)) + ".tmp");
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0 && errno != EEXIST) return unexpected(last_error());
  }
  if (raw < 0) return unexpected(std::error_code(EEXIST, std::system_category()));
  Fd fd(raw);

  auto fail = [&temp](std::error_code ec) -> Result<void, std::error_code> {
    (void)::unlink(temp.c_str());
    return unexpected(ec);
  };
  // The replaced file's mode carries over; the permission bits only.
  struct stat old {};
  if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) (void)::fchmod(fd.get(), old.st_mode & 0777);
  if (!write_all(fd.get(), bytes)) return fail(last_error());
  if (::fsync(fd.get()) != 0) return fail(last_error());
  if (!fd.close()) return fail(last_error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(last_error());
  sync_directory(dir);
  return {};
}

bool write_marker(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    } else if (!S_ISREG(st.st_mode)) {
      return false;  // a directory, FIFO, device or socket: not opened at all
    }
  }
  // No O_TRUNC: the file opened is never cut (it may have other names,
  // hard links, outside the perch); one that is not empty is replaced by an
  // empty one instead. No-follow and non-blocking for what may be put there
  // between the look and the open.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (fd) {
      if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
      if (st.st_size != 0) {
        (void)fd.close();
        return write_file_atomically(path, "").has_value();
      }
      (void)::futimens(fd.get(), nullptr);  // now, as a write would
      return fd.close();
    }
    if (errno != ELOOP) return false;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;  // a link put there meanwhile
  }
  return false;
}

bool create_private_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (fd) return fd.close();
  return errno == EEXIST;
}

std::error_code create_private_directories(const fs::path& path) {
  std::error_code ec;
  if (path.empty() || fs::is_directory(path, ec)) return {};
  const fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto e = create_private_directories(parent)) return e;
  }
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  const std::error_code error = last_error();
  // Made meanwhile by another process: that is success.
  if (error.value() == EEXIST && fs::is_directory(path, ec)) return {};
  return error;
}

bool remove_file(const fs::path& path) noexcept {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec || fs::is_directory(st)) return false;
  return fs::remove(path, ec) && !ec;
}

std::size_t remove_files_in(const fs::path& dir, const std::function<bool(std::string_view)>& matches) {
  // O_NOFOLLOW refuses a link at `dir` (ELOOP), also one put there after any
  // earlier look; every removal below is relative to this very directory.
  const int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return 0;
  Fd fd(raw);
  // The listing gets a descriptor of its own (closedir closes it).
  const int listing_fd = ::dup(fd.get());
  if (listing_fd < 0) return 0;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return 0;
  }
  // Collected first: removing while listing may skip or repeat entries.
  std::vector<std::string> doomed;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (matches(name)) doomed.emplace_back(name);
  }
  ::closedir(listing);
  std::size_t removed = 0;
  for (const auto& name : doomed) {
    if (::unlinkat(fd.get(), name.c_str(), 0) == 0) ++removed;  // 0: never a directory
  }
  return removed;
}

DirectoryLock::DirectoryLock(const fs::path& dir, std::chrono::milliseconds bound) {
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      held_ = true;
      return;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      busy_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

}  // namespace kiv
