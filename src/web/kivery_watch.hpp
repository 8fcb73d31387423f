// Platform seam: one watch over every perch of the kivery directory, for a
// viewer that shows all of them (kiv web) and must stay cheap with a
// thousand perches.
//
// What a perch's writers touch is reported as a change of that perch: its
// `.has-messages` marker and its spool's write-ahead log (a message stored,
// or marked delivered), `ready` (opened or closed), `info.json` (the
// descriptor: state, process, session). A perch directory added, removed or
// renamed is reported by its name. A change of the listener registry
// (kivery/.registry and its log) is reported as `all`.
//
// Linux: one inotify instance with a watch on the kivery directory and one
// on each perch directory (watches are added as perches appear). Windows: one
// change notification on the kivery tree (the names changed are not told, so
// every change is `all`; processes are not followed). Elsewhere, or when no notification can be had, a
// wait ends within two seconds and reports `all`: the caller reads again.
//
// Reads done by the viewer itself are not changes: a reader's connection
// writes no log frames, and the names above are the only ones looked at.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kiv::web {

struct KiveryChanges {
  std::vector<std::string> perches;  // names of perches that changed (may repeat)
  bool all = false;                  // read every perch again
  bool registry = false;             // the listener registry changed
  bool woken = false;                // wake() was called
};

class KiveryWatch {
 public:
  explicit KiveryWatch(std::filesystem::path kivery);
  ~KiveryWatch();
  KiveryWatch(const KiveryWatch&) = delete;
  KiveryWatch& operator=(const KiveryWatch&) = delete;

  // Blocks until something changed, wake() was called, or `limit` passed
  // (then nothing is reported). Changes that came since the last wait are
  // reported at once.
  KiveryChanges wait(std::chrono::milliseconds limit);

  // Also reports perch `id` as changed once process `pid` ends (Linux: a
  // pidfd in the same wait; one process per perch, a later call replaces
  // the earlier one). False when the watch cannot tell (another platform,
  // an old kernel, no descriptor left): the caller looks at that process
  // itself. Not thread-safe: from the thread that waits.
  bool follow_process(const std::string& id, std::uint32_t pid);
  void unfollow_process(const std::string& id);

  // Ends the current or next wait; callable from any thread.
  void wake();

  // True when the platform reports changes (false: each wait ends within
  // two seconds with `all`).
  bool notifies() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kiv::web
