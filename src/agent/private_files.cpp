/*
 * Creates directories, whole files and empty markers with owner-only permissions, and reports
 * failure through return values. Permissions are set in a separate step after creation, and only
 * on what the call itself created.
 */
#include "agent/private_files.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "agent/parent_process.hpp"
#include "common/kivery.hpp"
#include "common/system.hpp"

namespace kiv::agent {

namespace fs = std::filesystem;

namespace {

constexpr auto kPrivateDir = fs::perms::owner_all;
constexpr auto kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;

struct CloseFile {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// A failed call that left errno at zero becomes EIO, since a zero code would read as success.
std::error_code last_error() { return {errno != 0 ? errno : EIO, std::generic_category()}; }

}  // namespace

std::error_code make_private_directory(const fs::path& dir) {
  std::error_code ec;
  if (fs::create_directory(dir, ec)) {
    fs::permissions(dir, kPrivateDir, fs::perm_options::replace, ec);
    return ec;
  }
  std::error_code probe;
  // create_directory also returns false, without an error, when the directory is already there.
  // This look tells that case from a file of the same name, which ends as not_a_directory.
  if (fs::is_directory(dir, probe)) return {};
  return ec ? ec : std::make_error_code(std::errc::not_a_directory);
}

std::error_code replace_file(const fs::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  // The process id keeps processes apart and the counter keeps calls within one process apart: the
  // first call in process 4120 for info.json writes .info.json.4120-0.tmp. It lies beside the
  // target because a rename cannot cross file systems.
  const fs::path temp =
      path.parent_path() /
      text_path(fmt::format(".{}.{}-{}.tmp", path_text(path.filename()), own_process_id(), counter++));
  std::error_code ec;
  {
    errno = 0;
    std::unique_ptr<std::FILE, CloseFile> file(open_c_file(temp, "wb"));
    if (!file) return last_error();
    // Set while the file is still empty, so the bytes are not written under a wider mode. An error
    // here is kept in `ec` and handled after the close.
    fs::permissions(temp, kPrivateFile, fs::perm_options::replace, ec);
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size() &&
                         std::fflush(file.get()) == 0;
    // Closed by hand because closing can still report a write error, which the deleter would drop.
    // release() prevents a second close.
    const bool closed = std::fclose(file.release()) == 0;
    if (!written || !closed || ec) {
      const std::error_code failure = ec ? ec : last_error();
      std::error_code ignored;
      fs::remove(temp, ignored);
      return failure;
    }
  }
  fs::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
  }
  return ec;
}

bool touch_private_file(const fs::path& path) {
  std::error_code ec;
  // Asked before the open, because "wb" creates a missing file and the difference would be lost.
  const bool existed = fs::exists(fs::symlink_status(path, ec));
  std::unique_ptr<std::FILE, CloseFile> file(open_c_file(path, "wb"));
  if (!file) return false;
  if (!existed) fs::permissions(path, kPrivateFile, fs::perm_options::replace, ec);
  return std::fclose(file.release()) == 0;
}

}  // namespace kiv::agent
