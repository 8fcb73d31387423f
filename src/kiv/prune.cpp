#include "kiv/prune.hpp"

#include <filesystem>
#include <system_error>

#include "common/files.hpp"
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

bool remove_perch(std::string_view id) {
  const auto perch = perch_dir(id);
  if (!perch) return false;
  const fs::path kivery = kivery_dir();
  if (path_exists(join(kivery, kRegistryFile))) (void)unregister(id, kivery);
  forget_session(id);
  (void)remove_tree(*perch);
  std::error_code ec;
  return !fs::exists(fs::symlink_status(*perch, ec));
}

}  // namespace kiv
