#include "common/kivery.hpp"

#include "common/fatal_error.hpp"
#include "common/files.hpp"
#include "common/system.hpp"

namespace kiv {

namespace fs = std::filesystem;

fs::path home_dir() {
  auto home = env_text("HOME");
  if (home) return text_path(*home);
  auto profile = env_text("USERPROFILE");
  if (profile) return text_path(*profile);
  throw FatalError(std::string(kNoHomeMessage), profile.error().describe("USERPROFILE"));
}

namespace {

// Returns `path` after creating it (with parents) when it does not exist.
fs::path ensure_dir(fs::path path, std::string_view message) {
  if (path_exists(path)) return path;
  const std::error_code ec = create_private_directories(path);
  // Another process may have created it meanwhile; that is success.
  if (ec && !path_exists(path)) {
    throw FatalError(std::string(message), path_text(path) + ": " + os_error_text(ec));
  }
  return path;
}

}  // namespace

bool is_plain_id(std::string_view id) noexcept {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of("\\/:") == std::string_view::npos;
}

fs::path join(const fs::path& dir, std::string_view name) { return dir / text_path(name); }

bool path_exists(const fs::path& path) noexcept {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

fs::path vantle_path() { return home_dir() / ".claude" / "vantle"; }

fs::path vantle_dir() { return ensure_dir(vantle_path(), kVantleDirMessage); }

fs::path kivery_dir() { return ensure_dir(vantle_dir() / "kivery", kKiveryDirMessage); }

fs::path status_dir() { return ensure_dir(vantle_dir() / "status", kStatusDirMessage); }

fs::path session_cache_path() { return join(kivery_dir(), kSessionCacheFile); }

std::optional<fs::path> perch_dir(std::string_view id) {
  fs::path kivery = kivery_dir();
  if (!is_plain_id(id)) return std::nullopt;
  return join(kivery, id);
}

std::optional<fs::path> ready_path(std::string_view id) {
  auto perch = perch_dir(id);
  if (!perch) return std::nullopt;
  return join(*perch, kReadyFile);
}

}  // namespace kiv
