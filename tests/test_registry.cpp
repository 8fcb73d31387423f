// The agent registry against real SQLite files and real processes.
#include <sqlite3.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/kivery.hpp"
#include "common/registry.hpp"
#include "support/child.hpp"
#include "support/stored_schema.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;

namespace kiv {
namespace {

using test::kStoredAgentsSql;

// Plants rows in an agents table with SQL of its own, runs the registry's lookups, deletes and
// prunes on them, then reads the table back to see what survived. The only state the helpers and
// the registry functions share is the database file under the temporary home: put() and entries()
// open a fresh connection for each call, so they see what is stored and not what a connection
// remembers. Pruning is tested both with the real process check and, through
// detail::prune_dead_with, with a callback that decides which pids count as alive and can change
// the table midway.
class RegistryTest : public test::TempHomeTest {
 protected:
  fs::path kv() const { return kivery_dir(); }
  fs::path registry_path() const { return kv() / ".registry"; }

  // A connection of our own, standing in for the agents that write entries.
  Database connect() const {
    auto db = open_registry(kv());
    EXPECT_TRUE(db) << db.error().text();
    return std::move(db).value();
  }

  // Writes an entry; `pid_sql` is an SQL literal so that odd values can be stored.
  void put(std::string_view id, std::string_view address, std::string_view pid_sql) const {
    // The pid is spliced into the SQL text because a bound integer could not carry a blob, a real
    // or a text value. The id and address are bound, so they are stored as text. A second put()
    // under the same id replaces the row, which is how the tests play an agent registering again.
    auto db = connect();
    const std::string sql = fmt::format(
        "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, {}, '2026-01-01T00:00:00Z')",
        pid_sql);
    auto stmt = db.prepare(sql.c_str(), "put entry");
    ASSERT_TRUE(stmt) << stmt.error().text();
    stmt->bind(1, id).bind(2, address);
    auto r = stmt->run();
    ASSERT_TRUE(r) << r.error().text();
  }
  void put(std::string_view id, std::uint32_t pid) const { put(id, "127.0.0.1:4000", std::to_string(pid)); }

  // id -> pid as SQLite shows it (quote() keeps the type visible).
  std::map<std::string, std::string> entries() const {
    auto db = connect();
    auto stmt = db.prepare("SELECT quote(id), quote(pid) FROM agents", "list entries");
    EXPECT_TRUE(stmt) << stmt.error().text();
    std::map<std::string, std::string> out;
    for (;;) {
      auto step = stmt->step();
      EXPECT_TRUE(step);
      // A failed step has to end the loop too, since EXPECT_TRUE only records the failure and
      // carries on.
      if (!step || *step == Statement::Step::Done) break;
      // quote() gives text even for NULL, so both columns can be dereferenced. Text keeps its
      // quotes and numbers have none: an agent bob with pid 100 comes out as 'bob' -> 100, which
      // is why the expected keys below contain quotes.
      out[*stmt->column_text(0)] = *stmt->column_text(1);
    }
    return out;
  }
};

TEST_F(RegistryTest, LookupOnMissingFileCreatesEmptyTable) {
  ASSERT_FALSE(fs::exists(registry_path()));
  EXPECT_EQ(registered_address("bob", kv()), std::nullopt);
  ASSERT_TRUE(fs::is_regular_file(registry_path()));

  auto db = connect();
  auto stmt = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'agents'", "schema");
  ASSERT_TRUE(stmt);
  auto step = stmt->step();
  ASSERT_TRUE(step && *step == Statement::Step::Row);
  // SQLite keeps the CREATE TABLE text as it was written, so even a change of spacing in the
  // statement fails here.
  EXPECT_EQ(stmt->column_text(0), kStoredAgentsSql);
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(registered_pid("bob", kv()), std::nullopt);
}

TEST_F(RegistryTest, LookupDoesNotCreateTheKiveryDirectory) {
  const fs::path missing = home() / "no" / "kivery";
  EXPECT_EQ(registered_address("bob", missing), std::nullopt);
  EXPECT_EQ(registered_pid("bob", missing), std::nullopt);
  // With no directory to hold the file, the lookups answer "not found", while the delete and the
  // prune report an error.
  EXPECT_FALSE(unregister("bob", missing));
  EXPECT_FALSE(prune_dead(missing));
  EXPECT_FALSE(fs::exists(home() / "no"));
}

TEST_F(RegistryTest, LookupsReturnTheStoredEntry) {
  put("bob", "[::1]:5000", "4242");
  put("carol", "10.0.0.1:1", "7");
  EXPECT_EQ(registered_address("bob", kv()), "[::1]:5000");
  EXPECT_EQ(registered_pid("bob", kv()), 4242u);
  EXPECT_EQ(registered_pid("carol", kv()), 7u);
  EXPECT_EQ(registered_address("nobody", kv()), std::nullopt);

  // Reopening leaves the entries as they were.
  ASSERT_TRUE(open_registry(kv()));
  EXPECT_EQ(entries().size(), 2u);
}

TEST_F(RegistryTest, PidOutsideU32OrNotAnIntegerIsUnreadableAndSurvivesPrune) {
  struct Case {
    const char* id;
    const char* pid_sql;
    std::optional<std::uint32_t> expected;
  };
  // A pid is readable from the largest 32-bit value, 4294967295, downwards; 4294967296 is one too
  // many and -1 is below the range. 1.5 and 'abc' keep their types in an INTEGER column because
  // they cannot be converted without loss.
  const Case cases[] = {
      {"minus-one", "-1", std::nullopt},
      {"too-big", "4294967296", std::nullopt},
      {"text", "'abc'", std::nullopt},
      {"real", "1.5", std::nullopt},
      {"blob", "X'01'", std::nullopt},
      {"max", "4294967295", 4294967295u},
      {"numeric-text", "'4242'", 4242u},  // INTEGER affinity stores it as a number
  };
  for (const auto& c : cases) put(c.id, "127.0.0.1:1", c.pid_sql);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(registered_pid(c.id, kv()), c.expected);
    EXPECT_EQ(registered_address(c.id, kv()), "127.0.0.1:1");
  }

