/*
 * Writes and deletes a listener's row in the agents table, opening the registry anew for each
 * call. Both functions prepare a statement, bind by position and run it; the first step that fails
 * returns its StorageError. Removal matches the pid stored at registration, so both calls need the
 * same one.
 */
#include "agent/listener_registry.hpp"

#include <chrono>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/registry.hpp"

namespace kiv::agent {
namespace {

constexpr const char* kRegisterSql =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kUnregisterOwnSql = "DELETE FROM agents WHERE id = ?1 AND pid = ?2";

}  // namespace

std::string utc_timestamp_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // The Z is literal text, true only because gmtime breaks the time down in UTC.
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(now));
}

Result<void, StorageError> register_listener(std::string_view id, std::string_view address, Pid pid,
                                             const std::filesystem::path& kivery) {
  auto db = open_registry(kivery);
  if (!db) return unexpected(std::move(db).error());
  auto stmt = db->prepare(kRegisterSql, fmt::format("enter \"{}\" in the registry", id));
  if (!stmt) return unexpected(std::move(stmt).error());
  // A named local keeps the text alive until run() below, even if bind only refers to it.
  const std::string started = utc_timestamp_now();
  stmt->bind(1, id).bind(2, address).bind(3, static_cast<std::int64_t>(pid)).bind(4, started);
  return stmt->run();
}

Result<void, StorageError> unregister_listener(std::string_view id, Pid pid, const std::filesystem::path& kivery) {
  auto db = open_registry(kivery);
  if (!db) return unexpected(std::move(db).error());
  auto stmt = db->prepare(kUnregisterOwnSql, fmt::format("remove \"{}\" from the registry", id));
  if (!stmt) return unexpected(std::move(stmt).error());
  stmt->bind(1, id).bind(2, static_cast<std::int64_t>(pid));
  return stmt->run();
}

}  // namespace kiv::agent
