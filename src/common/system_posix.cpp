/*
 * Environment values and path names arrive here as raw bytes and leave as text only in UTF-8:
 * env_text refuses an ill-formed value and puts a repaired copy in its error, while path_text
 * repairs without telling. text_path and open_c_file go the other way and pass the bytes on
 * unchanged.
 */
#include <cstdlib>
#include <cstring>

#include "common/system.hpp"
#include "common/utf8.hpp"

namespace kiv {

std::string EnvError::describe(std::string_view name) const {
  if (kind == Kind::Absent) return std::string(name) + " is not set";
  return std::string(name) + " is not valid Unicode: \"" + raw + "\"";
}

Result<std::string, EnvError> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return unexpected(EnvError{EnvError::Kind::Absent, {}});
  std::string_view bytes(value);
  if (!is_valid_utf8(bytes)) return unexpected(EnvError{EnvError::Kind::NotUnicode, sanitize_utf8(bytes)});
  return std::string(bytes);
}

void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Not reversible for an ill-formed name: the text then holds U+FFFD, and text_path on it names
// another file.
std::string path_text(const std::filesystem::path& path) { return sanitize_utf8(path.native()); }

std::filesystem::path text_path(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::FILE* open_c_file(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace kiv
