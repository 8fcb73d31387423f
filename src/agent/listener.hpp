// The listener: receives direct-delivery frames for one agent and stores
// each in that agent's spool.
//
// run_listener binds a TCP socket, enters (id, "<ip>:<port>", own pid) in the
// registry and serves connections until told to stop; then it takes its
// registry entry away (only while the entry still names its own pid) and
// returns. Every frame goes into the spool of `id` as the same row, with the
// same marker, as a send that finds the agent offline would store it, so one
// reading path serves both routes and a message that arrives while nobody
// reads is kept. Frames are stored in the order their connections were
// accepted, several in one transaction under load (listener_store.hpp); all
// are stored before run_listener returns.
//
// Each connection is served on a thread of its own (at most
// kMaxConnections at once; more wait in the system's queue). A peer is
// dropped, with nothing of its frame stored, when it announces a payload
// over `max_bytes` or of length 0, closes before the announced length has
// arrived, sends nothing for `stall_timeout`, or its socket cannot be shown
// to belong to a process of this user on this machine (peer_owner.hpp). Each
// peer hears how it went (protocol.hpp): the receipt once its message is
// committed to the spool, a reset when it was refused, dropped, or its
// message could not be stored.
// A bad peer never stops the listener, nor keeps it from ending: once told
// to stop, it gives the connections it is serving one `stall_timeout` in all
// to complete their frames, then drops the rest.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/process.hpp"
#include "common/protocol.hpp"
#include "common/result.hpp"

namespace kiv::agent {

inline constexpr std::uint32_t kDefaultMaxBytes = kListenerMaxPayload;
inline constexpr std::size_t kMaxConnections = 64;

struct ListenerOptions {
  std::string id;                       // must be a plain id
  std::string address = "127.0.0.1:0";  // numeric address; port 0 lets the system choose
  std::optional<Pid> until_pid;         // stop once this process has ended
  std::uint32_t max_bytes = kDefaultMaxBytes;
  std::chrono::milliseconds stall_timeout{10000};
};

// What the listener tells its caller while it runs. Every callback may be
// empty. `note` is called from a thread of its own, one call at a time, and
// may block without holding any connection up: lines that come faster than
// it takes them, or faster than a few a second, are counted and left out
// (listener_notes.hpp). Once the listener has returned, a `note` call that
// still blocks is left behind, so it must not refer to anything shorter-lived
// than the process.
struct ListenerHooks {
  // Once the registry entry is written: the address it names.
  std::function<void(const std::string& address)> ready;
  // A peer dropped or refused, a message that could not be stored: one line
  // for people, without a line feed.
  std::function<void(const std::string& line)> note;
  // Asked several times a second; true ends the listener.
  std::function<bool()> stop_requested;
};

// Runs until stop_requested() or until `until_pid` has ended, then returns
// nothing. An error (an id that is not plain, an address that does not
// parse or cannot be bound, a registry that cannot be written, an
// `until_pid` that does not run, a system where owners cannot be checked)
// comes back as text for people before anything is served. The workspace is
// resolved through kivery_dir(), whose FatalError passes through.
Result<void, std::string> run_listener(const ListenerOptions& options, const ListenerHooks& hooks);

}  // namespace kiv::agent
