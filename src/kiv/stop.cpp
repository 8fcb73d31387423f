// The stop command: ends the recorded processes of one agent or of all, and
// clears or removes their perches.
//
// Safety rules kept throughout:
//   - a perch is removed only when it is a directory (or a link to one): a
//     file of the kivery directory (.registry, .session-cache) is never taken
//     for a perch, also not when it is named as an id;
//   - a perch that is a symbolic link is removed as the link; nothing it
//     leads to is deleted (remove_tree);
//   - the clean-up removes only the named marker files and inbox/*.msg, each
//     as a file or link, never a directory, never what a link leads to; an
//     inbox that is itself a link is left alone;
//   - the recorded parent process is never ended.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/process.hpp"
#include "common/system.hpp"
#include "kiv/stop.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;


// The directory entries (links to directories included) of `dir`, in the
// order the listing gives them; files are passed over. An unlistable
// directory gives none; an entry that cannot be read is skipped.
std::vector<fs::path> list_perches(const fs::path& dir) {
  std::vector<fs::path> perches;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  const fs::directory_iterator end;
  while (!ec && it != end) {
    if (is_directory_entry(*it)) perches.push_back(it->path());
    it.increment(ec);
  }
  return perches;
}

// True when `path` is a directory or a link that leads to one.
bool is_directory_path(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && !ec;
}

// A perch without a usable descriptor, or one that was working, goes as a
// whole; any other keeps its descriptor and spool and loses its markers.
void remove_or_clear(const fs::path& perch) {
  const auto state = perch_state(perch);
  if (!state || *state == PerchState::Working) {
    if (is_directory_path(perch)) (void)remove_tree(perch);
  } else {
    clear_perch_markers(perch);
  }
}

// The extension of a file name is the part after its last dot; a name whose
// only dot is its first character has none.
bool has_msg_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "msg";
}

// Writes the empty `poison` marker. A link standing in its place is replaced
// by the file (write_marker), so nothing the link leads to is touched. The
// perch itself is never created.
void write_poison(const fs::path& perch) { (void)write_marker(join(perch, kPoisonFile)); }

}  // namespace

std::optional<PerchState> perch_state(const fs::path& perch) {
  const auto info = read_descriptor(perch);
  if (!info) return std::nullopt;
  return info->state;
}

void clear_perch_markers(const fs::path& perch) {
  for (const auto name : {kReadyFile, kPoisonFile, kIdleReadyFile, kHasMessagesFile}) {
    (void)remove_file(join(perch, name));
  }
  // An inbox that is a link leads to messages that are not this perch's own:
  // nothing is removed through it, also when the link replaces the inbox
  // while the stop runs.
  (void)remove_files_in(join(perch, kInboxDir), has_msg_extension);
}

StopOutcome stop_one(std::string_view id, std::vector<AgentStop>* report) {
  if (const auto perch = perch_dir(id)) {
    if (const auto pid = recorded_pid(*perch)) {
      auto trees = stop_recorded_trees({RecordedProcess{*pid, descriptor_written_at(*perch)}});
      const bool refused = trees.front().refused;
      if (report) report->push_back(AgentStop{std::string(id), std::move(trees.front())});
      // Another user's process runs on: its perch stays as it is.
      if (refused) return StopOutcome{{}, StopMode::Single};
    }
    write_poison(*perch);
    forget_session(id);
    remove_or_clear(*perch);
  } else {
    // Not a plain id: it names no perch, but its session lines still go.
    forget_session(id);
  }
  return StopOutcome{{std::string(id)}, StopMode::Single};
}

std::vector<RunningAgent> running_agents() {
  std::vector<RunningAgent> running;
  for (const auto& perch : list_perches(kivery_dir())) {
    const auto pid = recorded_pid(perch);
    if (!pid || !is_recorded_process_alive(*pid, descriptor_written_at(perch))) continue;
    running.push_back({path_text(perch.filename()), *pid, process_name(*pid).value_or("")});
  }
  return running;
}

StopOutcome stop_all(std::vector<AgentStop>* report, const StopAllScope* scope) {
  const fs::path kivery = kivery_dir();
  const auto in_scope = [scope](const std::string& id) {
    return !scope || std::find(scope->perches.begin(), scope->perches.end(), id) != scope->perches.end();
  };
  const auto listed = [scope](const std::string& id, Pid pid) {
    return !scope || std::any_of(scope->running.begin(), scope->running.end(),
                                 [&](const RunningAgent& agent) { return agent.id == id && agent.pid == pid; });
  };

  // Only processes that are still the ones recorded (process.hpp): a
  // process that took a dead agent's id is left alone.
  std::vector<RecordedProcess> recorded;
  std::vector<std::string> ids;
  // Perches left as they are: outside the scope, or an agent running that
  // was not listed, or (below) another user's process.
  std::vector<std::string> kept;
  for (const auto& perch : list_perches(kivery)) {
    std::string id = path_text(perch.filename());
    if (!in_scope(id)) {
      kept.push_back(std::move(id));
      continue;
    }
    if (const auto pid = recorded_pid(perch)) {
      const auto written_at = descriptor_written_at(perch);
      if (!listed(id, *pid)) {
        if (is_recorded_process_alive(*pid, written_at)) kept.push_back(std::move(id));
        continue;
      }
      recorded.push_back({*pid, written_at});
      ids.push_back(std::move(id));
    }
  }
  auto trees = stop_recorded_trees(recorded);
  const bool signalled = std::any_of(trees.begin(), trees.end(), [](const StoppedTree& t) { return t.signalled; });
  // The pause comes whatever was signalled, as it always has.
  if (!signalled) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The perches of other users' processes, which run on: left as they are.
  for (std::size_t i = 0; i < trees.size(); ++i) {
    if (trees[i].refused) kept.push_back(ids[i]);
  }
  if (report) {
    for (std::size_t i = 0; i < trees.size(); ++i) report->push_back(AgentStop{ids[i], std::move(trees[i])});
  }

  StopOutcome outcome{{}, StopMode::All};
  std::vector<fs::path> cleared;
  for (const auto& perch : list_perches(kivery)) {
    std::string id = path_text(perch.filename());
    if (!in_scope(id) || std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
    outcome.stopped.push_back(std::move(id));
    cleared.push_back(perch);
  }
  if (kept.empty()) {
    // Under the lock single stops take for their edit: one that read the
    // cache before this removal would otherwise put it back afterwards.
    const DirectoryLock lock(kivery);
    (void)remove_file(join(kivery, kSessionCacheFile));
  } else {
    for (const auto& id : outcome.stopped) forget_session(id);
  }
  for (const auto& perch : cleared) remove_or_clear(perch);
  return outcome;
}

Result<StopOutcome, std::string> stop_result(const std::optional<std::string>& id, bool all,
                                             std::vector<AgentStop>* report, const StopAllScope* scope) {
  if (all) return stop_all(report, scope);
  if (id) return stop_one(*id, report);
  return unexpected(std::string(kStopUsageError));
}

}  // namespace kiv
