#include "common/files.hpp"

#include <cstdio>
#include <memory>

#include "common/system.hpp"

namespace kiv {

namespace fs = std::filesystem;

namespace {

struct CloseFile {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

}  // namespace

// C streams rather than iostreams: these run for every perch of a list and
// for every send, and a file stream costs several times the system calls'
// own time in set-up alone. Unbuffered, so reads go straight into `chunk`.
std::optional<std::string> read_file(const fs::path& path) {
  File file(open_c_file(path, "rb"));
  if (!file) return std::nullopt;
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    bytes.append(chunk, n);
    if (n < sizeof chunk) break;
  }
  // Reading a directory fails here (where opening it did not).
  if (std::ferror(file.get())) return std::nullopt;
  return bytes;
}

bool write_file(const fs::path& path, std::string_view bytes) {
  File file(open_c_file(path, "wb"));
  if (!file) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
  // Closed here rather than by the destructor: writing out what the stream
  // holds back can still fail.
  return std::fclose(file.release()) == 0 && written;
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
