// The registry of agents that listen on TCP: kivery/.registry, table `agents`.
//
// Entries are written by the agents themselves; here they are looked up and
// deleted. No connection is kept between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/sqlite.hpp"
#include "common/storage_error.hpp"

namespace kiv {

extern const char* const kAgentsTableSql;

// Opens (creating when absent) .registry in `kivery` with WAL, the busy
// time-out and the table in place. The directory itself is not created.
Result<Database, StorageError> open_registry(const std::filesystem::path& kivery);

// Lookups: nullopt for no entry and for every failure.
std::optional<std::string> registered_address(std::string_view id, const std::filesystem::path& kivery);
std::optional<std::uint32_t> registered_pid(std::string_view id, const std::filesystem::path& kivery);

// One entry as a single lookup reads it: the address text and the process
// id come from the same row. `pid` is nullopt when the stored value is not
// an unsigned 32-bit integer.
struct RegisteredAgent {
  std::string address;
  std::optional<std::uint32_t> pid;
  // When the entry was written, from `started` ("YYYY-MM-DDTHH:MM:SSZ");
  // nullopt for any other text.
  std::optional<std::chrono::system_clock::time_point> started;
};

// "YYYY-MM-DDTHH:MM:SSZ" (UTC) as a time; nullopt for any other text.
std::optional<std::chrono::system_clock::time_point> parse_utc_timestamp(std::string_view text);
// nullopt for no entry, an address that is not text, and every failure.
std::optional<RegisteredAgent> registered_agent(std::string_view id, const std::filesystem::path& kivery);

// Deletes the entry of `id` (none is no error).
Result<void, StorageError> unregister(std::string_view id, const std::filesystem::path& kivery);

// Deletes the entry of `id` only while it still holds `pid`, the process id
// that was read: an agent that registered again meanwhile keeps its new
// entry. No such entry is no error.
Result<void, StorageError> unregister_pid(std::string_view id, std::uint32_t pid,
                                          const std::filesystem::path& kivery);

// Deletes every readable entry whose process is not alive. All rows are read
// before the first delete; a delete requires the pid that was read, so an
// agent that registered again meanwhile keeps its new entry.
Result<void, StorageError> prune_dead(const std::filesystem::path& kivery);

namespace detail {
// prune_dead with the liveness probe supplied by the caller (prune_dead passes
// is_process_alive). Asked once per readable entry, after all rows are read
// and before the first delete.
Result<void, StorageError> prune_dead_with(const std::filesystem::path& kivery,
                                           const std::function<bool(std::uint32_t)>& is_alive);
}  // namespace detail

}  // namespace kiv
