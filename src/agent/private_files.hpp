// Files the agent's side creates in its perch, owner-only on POSIX.
//
// What is created gets mode 0700 (directories) or 0600 (files); what exists
// keeps its mode. None of these throws.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace kiv::agent {

// Creates `dir` (its parent must exist) when missing. Empty on success, also
// when the directory exists or another process made it meanwhile.
std::error_code make_private_directory(const std::filesystem::path& dir);

// Replaces `path` with `bytes` atomically: a temporary file in the same
// directory is written, flushed and renamed over `path`. On failure `path` is
// untouched and the temporary file removed.
std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes);

// Makes sure the empty marker `path` exists (created empty when missing,
// truncated to empty otherwise). False on failure.
bool touch_private_file(const std::filesystem::path& path);

}  // namespace kiv::agent
