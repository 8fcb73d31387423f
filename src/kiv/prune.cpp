#include "kiv/prune.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "common/files.hpp"
#include "common/process.hpp"
#include "common/types.hpp"
#include "common/kivery.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/system.hpp"
#include "kiv/list.hpp"
#include "kiv/stop.hpp"

namespace kiv {

namespace fs = std::filesystem;

std::optional<PerchFate> perch_fate(std::string_view id) {
  const auto info = perch_info(id);
  if (!info) return std::nullopt;
  const auto reach = perch_reach(id);
  PerchFate fate;
  fate.id = std::string(id);
  fate.running = info->online || reach.process == ProcessRun::Running || reach.listener;
  if (path_exists(join(join(kivery_dir(), id), kSpoolFile))) {
    const auto pending = pending_count(id, kivery_dir());
    if (pending) fate.pending = *pending;
  } else {
    fate.pending = 0;  // no spool: nothing was ever stored (and none is made here)
  }
  return fate;
}

std::vector<PerchFate> perch_fates() {
  std::vector<PerchFate> fates;
  for (const auto& id : perch_ids()) {
    // A name that is not text cannot be named again: it is left alone.
    if (!is_plain_id(id)) continue;
    if (auto fate = perch_fate(id)) fates.push_back(std::move(*fate));
  }
  return fates;
}

namespace {

// The last look at a perch moved aside to `dir`.
PerchFate fate_at(std::string_view id, const fs::path& dir, const fs::path& kivery) {
  PerchFate fate;
  fate.id = std::string(id);
  const auto pid = recorded_pid(dir);
  const bool process = pid && is_recorded_process_alive(*pid, descriptor_written_at(dir));
  // `ready` without a recorded process counts as online, as everywhere.
  const bool online = path_exists(join(dir, kReadyFile)) && !pid;
  bool listener = false;
  if (path_exists(join(kivery, kRegistryFile))) {
    const auto entry = registered_agent(id, kivery);
    listener = entry && entry->pid && is_recorded_process_alive(*entry->pid, entry->started);
  }
  fate.running = process || online || listener;
  if (const auto pending = pending_count_in(dir)) fate.pending = *pending;
  return fate;
}

}  // namespace

PerchRemoval remove_perch(std::string_view id, bool guarded, bool force) {
  PerchRemoval removal;
  if (!is_plain_id(id)) {
    removal.detail = "not a plain id";
    return removal;
  }
  const fs::path kivery = kivery_dir();
  const fs::path perch = join(kivery, id);
  // A directory of its own for this removal (one killed halfway leaves its
  // directory there, never under a name a later removal takes).
  const auto stamp = std::chrono::system_clock::now().time_since_epoch().count();
  const fs::path aside_dir = vantle_path() / "removing" / std::to_string(stamp);
  if (const auto ec = create_private_directories(aside_dir)) {
    removal.detail = "cannot create " + path_text(aside_dir) + ": " + os_error_text(ec);
    return removal;
  }
  const fs::path aside = join(aside_dir, id);
  std::error_code ec;
  fs::rename(perch, aside, ec);
  if (ec) {
    removal.detail = "cannot move " + path_text(perch) + " aside: " + os_error_text(ec);
    (void)remove_tree(aside_dir);
    return removal;
  }
  removal.fate = fate_at(id, aside, kivery);
  if (guarded && !removal.fate.removable(force)) {
    fs::rename(aside, perch, ec);
    if (ec) {
      removal.detail = "it changed meanwhile, and it could not be moved back: it is kept at " + path_text(aside);
      return removal;
    }
    (void)remove_tree(aside_dir);
    removal.result = Removal::Kept;
    return removal;
  }
  if (path_exists(join(kivery, kRegistryFile))) (void)unregister(id, kivery);
  forget_session(id);
  (void)remove_tree(aside_dir);
  if (fs::exists(fs::symlink_status(aside, ec))) {
    removal.detail = "could not remove all of " + path_text(aside);
    return removal;
  }
  removal.result = Removal::Removed;
  return removal;
}

}  // namespace kiv