  // Every readable entry is reported dead; the unreadable ones stay.
  std::vector<std::uint32_t> asked;
  auto r = detail::prune_dead_with(kv(), [&](std::uint32_t pid) {
    asked.push_back(pid);
    return false;
  });
  ASSERT_TRUE(r) << r.error().text();
  // Of the seven entries only max and numeric-text have a pid to ask about. A multiset ignores the
  // row order but would still show a pid asked about twice.
  EXPECT_EQ(std::multiset<std::uint32_t>(asked.begin(), asked.end()),
            (std::multiset<std::uint32_t>{4294967295u, 4242u}));
  std::set<std::string> left;
  for (const auto& [id, pid] : entries()) left.insert(id);
  EXPECT_EQ(left, (std::set<std::string>{"'minus-one'", "'too-big'", "'text'", "'real'", "'blob'"}));
}

TEST_F(RegistryTest, EntryWithoutTextIdIsPassedOver) {
  {
    // The inner scope ends this connection before the prune opens its own. The pid 12345 is
    // readable, so only the blob id can be the reason the entry is skipped.
    auto db = connect();
    auto r = db.exec("INSERT INTO agents VALUES (X'6869', 'a', 12345, 's')", "blob id");
    ASSERT_TRUE(r) << r.error().text();
  }
  bool asked = false;
  // The comma expression notes the call and then returns false, meaning dead, so an entry that was
  // asked about would also be deleted.
  ASSERT_TRUE(detail::prune_dead_with(kv(), [&](std::uint32_t) { return asked = true, false; }));
  EXPECT_FALSE(asked);
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(RegistryTest, FileThatIsNotADatabase) {
  const std::string garbage(4096, 'G');
  write(registry_path(), garbage);
  EXPECT_EQ(registered_address("bob", kv()), std::nullopt);
  EXPECT_EQ(registered_pid("bob", kv()), std::nullopt);

  for (auto r : {unregister("bob", kv()), prune_dead(kv())}) {
    ASSERT_FALSE(r);
    // The low byte of an extended SQLite result code is the primary code, so the comparison holds
    // for either form.
    EXPECT_EQ(r.error().sqlite_code & 0xff, SQLITE_NOTADB) << r.error().text();
    EXPECT_NE(r.error().text().find(".registry"), std::string::npos) << r.error().text();
  }
  // The file is left as it was.
  std::ifstream in(registry_path(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
}

TEST_F(RegistryTest, UnregisterDeletesOnlyThatIdAndAMissingIdSucceeds) {
  put("bob", 100);
  put("carol", 200);
  auto r = unregister("nobody", kv());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(entries().size(), 2u);

  ASSERT_TRUE(unregister("bob", kv()));
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"'carol'", "200"}}));
}

