#include "common/kivery.hpp"

#include "common/fatal_error.hpp"
#include "common/files.hpp"
#include "common/system.hpp"
#include "common/utf8.hpp"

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

// `text` equals `upper` (upper-case ASCII) when ASCII letters are compared
// without regard to case.
bool equals_ignoring_case(std::string_view text, std::string_view upper) noexcept {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

}  // namespace

namespace detail {

bool is_plain_posix_id(std::string_view id) noexcept {
  if (id.empty() || id == "." || id == "..") return false;
  // A NUL would end the name where the system reads it.
  return id.find_first_of(std::string_view("\\/:\0", 4)) == std::string_view::npos;
}

bool is_plain_windows_id(std::string_view id) noexcept {
  if (!is_plain_posix_id(id) || !is_valid_utf8(id)) return false;
  for (const char c : id) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  if (id.find_first_of("<>\"|?*") != std::string_view::npos) return false;
  // Windows drops trailing dots and blanks: "alpha." is "alpha", "..." the
  // directory itself.
  if (id.back() == '.' || id.back() == ' ') return false;
  // "DIRECT~1": the short name another directory may answer to.
  for (std::size_t i = 0; i + 1 < id.size(); ++i) {
    if (id[i] == '~' && id[i + 1] >= '0' && id[i + 1] <= '9') return false;
  }
  // Device names, also with an extension and with blanks before it.
  std::string_view base = id.substr(0, id.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (const std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equals_ignoring_case(base, device)) return false;
  }
  const std::string_view port = base.substr(0, 3);
  if (base.size() > 3 && (equals_ignoring_case(port, "COM") || equals_ignoring_case(port, "LPT"))) {
    const std::string_view number = base.substr(3);
    // One digit, or one of the superscripts ¹ ² ³ (U+00B9, U+00B2, U+00B3).
    if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') return false;
    if (number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3") return false;
  }
  return true;
}

}  // namespace detail

bool is_plain_id(std::string_view id) noexcept {
#ifdef _WIN32
  return detail::is_plain_windows_id(id);
#else
  return detail::is_plain_posix_id(id);
#endif
}

std::optional<PlainId> PlainId::check(std::string_view id) {
  if (!is_plain_id(id)) return std::nullopt;
  return PlainId(id);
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

fs::path perch_dir(const PlainId& id) { return join(kivery_dir(), id); }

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
