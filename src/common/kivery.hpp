// The workspace and every path inside it.
//
// The workspace root is <home>/.claude/vantle, where home is $HOME, or
// $USERPROFILE when HOME is absent or not valid Unicode. Nothing is cached: each
// call resolves the home directory again and creates the root, `kivery` and
// `status` directories when they are missing.
//
// Failure: no usable home directory, or a directory that cannot be created,
// throws FatalError with one of the messages below followed by ": " and the
// reason (for a directory: its path, ": ", the system's error).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/plain_id.hpp"

namespace kiv {

inline constexpr std::string_view kNoHomeMessage = "HOME or USERPROFILE must be set";
inline constexpr std::string_view kVantleDirMessage = "Failed to create vantle directory";
inline constexpr std::string_view kKiveryDirMessage = "Failed to create kivery directory";
inline constexpr std::string_view kStatusDirMessage = "Failed to create status directory";

// File names inside a perch directory.
inline constexpr std::string_view kInfoFile = "info.json";
inline constexpr std::string_view kReadyFile = "ready";
inline constexpr std::string_view kPoisonFile = "poison";
inline constexpr std::string_view kIdleReadyFile = ".idle-ready";
inline constexpr std::string_view kHasMessagesFile = ".has-messages";
// The process id of the session's background waiter (kiv hook wait); a
// newer waiter writes its own and the older one steps aside.
inline constexpr std::string_view kWaiterFile = ".waiter";
inline constexpr std::string_view kInboxDir = "inbox";
inline constexpr std::string_view kSpoolFile = "spool.db";
// File names inside the kivery directory.
inline constexpr std::string_view kRegistryFile = ".registry";
inline constexpr std::string_view kSessionCacheFile = ".session-cache";

// A plain id can stand as one path component and names the directory of
// that name, no other. Everywhere: not empty, not "." or "..", and free of
// '\\', '/', ':' and NUL. On Windows also (there the file system would
// otherwise strip, alias or redirect the name): no character that Windows
// forbids in names (<>:"/\\|?* and control characters), no trailing dot or
// blank, no reserved device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$,
// COM0-COM9, LPT0-LPT9 and their superscript-digit forms, in any case, with
// or without an extension), no '~' followed by a digit (a possible short
// 8.3 alias of another name), and valid UTF-8 (ill-formed parts would become
// U+FFFD, merging distinct ids).
bool is_plain_id(std::string_view id) noexcept;

namespace detail {
// The two rules is_plain_id picks from, by platform (exposed for tests).
bool is_plain_posix_id(std::string_view id) noexcept;
bool is_plain_windows_id(std::string_view id) noexcept;
}  // namespace detail

// The home directory: $HOME, else $USERPROFILE. Creates nothing.
std::filesystem::path home_dir();

// The workspace root's path, without creating anything.
std::filesystem::path vantle_path();
std::filesystem::path vantle_dir();
std::filesystem::path kivery_dir();
std::filesystem::path status_dir();
std::filesystem::path session_cache_path();

// The perch directory of `id` (never created), or nullopt for an id that is
// not plain. The kivery directory is ensured in every case.
std::filesystem::path perch_dir(const PlainId& id);
std::optional<std::filesystem::path> perch_dir(std::string_view id);
std::optional<std::filesystem::path> ready_path(std::string_view id);

// A path below `dir` named by `name` (UTF-8).
std::filesystem::path join(const std::filesystem::path& dir, std::string_view name);

// "exists" as the workspace means it: the metadata can be read, links are
// followed, a file counts. Never throws.
bool path_exists(const std::filesystem::path& path) noexcept;

}  // namespace kiv
