// Opening and closing the perch of the agent that runs this code.
//
// Open makes kivery/<id> (owner-only on POSIX when it is created), writes the
// descriptor `info.json` atomically (a temporary file in the perch, written
// and renamed over the old one, so a reader sees the old or the new file,
// never a part) and then the `ready` marker. Close removes `ready` and the
// perch's registry entry when that entry still names the recorded pid; the
// descriptor and the spool stay, so messages sent meanwhile are kept.
//
// Failures come back as a text for people; nothing is created for an id that
// is not plain. Each call that takes an id takes a PlainId (plain_id.hpp), or
// text that it checks first. Throws FatalError when the workspace cannot be resolved.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/plain_id.hpp"
#include "common/result.hpp"

namespace kiv::agent {

struct PerchOptions {
  std::uint32_t pid = 0;                      // the agent's process
  std::optional<std::uint32_t> parent_pid;    // written only when given
  std::string state = "live";                 // "live" or "listener"
  std::string session_id;
};

// The descriptor text open_perch writes for `id` at `started` (RFC 3339 UTC,
// e.g. "2026-01-02T03:04:05Z"): one compact JSON object with kiv_id, started,
// mode "kiv", pid, session_id, state, and parent_pid when given.
std::string descriptor_text(std::string_view id, const PerchOptions& options, std::string_view started);

// The current time as RFC 3339 UTC with whole seconds.
std::string rfc3339_utc_now();

// Makes the perch, writes its descriptor and `ready`; a spool that still
// holds pending messages (a stop removes the marker, not the spool) gets its
// `.has-messages` marker back first. An error text when the perch, the
// descriptor or `ready` cannot be written.
Result<void, std::string> open_perch(const PlainId& id, const PerchOptions& options);
Result<void, std::string> open_perch(std::string_view id, const PerchOptions& options);
Result<void, std::string> close_perch(const PlainId& id);
Result<void, std::string> close_perch(std::string_view id);

// The longest id a perch can have, in bytes: one directory name.
inline constexpr std::size_t kMaxIdBytes = 255;

// The process that holds perch `id` now, when it is another than `pid`: the
// perch has its `ready` marker and its descriptor records a process that
// still runs as the one recorded (process.hpp). nullopt when no other
// process holds it.
std::optional<std::uint32_t> other_holder(const PlainId& id, std::uint32_t pid);
std::optional<std::uint32_t> other_holder(std::string_view id, std::uint32_t pid);

// A listener of perch `id` that close asked to end.
struct ListenerStop {
  std::uint32_t pid = 0;
  bool ended = false;  // it ended within the wait
};

// The listener registered for `id` (its registry entry, with a readable
// `started` time), when its process runs as the one registered and is
// neither `except` (the perch's own process: close_perch takes its entry
// away) nor this process: asked to end (it takes its entry away itself) and
// waited for up to `wait`. nullopt when no such listener runs.
std::optional<ListenerStop> stop_listener(const PlainId& id, std::optional<std::uint32_t> except,
                                          std::chrono::milliseconds wait);
std::optional<ListenerStop> stop_listener(std::string_view id, std::optional<std::uint32_t> except,
                                          std::chrono::milliseconds wait);

// The error text for an id that names no perch (empty, ".", "..", or holding
// '\\', '/' or ':').
std::string not_plain_id_text(std::string_view id);

}  // namespace kiv::agent
