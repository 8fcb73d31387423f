#include "common/registry.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/store.hpp"
#include "common/kivery.hpp"
#include "common/process.hpp"
#include "common/system.hpp"

namespace kiv {

namespace fs = std::filesystem;

const char* const kAgentsTableSql =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

namespace {

constexpr const char* kAddressSql = "SELECT address FROM agents WHERE id = ?1";
constexpr const char* kPidSql = "SELECT pid FROM agents WHERE id = ?1";
constexpr const char* kAgentSql = "SELECT address, pid, started FROM agents WHERE id = ?1";
constexpr const char* kDeleteSql = "DELETE FROM agents WHERE id = ?1";
constexpr const char* kEntriesSql = "SELECT id, pid FROM agents";
// The pid that was read is part of the condition: an agent that registered
// again under the same id since the read keeps its new entry.
constexpr const char* kDeleteDeadSql = "DELETE FROM agents WHERE id = ?1 AND pid = ?2";

struct Entry {
  std::string id;
  std::uint32_t pid = 0;
};

const StoreSchema kRegistrySchema{"agents", kAgentsTableSql, "SELECT id FROM agents", nullptr};

// The registry file in `kivery`; made here, owner-only, when absent, before
// SQLite makes it with its own mode.
fs::path registry_file(const fs::path& kivery) {
  fs::path file = join(kivery, kRegistryFile);
  (void)create_private_file(file);
  return file;
}

// Runs a lookup by id and hands the statement, positioned on the first row,
// to `read`. Lookups try to have the file to themselves (see StoreAccess):
// most sends find nobody else in the registry, and then a lookup costs about
// half as much. While other processes use it, lookups share it like everyone
// else. The lookup's statement names the columns it reads, so it compiles
// exactly when the table is there and serves as the schema check.
template <class Read>
auto lookup(std::string_view id, const fs::path& kivery, const char* sql, Read read)
    -> decltype(read(std::declval<Statement&>())) {
  auto store = open_store_prepared(registry_file(kivery), kRegistrySchema, StoreAccess::AloneIfFree,
                                   StoreWork::Read, sql, "look up registry entry");
  if (!store) return std::nullopt;
  Statement& stmt = store->statement;
  stmt.bind(1, id);
  auto step = stmt.step();
  if (!step || *step != Statement::Step::Row) return std::nullopt;
  return read(stmt);
}

}  // namespace

// open_store (store.hpp) explains how the file is opened; the registry has
// no migration. On an existing registry the CREATE TABLE IF NOT EXISTS would
// do nothing, and open_store runs it only when its probe finds no table.
Result<Database, StorageError> open_registry(const fs::path& kivery) {
  return open_store(registry_file(kivery), kRegistrySchema, StoreAccess::Shared, StoreWork::Write);
}

std::optional<std::string> registered_address(std::string_view id, const fs::path& kivery) {
  return lookup(id, kivery, kAddressSql, [](const Statement& s) { return s.column_text(0); });
}

std::optional<std::uint32_t> registered_pid(std::string_view id, const fs::path& kivery) {
  return lookup(id, kivery, kPidSql, [](const Statement& s) { return s.column_u32(0); });
}

Result<void, StorageError> unregister(std::string_view id, const fs::path& kivery) {
  auto db = open_registry(kivery);
  if (!db) return unexpected(std::move(db).error());
  auto stmt = db->prepare(kDeleteSql, fmt::format("delete registry entry \"{}\"", id));
  if (!stmt) return unexpected(std::move(stmt).error());
  stmt->bind(1, id);
  if (auto r = stmt->run(); !r) return unexpected(r.error());
  return {};
}

std::optional<std::chrono::system_clock::time_point> parse_utc_timestamp(std::string_view text) {
  // Exactly "YYYY-MM-DDTHH:MM:SSZ".
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  using namespace std::chrono;
  const year_month_day date{year{number(0, 4)}, month{static_cast<unsigned>(number(5, 2))},
                            day{static_cast<unsigned>(number(8, 2))}};
  const int hours_part = number(11, 2);
  const int minutes_part = number(14, 2);
  const int seconds_part = number(17, 2);
  if (!date.ok() || hours_part > 23 || minutes_part > 59 || seconds_part > 60) return std::nullopt;
  return system_clock::time_point(sys_days(date)) + hours(hours_part) + minutes(minutes_part) +
         seconds(seconds_part);
}

std::optional<RegisteredAgent> registered_agent(std::string_view id, const fs::path& kivery) {
  return lookup(id, kivery, kAgentSql, [](const Statement& s) -> std::optional<RegisteredAgent> {
    auto address = s.column_text(0);
    if (!address) return std::nullopt;
    const auto started = s.column_text(2);
    return RegisteredAgent{std::move(*address), s.column_u32(1),
                           started ? parse_utc_timestamp(*started) : std::nullopt};
  });
}

Result<void, StorageError> unregister_pid(std::string_view id, std::uint32_t pid, const fs::path& kivery) {
  auto db = open_registry(kivery);
  if (!db) return unexpected(std::move(db).error());
  auto stmt = db->prepare(kDeleteDeadSql, fmt::format("delete registry entry \"{}\" of pid {}", id, pid));
  if (!stmt) return unexpected(std::move(stmt).error());
  stmt->bind(1, id).bind(2, static_cast<std::int64_t>(pid));
  if (auto r = stmt->run(); !r) return unexpected(r.error());
  return {};
}

Result<void, StorageError> prune_dead(const fs::path& kivery) {
  return detail::prune_dead_with(kivery, [](std::uint32_t pid) { return is_process_alive(pid); });
}

namespace detail {

Result<void, StorageError> prune_dead_with(const fs::path& kivery,
                                           const std::function<bool(std::uint32_t)>& is_alive) {
  auto db = open_registry(kivery);
  if (!db) return unexpected(std::move(db).error());

  // Read every row first and finish the statement, so that no read
  // transaction stays open while the processes are probed.
  std::vector<Entry> entries;
  {
    auto stmt = db->prepare(kEntriesSql, "read registry entries");
    if (!stmt) return unexpected(std::move(stmt).error());
    for (;;) {
      auto step = stmt->step();
      if (!step) return unexpected(std::move(step).error());
      if (*step == Statement::Step::Done) break;
      auto id = stmt->column_text(0);
      auto pid = stmt->column_u32(1);
      if (!id || !pid) continue;  // unreadable entries stay
      entries.push_back(Entry{std::move(*id), *pid});
    }
  }

  std::vector<Entry> dead;
  for (auto& entry : entries) {
    if (!is_alive(entry.pid)) dead.push_back(std::move(entry));
  }

  for (const auto& entry : dead) {
    auto stmt = db->prepare(kDeleteDeadSql, fmt::format("delete dead registry entry \"{}\"", entry.id));
    if (!stmt) return unexpected(std::move(stmt).error());
    stmt->bind(1, entry.id).bind(2, static_cast<std::int64_t>(entry.pid));
    if (auto r = stmt->run(); !r) return unexpected(r.error());
  }
  return {};
}

}  // namespace detail

}  // namespace kiv
