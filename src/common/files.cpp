#include "common/files.hpp"

namespace kiv {

namespace fs = std::filesystem;

bool remove_tree(const fs::path& path) noexcept {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec) return false;
  if (fs::is_symlink(st)) return fs::remove(path, ec) && !ec;  // the link only
  // remove_all does not follow symbolic links found inside the tree.
  fs::remove_all(path, ec);
  return !ec;
}

bool is_directory_entry(const fs::directory_entry& entry) noexcept {
  std::error_code ec;
  return entry.is_directory(ec) && !ec;  // follows links
}

}  // namespace kiv
