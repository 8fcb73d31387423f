/*
 * Replaces a file's content by writing a temporary beside it and renaming that over the target,
 * which stays untouched until the new bytes are written and closed. Each failure removes the
 * temporary and returns the reason.
 */
#include "claude/replace_file.hpp"

#include <cstdio>
#include <memory>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "common/system.hpp"

namespace kiv::claude {

namespace fs = std::filesystem;

namespace {

struct CloseFile {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

// A name no other writer picks: the target's name, a dot in front (hidden on
// POSIX), and 64 random bits.
fs::path temporary_beside(const fs::path& path) {
  std::random_device device;
  const auto bits = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  auto name = path.filename();
  // With draws 1 and 2, "a.json" becomes ".a.json.kiv-0000000100000002.tmp".
  name += fmt::format(".kiv-{:016x}.tmp", bits);
  return path.parent_path() / (fs::path(".") += name);
}

}  // namespace

Result<void, std::string> replace_file(const fs::path& path, std::string_view bytes) {
  const auto temporary = temporary_beside(path);
  const auto failed = [&](std::string_view what, const std::string& reason) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return unexpected(fmt::format("cannot {} {}: {}", what, path_text(path), reason));
  };

  File file(open_c_file(temporary, "wb"));
  if (!file) return failed("write", "cannot create " + path_text(temporary));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
  const bool flushed = std::fflush(file.get()) == 0;
  // fclose stands first so that it runs even after a failed write; release() keeps the deleter
  // from closing the file again.
  if (std::fclose(file.release()) != 0 || !written || !flushed) {
    return failed("write", "writing " + path_text(temporary) + " failed");
  }

  std::error_code ec;
  const auto old = fs::status(path, ec);
  // A target that is missing or cannot be examined leaves the temporary's own permissions in
  // place.
  if (!ec && fs::exists(old)) {
    fs::permissions(temporary, old.permissions(), fs::perm_options::replace, ec);
    if (ec) return failed("write", os_error_text(ec));
  }
  // Permissions are set before this step, so the new content never appears under the target's name
  // with different ones.
  fs::rename(temporary, path, ec);
  if (ec) return failed("replace", os_error_text(ec));
  return {};
}

}  // namespace kiv::claude
