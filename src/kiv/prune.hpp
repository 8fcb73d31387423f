// Removing the perches of agents that have gone: kiv prune and kiv forget.
//
// A perch is removed as stop removes one: remove_tree, so a perch that is a
// symbolic link goes as the link and nothing it leads to is touched, and a
// link inside the perch is removed as a link. With it go its registry entry
// and its session-cache lines. Its processes are never signalled: a perch
// whose agent still runs is left alone unless forced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// What a prune or forget sees of one perch.
struct PerchFate {
  std::string id;
  bool running = false;  // online, its recorded process runs, or its listener runs
  // Messages waiting to be read; nullopt when they cannot be counted.
  std::optional<std::int64_t> pending;
  bool removable(bool force) const { return !running && (force || pending == 0); }
};

// Every perch, in list order, with its fate.
std::vector<PerchFate> perch_fates();

// The fate of perch `id`; nullopt when `id` names no perch.
std::optional<PerchFate> perch_fate(std::string_view id);

// Removes perch `id` (see above), its registry entry and its session-cache
// lines.
//
// The decision is taken again at the last moment, out of every sender's
// reach: the perch is first moved aside (a send that comes later finds no
// perch and says so; one that was storing meanwhile fails and says so, see
// enqueue_all), then looked at once more there. `guarded`: removed only
// when that last look still allows it (PerchFate::removable(force)), else
// moved back and Kept; unguarded it goes whatever it holds (forget --force).
enum class Removal { Removed, Kept, Failed };
struct PerchRemoval {
  Removal result = Removal::Failed;
  PerchFate fate;      // the last look (for Removed and Kept)
  std::string detail;  // for Failed: what went wrong
};
PerchRemoval remove_perch(std::string_view id, bool guarded, bool force);

}  // namespace kiv
