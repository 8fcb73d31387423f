#include "agent/listener.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/listener_notes.hpp"
#include "agent/listener_registry.hpp"
#include "agent/listener_store.hpp"
#include "agent/parent_process.hpp"
#include "agent/peer_owner.hpp"
#include "common/frame_reader.hpp"
#include "common/kivery.hpp"
#include "common/listen_socket.hpp"
#include "common/process.hpp"
#include "common/protocol.hpp"
#include "common/spool.hpp"

namespace kiv::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 128;
// How long one wait for a connection lasts between looks at the stop
// conditions.
constexpr auto kAcceptSlice = 100ms;
// How often --until-pid is probed (on Windows a probe starts a process).
constexpr auto kUntilPidInterval = 500ms;
// After the registry entry is gone, connections keep being taken this long:
// a sender that read the entry just before may still be connecting, and a
// connection that waits in the queue when the socket closes would be lost.
constexpr auto kClosingGrace = 250ms;
constexpr std::size_t kReadChunk = 64 * 1024;
// The receipt is one byte into an empty send buffer: it never waits unless
// the peer is gone.
constexpr auto kReceiptWriteTimeout = 2000ms;

// What the connection threads share with the accepting loop.
struct Shared {
  std::string id;
  fs::path kivery;
  std::uint32_t max_bytes = 0;
  std::chrono::milliseconds stall_timeout{};
  const ListenerHooks* hooks = nullptr;
  // Set once the listener stops taking new connections: a connection still
  // being served gets until `finish_by` (one stall time-out from then) to
  // complete its frame, however it trickles its bytes, so that a peer can
  // never hold the listener's end.
  std::atomic<bool> stopping{false};
  Clock::time_point finish_by{};

  void begin_stopping() {
    finish_by = Clock::now() + stall_timeout;
    stopping.store(true, std::memory_order_release);
  }
  // Set before the first connection is served.
  std::unique_ptr<NoteQueue> notes;

  void note(std::string line) {
    if (notes) notes->post(std::move(line));
  }
};

// Reads the connection's frame; nullopt when the peer is refused or dropped
// (said through the note) or brought none.
std::optional<Frame> serve(Accepted& connection, const std::string& peer, Shared& shared) {
  const PeerOwner owner = peer_owner(connection.peer, connection.local);
  if (!owner_accepted(owner)) {
    shared.note(fmt::format("refused a connection from {}: its socket belongs to {}", peer, owner_text(owner)));
    return std::nullopt;
  }

  FrameReader reader(shared.max_bytes);
  std::vector<char> buffer(kReadChunk);
  while (reader.status() == FrameReader::Status::NeedMore) {
    const std::size_t want = std::min(buffer.size(), reader.wanted());
    auto wait = shared.stall_timeout;
    if (shared.stopping.load(std::memory_order_acquire)) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(shared.finish_by - Clock::now());
      if (left <= std::chrono::milliseconds::zero()) {
        shared.note(fmt::format("dropped {}: its frame was not complete when the listener stopped", peer));
        return std::nullopt;
      }
      wait = std::min(wait, left);
    }
    auto got = receive_within(connection.socket, buffer.data(), want, wait);
    if (!got) {
      shared.note(fmt::format("dropped {}: {}", peer, got.error().text()));
      return std::nullopt;
    }
    if (!*got) {
      if (wait < shared.stall_timeout) continue;  // the stop's deadline, said above
      shared.note(fmt::format("dropped {}: nothing received for {} s", peer, shared.stall_timeout.count() / 1000.0));
      return std::nullopt;
    }
    if (**got == 0) {
      // A connection closed without a byte is a probe (the doctor's check
      // connects and closes), not a broken frame.
      if (reader.received() >= 4) {
        shared.note(fmt::format("dropped {}: it closed after {} bytes of a frame of {} bytes", peer,
                                reader.received(), std::uint64_t{reader.announced()} + 4));
      } else if (reader.received() > 0) {
        shared.note(fmt::format("dropped {}: it closed after {} bytes of the 4-byte length", peer,
                                reader.received()));
      }
      return std::nullopt;
    }
    reader.feed(std::string_view(buffer.data(), **got));
  }

  switch (reader.status()) {
    case FrameReader::Status::TooLarge:
      shared.note(fmt::format("refused {}: a frame of {} bytes is over this listener's limit of {}; nothing "
                              "stored here (kiv send then stores the message in the spool itself)",
                              peer, reader.announced(), shared.max_bytes));
      return std::nullopt;
    case FrameReader::Status::Empty:
      shared.note(fmt::format("dropped {}: it announced an empty frame", peer));
      return std::nullopt;
    case FrameReader::Status::Complete:
      return reader.frame();
    case FrameReader::Status::NeedMore:
      break;
  }
  return std::nullopt;
}

// One connection's thread and whether it has finished.
struct Worker {
  std::thread thread;
  std::atomic<bool> done{false};
};

