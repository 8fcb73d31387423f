// kiv's entries in a Claude Code settings file: the merge of its hook
// commands into the settings' JSON, and the install of the result.
//
// A settings file is one JSON object; its "hooks" object maps an event name
// to a list of groups {"matcher"?, "hooks":[{"type":"command","command":...}]}.
// The merge adds one group per event that has no kiv hook for that event yet
// and changes nothing else: every other key, group and hook stays as it was,
// in its order. A second merge of its own output adds nothing. The waiter
// (HookEvent::Wait) is a second group on Stop, marked "async" and
// "asyncRewake", with its own long time-out (hook_wait.hpp); an install made
// before it existed gains it on the next merge.
//
// For a worker (`worker_seconds` > 0) the Stop group's command is
// `kiv hook stop --wait SECONDS` (hook_worker.hpp), with a time-out
// kWorkerTimeoutMarginSeconds longer than the wait: an existing kiv Stop
// hook (plain, or a worker's with another wait) is changed into it in place.
// A merge without `worker_seconds` leaves a worker's Stop hook as it is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "claude/hook_event.hpp"
#include "common/result.hpp"

namespace kiv::claude {

// Seconds Claude Code lets one of kiv's hooks run before it ends it.
inline constexpr int kHookTimeoutSeconds = 30;

// The longest wait `kiv hook stop --wait` and `kiv hook install --worker`
// take, in seconds (a day).
inline constexpr int kMaxWorkerWaitSeconds = 86400;
// How much longer than its wait a worker's Stop hook may run before Claude
// Code ends it: the hook ends by itself first.
inline constexpr int kWorkerTimeoutMarginSeconds = 30;

// Suffix of the copy of the previous settings file that install keeps.
inline constexpr std::string_view kBackupSuffix = ".kiv-backup";

// "<program> hook <event's command-line name>"; for Stop with
// `worker_seconds` > 0, "<program> hook stop --wait <worker_seconds>".
std::string hook_command(std::string_view program, HookEvent event, int worker_seconds = 0);

// True when `command` runs kiv's hook for `event`: its first word (quotes
// removed) is a program named kiv or kiv.exe, in any directory, followed by
// the words "hook" and the event's command-line name.
bool is_kiv_hook_command(std::string_view command, HookEvent event);

struct MergedSettings {
  std::string text;               // the whole settings file, two-blank indent, ending in a line feed
  std::vector<HookEvent> added;   // the events that got (or changed) a kiv hook; empty when nothing changed
};

// Merges kiv's hooks (commands run as `program`) into the settings text
// `existing`; nullopt or a text of white space only stands for no settings.
// Fails, with an error text for people, when the text is not a JSON object
// or its "hooks" (or one event's list in it) does not have the shape above.
Result<MergedSettings, std::string> merge_hook_settings(std::optional<std::string_view> existing,
                                                        std::string_view program = "kiv", int worker_seconds = 0);

struct InstallReport {
  std::filesystem::path settings;              // the file written (a link's target when it is a link)
  std::optional<std::filesystem::path> backup;  // the copy of the previous file, when one was written
  std::vector<HookEvent> added;                 // empty: the hooks were there, nothing was written
};

// Merges kiv's hooks into the settings file at `path` and writes it when that
// changes it: first a copy of the old file beside it (`kBackupSuffix`), then
// the new text, each written atomically (write_file_atomically: the new file
// keeps the old one's permissions). A missing file and
// missing directories are created. When `path` is a symbolic link, the file
// it leads to is written (made, when it does not exist yet) and the link
// stays. On failure (unreadable file,
// refused content, a write that failed) the settings file is as it was and
// the error text says what happened and where.
Result<InstallReport, std::string> install_hooks(const std::filesystem::path& path,
                                                 std::string_view program = "kiv", int worker_seconds = 0);

// The settings text that install_hooks would write for `path`, without
// writing anything (the current text when nothing would change).
Result<std::string, std::string> preview_hooks(const std::filesystem::path& path, std::string_view program = "kiv",
                                               int worker_seconds = 0);

}  // namespace kiv::claude
