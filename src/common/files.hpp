// Whole-file reads and writes used by the workspace code. None throws.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kiv {

// The file's bytes, or nullopt when it cannot be opened or read (missing,
// a directory, no permission).
std::optional<std::string> read_file(const std::filesystem::path& path);

// Creates or truncates the file and writes `bytes`; false on failure.
bool write_file(const std::filesystem::path& path, std::string_view bytes);

// Removes one file (not a directory); false on failure, also when absent.
bool remove_file(const std::filesystem::path& path) noexcept;

// Removes a directory tree. A symbolic link is removed as a link: nothing
// outside `path` is touched through it. False on failure.
bool remove_tree(const std::filesystem::path& path) noexcept;

// True when `path` is a directory, or a link that leads to one. Never throws.
bool is_directory_entry(const std::filesystem::directory_entry& entry) noexcept;

}  // namespace kiv
