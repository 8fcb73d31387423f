// Every perch's view, kept up to date from the kivery watch: the page's
// first load reads it from memory, and each change is handed to the waiting
// event streams. A change is read within about 100 ms of the watch seeing it
// (writes that come together are read once). The end of a running agent's
// process is a change too: the watch follows each one (Linux: a pidfd), and
// only where it cannot are those processes looked at, every two seconds.
// While nothing changes, nothing is done.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "web/board.hpp"
#include "web/kivery_watch.hpp"

namespace kiv::web {

class LiveBoard {
 public:
  // Reads every perch (the caller's thread), then follows changes on a
  // thread of its own until destroyed. `remote_agents` (may be empty) gives
  // the agents of other hosts, asked on each agents().
  explicit LiveBoard(std::function<std::vector<AgentView>()> remote_agents);
  ~LiveBoard();
  LiveBoard(const LiveBoard&) = delete;
  LiveBoard& operator=(const LiveBoard&) = delete;

  // Bumped by each change; an update names the version it came with.
  std::uint64_t version() const;
  std::vector<AgentView> agents() const;
  // The newest `limit` messages across perches (or of those to or from
  // `agent` when given), newest first.
  std::vector<MessageView> messages(const std::optional<std::string>& agent, std::size_t limit) const;

  struct Update {
    std::string id;
    std::optional<PerchView> perch;  // nullopt: the perch is gone
  };
  // Waits until something changed after version `since` (at most `limit`,
  // or until stopping) and returns what did; `since` becomes the version
  // the updates bring the caller to.
  std::vector<Update> wait_updates(std::uint64_t& since, std::chrono::milliseconds limit);

  // Reads perch `id` again now (after the page's own send or stop, so that
  // its answer and the list agree).
  void refresh(const std::string& id);

  // Ends every wait_updates and the follow thread; idempotent.
  void stop();
  bool stopping() const;

 private:
  struct Entry {
    std::optional<PerchView> perch;
    std::uint64_t version = 0;
  };
  void follow();
  void read_all();
  void read_one(const std::string& id);
  // Reads again the perches whose listener the registry now tells otherwise.
  void read_listeners();
  void store(const std::string& id, std::optional<PerchView> perch);
  void follow_processes();
  void look_at_processes();

  std::function<std::vector<AgentView>()> remote_agents_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Entry> entries_;
  std::uint64_t version_ = 0;
  // The running agents' processes the watch should follow (perch id ->
  // pid), changed with the entries; `running_changed_` tells the follow
  // thread to hand them to the watch.
  std::map<std::string, std::uint32_t> running_;
  bool running_changed_ = false;
  // Applied by the follow thread (its own): followed by the watch, and those
  // it cannot follow (looked at by look_at_processes).
  std::map<std::string, std::uint32_t> followed_;
  std::map<std::string, std::uint32_t> unfollowed_;
  bool stopping_ = false;
  std::unique_ptr<KiveryWatch> watch_;
  std::thread thread_;
};

}  // namespace kiv::web