TEST_F(RegistryTest, AgentLookupReadsAddressAndPidOfOneRow) {
  put("bob", "[::1]:5000", "4242");
  put("odd-pid", "127.0.0.1:1", "-1");
  put("blob-address", "x", "7");
  {
    // put() binds the address as text, so a blob address needs this separate update. It empties
    // the whole lookup, whereas an unreadable pid only leaves the pid empty and the address
    // usable.
    auto db = connect();
    ASSERT_TRUE(db.exec("UPDATE agents SET address = X'01' WHERE id = 'blob-address'", "blob address"));
  }
  const auto bob = registered_agent("bob", kv());
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->address, "[::1]:5000");
  EXPECT_EQ(bob->pid, 4242u);
  const auto odd = registered_agent("odd-pid", kv());
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->address, "127.0.0.1:1");
  EXPECT_EQ(odd->pid, std::nullopt);
  EXPECT_FALSE(registered_agent("blob-address", kv()));
  EXPECT_FALSE(registered_agent("nobody", kv()));
}

// The delete of a dead agent's entry names the pid that was read: an agent
// that registered again under the same id (a new pid) keeps its entry.
TEST_F(RegistryTest, UnregisterPidDeletesOnlyTheEntryThatStillHoldsThePid) {
  put("bob", 1000);
  // carol shares pid 1000 with bob's first entry, so a delete that matched on the pid alone would
  // take her entry as well.
  put("carol", 1000);
  put("bob", 3000);  // registered again
  // bob's row now holds 3000, so nothing matches; deleting nothing still counts as success.
  ASSERT_TRUE(unregister_pid("bob", 1000, kv()));
  ASSERT_TRUE(unregister_pid("nobody", 1000, kv()));
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"'bob'", "3000"}, {"'carol'", "1000"}}));
  ASSERT_TRUE(unregister_pid("bob", 3000, kv()));
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"'carol'", "1000"}}));
}

TEST_F(RegistryTest, PruneDeadDeletesOnlyEntriesOfEndedProcesses) {
  test::Child live;
  const std::uint32_t dead = test::dead_pid();
  put("live", live.pid());
  put("dead", dead);

  auto r = prune_dead(kv());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"'live'", std::to_string(live.pid())}}));
}

TEST_F(RegistryTest, PruneDeadOnEmptyRegistrySucceeds) {
  auto r = prune_dead(kv());
  ASSERT_TRUE(r) << r.error().text();
  // Unlike a missing directory, a missing file is no error for the prune: it is created with an
  // empty table.
  EXPECT_TRUE(fs::is_regular_file(registry_path()));
  EXPECT_TRUE(entries().empty());
}

// An agent registers again under the same id (new pid) after its old entry
// was read and before the delete: the new entry survives.
TEST_F(RegistryTest, PruneKeepsAnEntryRegisteredAgainMeanwhile) {
  put("agent", 1000);
  put("gone", 2000);
  auto r = detail::prune_dead_with(kv(), [&](std::uint32_t pid) {
    // This write comes from a second connection in the middle of the prune. SQLite allows one
    // writer at a time, so it can only succeed if the prune holds no write transaction while it
    // asks.
    if (pid == 1000) put("agent", 3000);
    return false;
  });
  ASSERT_TRUE(r) << r.error().text();
  // The callback called 1000 dead, but the row holds 3000 by the time of the delete, so it stays;
  // 2000 is unchanged and goes. A delete by id alone would have removed both.
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"'agent'", "3000"}}));
  EXPECT_EQ(registered_pid("agent", kv()), 3000u);
}

}  // namespace
}  // namespace kiv
