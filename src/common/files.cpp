#include "common/files.hpp"

#include <fstream>
#include <iterator>

namespace kiv {

namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

bool write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

bool remove_file(const fs::path& path) noexcept {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec || fs::is_directory(st)) return false;
  return fs::remove(path, ec) && !ec;
}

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
