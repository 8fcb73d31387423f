// The list command: every sub-directory of the kivery is a perch; each is
// filtered by its descriptor's state, tested for being online and counted.
#include "kiv/list.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/process.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/system.hpp"
#include "common/types.hpp"

namespace kiv {

namespace fs = std::filesystem;

namespace {

struct Entry {
  fs::path path;     // full path of the perch directory (or of the link to it)
  fs::path name;     // the entry's own name
  std::string key;   // the name's UTF-8 bytes, for ordering
};

// The bytes by which names are ordered. Where the system's names are bytes
// already, they are taken as they are (an ill-formed name keeps its own
// place); where they are UTF-16, their UTF-8 form is used.
// (A template, so that only the branch of this system is compiled.)
template <class Path>
std::string sort_key(const Path& name) {
  if constexpr (std::is_same_v<typename Path::value_type, char>) {
    return name.native();
  } else {
    return path_text(name);
  }
}

// The sub-directories of `kivery` (links to directories included), sorted by
// name; nullopt when the directory cannot be listed.
std::optional<std::vector<Entry>> perch_entries(const fs::path& kivery) {
  std::error_code ec;
  fs::directory_iterator it(kivery, ec);
  if (ec) return std::nullopt;
  std::vector<Entry> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (!is_directory_entry(*it)) continue;  // files, dangling links, unreadable entries
    fs::path name = it->path().filename();
    std::string key = sort_key(name);
    entries.push_back(Entry{it->path(), std::move(name), std::move(key)});
  }
  if (ec) return std::nullopt;  // the listing broke off
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  return entries;
}

bool state_passes(PerchState state, bool include_ondrel) {
  switch (state) {
    case PerchState::Listener:
    case PerchState::Live:
      return true;
    case PerchState::Ondrel:
      return include_ondrel;
    case PerchState::Tolm:
    case PerchState::Ruvel:
    case PerchState::Working:
      return false;
  }
  return false;
}

// The online test of one perch, with the process ids of the descriptor read
// for it (one reading serves the whole perch).
bool is_online(const fs::path& perch, const std::optional<InfoJson>& info) {
  const fs::path ready = join(perch, kReadyFile);
  if (!path_exists(ready)) return false;
  if (info && info->pid.is_number()) {
    const auto written = descriptor_written_at(perch);
    if (is_recorded_process_alive(std::get<std::uint32_t>(info->pid.value), written)) return true;
    return info->parent_pid && is_recorded_process_alive(*info->parent_pid, written);
  }
  // No process recorded: the marker alone counts, if it is still there.
  return path_exists(ready);
}

std::string state_text(const std::optional<InfoJson>& info) {
  if (!info) return "unknown";
  std::string text(display_name(info->state));
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

// Pending messages of the perch, 0 when they cannot be counted. The spool is
// found by the id, so an id that does not give back the entry's own name
// (an ill-formed name shown with U+FFFD) is not counted: opening its spool
// would create a directory of that other name.
std::uint64_t pending_of(const std::string& id, const fs::path& name, const fs::path& kivery) {
  if (text_path(id) != name) return 0;
  const auto count = pending_count(id, kivery);
  if (!count || *count < 0) return 0;
  return static_cast<std::uint64_t>(*count);
}

// What one perch adds to the list: nothing when it is filtered out.
struct Listed {
  PerchInfo perch;
  bool online = false;
};

std::optional<Listed> list_one(const Entry& entry, const fs::path& kivery, bool online_only, bool live_only,
                               bool include_ondrel) {
  const auto info = read_descriptor(entry.path);
  if (info && !state_passes(info->state, include_ondrel)) return std::nullopt;
  const bool is_live = info && info->state == PerchState::Live;
  if (live_only && !is_live) return std::nullopt;

  const bool online = is_online(entry.path, info);
  if (!online && (!info || online_only)) return std::nullopt;

  const std::string id = path_text(entry.name);
  return Listed{PerchInfo{id, pending_of(id, entry.name, kivery), state_text(info), online, is_live}, online};
}

// Perches are looked at on several threads once there are this many: each
// one is mostly system calls and a spool connection of its own, independent
// of the others, so a large kivery is listed in a fraction of the time on a
// machine with several cores. Below it, starting threads costs more than
// they save.
constexpr std::size_t kPerchesPerThread = 64;
constexpr unsigned kMaxListThreads = 4;

unsigned list_threads(std::size_t perches) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t wanted = perches / kPerchesPerThread;
  return static_cast<unsigned>(std::clamp<std::size_t>(wanted, 1, std::min(cores, kMaxListThreads)));
}

}  // namespace

ListOutcome list_result(bool online_only, bool live_only, bool include_ondrel) {
  const fs::path kivery = kivery_dir();
  ListOutcome outcome;
  const auto entries = perch_entries(kivery);
  if (!entries) return outcome;

  // Each perch's result goes to its own slot, so the order stays that of the
  // names however the threads share the work.
  std::vector<std::optional<Listed>> results(entries->size());
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> failures(list_threads(entries->size()));
  const auto work = [&](std::size_t worker) {
    try {
      for (std::size_t i = next++; i < entries->size(); i = next++) {
        results[i] = list_one((*entries)[i], kivery, online_only, live_only, include_ondrel);
      }
    } catch (...) {
      failures[worker] = std::current_exception();
      next = entries->size();  // the others stop too
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t worker = 1; worker < failures.size(); ++worker) {
      try {
        helpers.emplace_back(work, worker);
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the ones started and this one do it all
      }
    }
    work(0);
  }  // every helper has ended here
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }

  for (auto& result : results) {
    if (!result) continue;
    (result->online ? outcome.online : outcome.offline).push_back(std::move(result->perch));
  }
  return outcome;
}

std::vector<std::string> perch_ids() {
  std::vector<std::string> ids;
  if (const auto entries = perch_entries(kivery_dir())) {
    for (const auto& entry : *entries) ids.push_back(path_text(entry.name));
  }
  return ids;
}

PerchReach perch_reach(std::string_view id) {
  PerchReach reach;
  const auto perch = perch_dir(id);
  if (!perch) return reach;
  if (const auto pid = recorded_pid(*perch)) {
    reach.process = is_recorded_process_alive(*pid, descriptor_written_at(*perch)) ? ProcessRun::Running
                                                                                     : ProcessRun::Ended;
  }
  const fs::path kivery = kivery_dir();
  if (path_exists(join(kivery, kRegistryFile))) {
    const auto entry = registered_agent(id, kivery);
    reach.listener = entry && entry->pid && is_recorded_process_alive(*entry->pid, entry->started);
  }
  return reach;
}

std::optional<PerchInfo> perch_info(std::string_view id) {
  const auto perch = perch_dir(id);
  std::error_code ec;
  if (!perch || !fs::is_directory(*perch, ec)) return std::nullopt;
  const auto info = read_descriptor(*perch);
  const bool online = is_online(*perch, info);
  const std::string name(id);
  return PerchInfo{name, pending_of(name, text_path(name), kivery_dir()), state_text(info), online,
                   info && info->state == PerchState::Live};
}

bool perch_exists(std::string_view id) {
  const auto perch = perch_dir(id);
  std::error_code ec;
  return perch && fs::is_directory(*perch, ec);
}

}  // namespace kiv
