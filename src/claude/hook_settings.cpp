/*
 * Merges kiv's hooks into a Claude Code settings file and keeps the user's other entries.
 * preview_hooks and install_hooks both follow links to the real file, read it, and hand its text
 * to merge_hook_settings, which works on text alone and lists the events it added or changed. The
 * preview returns the merged text. The install writes only when that list is not empty: first the
 * old text to a backup, then the merged text to the settings file.
 */
#include "claude/hook_settings.hpp"

#include "claude/hook_wait.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json_depth.hpp"
#include "common/system.hpp"

namespace kiv::claude {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;  // keeps the user's key order

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The words of a command line split at blanks; a first word in quotes
// (a program path with blanks) is one word, without its quotes.
std::vector<std::string_view> words(std::string_view text) {
  // The views point into `text` and last only as long as it does. `"/opt/my tools/kiv" hook stop`
  // gives three words, the first without its quotes; an unclosed quote gives none, so the command
  // is not taken for kiv's.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
    const auto close = text.find(text[i], i + 1);
    if (close == std::string_view::npos) return {};
    out.push_back(text.substr(i + 1, close - i - 1));
    i = close + 1;
    if (i < text.size() && !is_blank(text[i])) return {};  // "a"b: not one quoted word
  }
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// True for the empty text too: an empty or blank settings file merges like an empty object and is
// not a parse error.
bool all_blank(std::string_view text) {
  for (char c : text) {
    if (!is_blank(c)) return false;
  }
  return true;
}

// nlohmann's messages begin with "[json.exception.parse_error.101] ".
std::string reader_message(const std::exception& e) {
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// kiv's hook for `event` in one event's list of groups; nullptr when there
// is none.
Json* find_kiv_hook(Json& groups, HookEvent event) {
  // Entries of another shape are passed over, not reported, since they may be the user's. The
  // result points into `groups` so that the caller can change the hook in place; it holds only
  // until the array around it changes.
  for (auto& group : groups) {
    if (!group.is_object()) continue;
    const auto hooks = group.find("hooks");
    if (hooks == group.end() || !hooks->is_array()) continue;
    for (auto& hook : *hooks) {
      if (!hook.is_object()) continue;
      const auto command = hook.find("command");
      if (command != hook.end() && command->is_string() &&
          is_kiv_hook_command(command->get_ref<const std::string&>(), event)) {
        return &hook;
      }
    }
  }
  return nullptr;
}

// Used both to write the timeout and to compare it in make_worker: were the two to differ, each
// install would rewrite the hook.
int worker_timeout(int worker_seconds) { return worker_seconds + kWorkerTimeoutMarginSeconds; }

// Makes kiv's Stop hook `hook` the worker's; true when that changed it.
bool make_worker(Json& hook, std::string_view program, int worker_seconds) {
  const std::string command = hook_command(program, HookEvent::Stop, worker_seconds);
  const auto old_command = hook.find("command");
  const auto old_timeout = hook.find("timeout");
  // Command and timeout must both match. A hook with `--wait 60` where 90 is asked for, or with
  // another program path, gets both fields anew; its other keys stay.
  if (old_command != hook.end() && *old_command == command && old_timeout != hook.end() &&
      *old_timeout == worker_timeout(worker_seconds)) {
    return false;
  }
  hook["command"] = command;
  hook["timeout"] = worker_timeout(worker_seconds);
  return true;
}

Json kiv_group(std::string_view program, HookEvent event, int worker_seconds) {
  Json group = Json::object();
  // Tool events need a matcher; "*" is every tool. The others take none.
  if (event == HookEvent::PostToolUse) group["matcher"] = "*";
  Json hook = Json::object();
  hook["type"] = "command";
  hook["command"] = hook_command(program, event, worker_seconds);
  // With worker_seconds at 0, Stop takes the last branch and its ordinary timeout, in step with
  // hook_command, which then leaves out `--wait`.
  if (event == HookEvent::Stop && worker_seconds > 0) {
    // The worker's Stop hook waits up to worker_seconds for a message.
    hook["timeout"] = worker_timeout(worker_seconds);
  } else if (event == HookEvent::Wait) {
    // The waiter runs in the background and wakes the idle session when it
    // exits with status 2.
    hook["async"] = true;
    hook["asyncRewake"] = true;
    hook["timeout"] = kWaitTimeoutSeconds;
  } else {
    hook["timeout"] = kHookTimeoutSeconds;
  }
  group["hooks"] = Json::array({hook});
  return group;
}

// The file to read and write for `path`: the file its links lead to,
// followed one link at a time, so that a settings file kept elsewhere and
// linked here stays linked, also while the file the link names does not
// exist yet. A loop of links is left for the read to report.
fs::path resolved(const fs::path& path) {
  constexpr int kMaxLinks = 40;
  fs::path current = path;
  for (int links = 0;; ++links) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target does not exist is still
    // followed.
    if (!fs::is_symlink(fs::symlink_status(current, ec))) break;
    // Forty links are followed; a forty-first gives the path back unresolved.
    if (links == kMaxLinks) return path;
    const auto target = fs::read_symlink(current, ec);
    if (ec) return path;
    // A relative target counts from the link's directory, not the working directory: `a/s.json`
    // linked to `../b/s.json` becomes `a/../b/s.json`.
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  if (current == path) return path;
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist, which canonical would refuse.
  const auto target = fs::weakly_canonical(current, ec);
  return ec ? current : target;
}

Result<std::optional<std::string>, std::string> read_settings(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // A missing file can come with an error code of its own; it is let through to the exists test
  // below.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return unexpected(fmt::format("cannot read {}: {}", path_text(path), os_error_text(ec)));
  }
  // Absent and empty stay apart: install_hooks makes no backup for nullopt, but does for an empty
  // file.
  if (!fs::exists(status)) return std::optional<std::string>();
  auto text = read_file(path);
  if (!text) return unexpected(fmt::format("cannot read {}", path_text(path)));
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

// `program` goes in as given, so a path with blanks must come already quoted. Unquoted, `/my
// tools/kiv hook stop` has `tools/kiv` as its second word, is not recognised later, and the next
// install adds a second hook.
std::string hook_command(std::string_view program, HookEvent event, int worker_seconds) {
  if (event == HookEvent::Stop && worker_seconds > 0) {
    return fmt::format("{} hook {} --wait {}", program, cli_name(event), worker_seconds);
  }
  return fmt::format("{} hook {}", program, cli_name(event));
}

bool is_kiv_hook_command(std::string_view command, HookEvent event) {
  const auto w = words(command);
  // Words past the third are ignored, so `kiv hook stop --wait 90` still counts as the Stop hook.
  if (w.size() < 3 || w[1] != "hook" || w[2] != cli_name(event)) return false;
  auto program = w[0];
  // Either slash ends the directory part: `C:\bin\kiv.exe` and `/usr/bin/kiv` both match, wherever
  // kiv is installed.
  const auto slash = program.find_last_of("/\\");
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  return program == "kiv" || program == "kiv.exe";
}

Result<MergedSettings, std::string> merge_hook_settings(std::optional<std::string_view> existing,
                                                        std::string_view program, int worker_seconds) {
  Json settings = Json::object();
  if (existing && !all_blank(*existing)) {
    // Measured before it is parsed: the parser itself recurses once per level.
    if (!json_depth_within(*existing)) {
      return unexpected(fmt::format("the settings nest deeper than {} levels; kiv reads no settings that deep",
                                    kMaxJsonDepth));
    }
    try {
      settings = Json::parse(existing->begin(), existing->end());
    } catch (const Json::exception& e) {
      return unexpected("the settings are not valid JSON: " + reader_message(e));
    }
    if (!settings.is_object()) return unexpected(std::string("the settings are not a JSON object"));
  }

  auto hooks = settings.find("hooks");
  if (hooks == settings.end()) {
    settings["hooks"] = Json::object();
    // ordered_json keeps its members in a vector, which an insertion can move, so the iterator is
    // looked up again.
    hooks = settings.find("hooks");
  } else if (!hooks->is_object()) {
    return unexpected(std::string("the settings' \"hooks\" is not a JSON object"));
  }

  MergedSettings merged;
  for (auto event : kHookEvents) {
    // Stop and Wait share the list "Stop". Each looks for its own command there, so one being
    // present does not hide that the other is missing.
    const std::string name(claude_name(event));
    auto groups = hooks->find(name);
    if (groups != hooks->end() && !groups->is_array()) {
      return unexpected(fmt::format("the settings' \"hooks\".\"{}\" is not a JSON array", name));
    }
    if (groups != hooks->end()) {
      if (Json* hook = find_kiv_hook(*groups, event)) {
        // A hook already there otherwise stays as it is, even with another program path or
        // timeout. With worker_seconds at 0, an existing `--wait 90` is kept too.
        if (event == HookEvent::Stop && worker_seconds > 0 && make_worker(*hook, program, worker_seconds)) {
          merged.added.push_back(event);
        }
        continue;
      }
    }
    (*hooks)[name].push_back(kiv_group(program, event, worker_seconds));
    merged.added.push_back(event);
  }

  // With nothing to add, the text goes back byte for byte, so the user's own layout is not
  // reformatted.
  if (merged.added.empty() && existing) {
    merged.text = std::string(*existing);
  } else {
    // The replace handler turns ill-formed UTF-8, which `program` might hold, into U+FFFD; the
    // default handler would throw.
    merged.text = settings.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  }
  return merged;
}

Result<std::string, std::string> preview_hooks(const fs::path& path, std::string_view program, int worker_seconds) {
  const auto file = resolved(path);
  auto old = read_settings(file);
  if (!old) return unexpected(std::move(old.error()));
  auto merged = merge_hook_settings(*old ? std::optional<std::string_view>(**old) : std::nullopt, program,
                                    worker_seconds);
  if (!merged) return unexpected(fmt::format("{}: {}", path_text(file), merged.error()));
  return std::move(merged->text);
}

Result<InstallReport, std::string> install_hooks(const fs::path& path, std::string_view program,
                                                 int worker_seconds) {
  InstallReport report;
  // The resolved path is used from here on, so the backup lies beside the real file and the write
  // does not replace the link.
  report.settings = resolved(path);
  auto old = read_settings(report.settings);
  if (!old) return unexpected(std::move(old.error()));
  auto merged = merge_hook_settings(*old ? std::optional<std::string_view>(**old) : std::nullopt, program,
                                    worker_seconds);
  if (!merged) return unexpected(fmt::format("{}: {}; the file was left as it was", path_text(report.settings),
                                             merged.error()));
  // Leaves before the backup is touched: a repeated install does not overwrite the user's earlier
  // text with settings that already hold the hooks.
  if (merged->added.empty()) return report;

  std::error_code ec;
  const auto dir = report.settings.parent_path();
  // A bare file name has an empty parent path, and there is no directory to make.
  if (!dir.empty() && !fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return unexpected(fmt::format("cannot create {}: {}", path_text(dir), os_error_text(ec)));
  }
  if (*old) {
    auto backup = report.settings;
    backup += std::string(kBackupSuffix);
    // Saves the very text the merge started from, not a second read of the file, and must succeed
    // before the settings are replaced.
    auto copied = write_file_atomically(backup, **old);
    if (!copied) {
      return unexpected(fmt::format("cannot write {}: {}; the settings file was left as it was", path_text(backup),
                                    os_error_text(copied.error())));
    }
    report.backup = backup;
  }
  // A failure here leaves the backup, and any directory just made, behind.
  auto written = write_file_atomically(report.settings, merged->text);
  if (!written) {
    return unexpected(fmt::format("cannot write {}: {}; the settings file was left as it was",
                                  path_text(report.settings), os_error_text(written.error())));
  }
  report.added = std::move(merged->added);
  return report;
}

}  // namespace kiv::claude
