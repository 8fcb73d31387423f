// How a listener stores the frames its connections bring: in the order the
// connections were accepted, and, when frames come faster than one commit
// takes, several in one transaction.
//
// A FrameStore owns one thread that does all the storing. Connection threads
// take a number when their connection is accepted (begin) and hand over
// their frame, or the news that there is none, when they are done (end);
// they never wait for the spool. A frame is stored once every connection
// accepted before its own has ended, or after it has itself waited
// kOrderWait for them (a stalled peer holds later frames back no longer than
// that); frames of ended connections never pass each other. Frames
// waiting together are stored in one transaction (up to kMaxBatch messages
// or kMaxBatchBytes of bodies), through enqueue_all: the same rows and
// marker as a send that finds the agent offline.
//
// A batch that cannot be stored is tried kStoreAttempts times in all, each
// attempt begun only while its oldest sender still waits for a receipt
// (protocol.hpp); then each of its messages is reported through `note` and
// refused. end() hands its frame over at once (it keeps its place in the
// order) and waits until the frame was stored or refused, so the connection
// can tell its sender; a spool that stays locked thus holds the connection
// threads, and through them further connections, back instead of letting
// received frames pile up in memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "common/frame_reader.hpp"
#include "common/plain_id.hpp"
#include "common/protocol.hpp"

namespace kiv::agent {

class FrameStore {
 public:
  static constexpr auto kOrderWait = std::chrono::milliseconds(500);
  static constexpr std::size_t kMaxBatch = 256;
  static constexpr std::size_t kMaxBatchBytes = 32u * 1024u * 1024u;
  static constexpr int kStoreAttempts = 3;
  // How long one attempt may take at most: the spool's busy time-out and a
  // commit's flush.
  static constexpr std::chrono::milliseconds kStoreAttemptBound{7000};

  // When attempts may begin: none once a frame has waited `deadline -
  // attempt_bound` (the defaults keep every commit within the sender's wait
  // for its receipt; tests shorten them).
  struct Timing {
    std::chrono::milliseconds deadline = kStoreDeadline;
    std::chrono::milliseconds attempt_bound = kStoreAttemptBound;
  };

  // Stores into the spool of `id` in `kivery`. `note` gets one line for
  // people per message that could not be stored; it is called from the
  // storing thread.
  FrameStore(PlainId id, std::filesystem::path kivery, std::function<void(const std::string&)> note,
             Timing timing);
  FrameStore(PlainId id, std::filesystem::path kivery, std::function<void(const std::string&)> note)
      : FrameStore(std::move(id), std::move(kivery), std::move(note), Timing{}) {}
  // Stores what was handed over, as finish().
  ~FrameStore();
  FrameStore(const FrameStore&) = delete;
  FrameStore& operator=(const FrameStore&) = delete;

  // The number of a connection just accepted: numbers only grow, and frames
  // are stored in their order.
  std::uint64_t begin();
  // Connection `number` is done, with a frame from `peer` (text for notes)
  // or without one; its sender has waited `waited` already (since its last
  // bytes arrived), which counts against the deadline. With a frame, waits
  // until it was stored (true) or refused (false); without one, returns
  // false at once.
  bool end(std::uint64_t number, std::optional<Frame> frame, std::string peer,
           std::chrono::milliseconds waited = std::chrono::milliseconds::zero());
  // Stores every frame handed over, however long the connections begun but
  // not ended keep it waiting (each frame waits at most kOrderWait), and
  // ends the storing thread. Call once every begun connection has ended.
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    Frame frame;
    std::string peer;
    Clock::time_point since;
  };

  void run();
  bool store(std::map<std::uint64_t, Waiting>& batch);

  PlainId id_;
  std::filesystem::path kivery_;
  std::function<void(const std::string&)> note_;
  Timing timing_;

  std::mutex mutex_;
  std::condition_variable changed_;     // the storing thread waits on it
  std::condition_variable decided_;     // end() waits on it for its outcome
  std::set<std::uint64_t> unfinished_;  // begun, not ended
  std::map<std::uint64_t, Waiting> waiting_;
  std::map<std::uint64_t, bool> outcomes_;  // stored or refused, until end() takes it
  std::uint64_t next_number_ = 0;
  bool finishing_ = false;
  std::thread thread_;
};

}  // namespace kiv::agent
