// Platform seam for the environment and for names in the file system.
//
// One implementation file per platform (system_posix.cpp, system_win32.cpp),
// picked by CMake. Everything that turns an operating-system value into text
// for a record goes through here, so that records always hold UTF-8.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.hpp"

namespace kiv {

// Why an environment variable gave no text.
struct EnvError {
  enum class Kind { Absent, NotUnicode } kind = Kind::Absent;
  std::string raw;  // the value with ill-formed parts shown as U+FFFD (NotUnicode only)
  std::string describe(std::string_view name) const;
};

// The value of environment variable `name` as UTF-8 text. An empty value is a
// value. On POSIX a value that is not valid UTF-8 is NotUnicode; on Windows
// the value is read with the wide API and ill-formed UTF-16 is NotUnicode.
Result<std::string, EnvError> env_text(const char* name);

// Sets or removes an environment variable of this process (tests and tools).
void set_env(const char* name, const std::optional<std::string>& value);

// A path (or a file name) as UTF-8 text for people and records: each
// ill-formed part of the native name becomes U+FFFD. On Windows the separators
// are backslashes.
std::string path_text(const std::filesystem::path& path);

// The path named by UTF-8 text `text`.
std::filesystem::path text_path(std::string_view text);

// Opens a file with the C library (`mode` as for fopen, e.g. "rb"): the
// name is passed as the platform spells it, wide on Windows, so no name is
// limited to a code page. The caller owns the stream; nullptr on failure.
std::FILE* open_c_file(const std::filesystem::path& path, const char* mode);

// A readable description of an operating-system error.
std::string os_error_text(const std::error_code& ec);

}  // namespace kiv