class Workers {
 public:
  Workers(Shared& shared, FrameStore& store) : shared_(shared), store_(store) {}
  ~Workers() { join_all(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  std::size_t running() {
    reap();
    return workers_.size();
  }

  void start(Accepted connection) {
    const std::uint64_t number = store_.begin();
    auto& worker = workers_.emplace_back();
    try {
      worker.thread = std::thread([this, &worker, number, connection = std::move(connection)]() mutable {
        run_one(std::move(connection), number);
        worker.done.store(true);
      });
    } catch (const std::system_error&) {
      // No thread to be had: serve this one here rather than drop it.
      workers_.pop_back();
      run_one(std::move(connection), number);
    }
  }

  void join_all() {
    for (auto& worker : workers_) {
      if (worker.thread.joinable()) worker.thread.join();
    }
    workers_.clear();
  }

 private:
  // Serves the connection and tells the store how it ended, whatever happens;
  // then tells the peer: the receipt once its message is stored, a reset
  // when it was refused, brought no frame that could be stored, or the
  // store failed (the sender then keeps the message in the spool itself).
  void run_one(Accepted connection, std::uint64_t number) {
    std::optional<Frame> frame;
    std::string peer;
    try {
      peer = connection.peer.text();
      frame = serve(connection, peer, shared_);
    } catch (const std::exception& e) {
      shared_.note(fmt::format("a connection failed: {}", e.what()));
    } catch (...) {
      shared_.note("a connection failed");
    }
    // The sender's wait for its receipt began when its last bytes arrived,
    // which may be long before this connection was taken from the queue.
    const auto waited = frame ? since_last_received(connection.socket) : std::chrono::milliseconds::zero();
    if (!store_.end(number, std::move(frame), std::move(peer), waited)) {
      connection.socket.reset();
      return;
    }
    // A peer that closed without waiting for the receipt is gone; writing to
    // it fails harmlessly.
    (void)connection.socket.write_all(std::string_view(&kReceipt, 1), Clock::now() + kReceiptWriteTimeout);
    connection.socket.close();
  }

  void reap() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done.load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  Shared& shared_;
  FrameStore& store_;
  std::list<Worker> workers_;
};

}  // namespace

Result<void, std::string> run_listener(const ListenerOptions& options, const ListenerHooks& hooks) {
  const auto id = PlainId::check(options.id);
  if (!id) return unexpected(fmt::format("\"{}\" is not a plain agent id (it names no perch)", options.id));
  const auto address = parse_address(options.address);
  if (!address) {
    return unexpected(fmt::format("\"{}\" is not a numeric address (a.b.c.d:port or [ipv6]:port)", options.address));
  }
  if (options.max_bytes == 0) return unexpected(std::string("the frame size limit must be at least 1 byte"));
  if (options.until_pid && !is_process_alive(*options.until_pid)) {
    return unexpected(fmt::format("process {} is not running", *options.until_pid));
  }
  if (auto ready = peer_owner_check_ready(); !ready) return unexpected(ready.error());

  auto listening = tcp_listen(*address, kBacklog);
  if (!listening) return unexpected(listening.error().text());
  Socket listener = std::move(listening).value();
  auto bound = local_address_of(listener);
  if (!bound) return unexpected(bound.error().text());
  const std::string bound_text = bound->text();

  Shared shared;
  shared.id = options.id;
  shared.kivery = kivery_dir();
  shared.max_bytes = options.max_bytes;
  shared.stall_timeout = options.stall_timeout;
  shared.hooks = &hooks;
  shared.notes = std::make_unique<NoteQueue>(hooks.note);

  const Pid pid = own_process_id();
  if (auto entered = register_listener(options.id, bound_text, pid, shared.kivery); !entered) {
    return unexpected(fmt::format("cannot enter \"{}\" in the registry: {}", options.id, entered.error().text()));
  }
  if (hooks.ready) hooks.ready(bound_text);

  FrameStore store(*id, shared.kivery, [&shared](const std::string& line) { shared.note(line); });
  Workers workers(shared, store);
  std::string failure;
  auto next_pid_probe = Clock::now() + kUntilPidInterval;
  for (;;) {
    if (hooks.stop_requested && hooks.stop_requested()) break;
    if (options.until_pid && Clock::now() >= next_pid_probe) {
      if (!is_process_alive(*options.until_pid)) break;
      next_pid_probe = Clock::now() + kUntilPidInterval;
    }
    if (workers.running() >= kMaxConnections) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    auto accepted = accept_within(listener, kAcceptSlice);
    if (!accepted) {
      failure = accepted.error().text();
      break;
    }
    if (*accepted) workers.start(std::move(**accepted));
  }

  shared.begin_stopping();
  if (auto removed = unregister_listener(options.id, pid, shared.kivery); !removed) {
    shared.note(fmt::format("could not remove \"{}\" from the registry: {}", options.id, removed.error().text()));
  }
  if (failure.empty()) {
    const auto closing = Clock::now() + kClosingGrace;
    while (Clock::now() < closing) {
      auto accepted = accept_within(listener, 20ms);
      if (!accepted) break;
      if (*accepted) workers.start(std::move(**accepted));
    }
  }
  listener.close();
  workers.join_all();
  store.finish();
  shared.notes->close();
  if (!failure.empty()) return unexpected(fmt::format("the listening socket failed: {}", failure));
  return {};
}

}  // namespace kiv::agent
