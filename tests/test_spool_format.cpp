// The spool and the registry as other programs see them.
//
// Our connections keep the write-ahead log between operations and bound it
// themselves, read alone when nobody else has the file open, and skip the
// schema statements when the schema is in place. None of that may show to an
// agent that opens the files with SQLite's defaults: every stored message is
// there, the table is exactly the one the statement creates, an older spool is
// migrated, and the log does not grow without bound.
#include <sqlite3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/store.hpp"
#include "support/stored_schema.hpp"
#include "support/temp_home.hpp"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace kiv {
namespace {

using test::kStoredMessagesSql;
using test::kStoredAgentsSql;

constexpr const char* kOldMessagesSql =
    "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)";

// A connection made with SQLite's defaults and nothing of ours: the way an
// agent opens the file. Closed (with SQLite's default close) by the destructor.
class StockConnection {
 public:
  explicit StockConnection(const fs::path& file, int flags = SQLITE_OPEN_READWRITE) {
    const int rc = sqlite3_open_v2(file.string().c_str(), &db_, flags, nullptr);
    EXPECT_EQ(rc, SQLITE_OK) << file << ": " << sqlite3_errmsg(db_);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~StockConnection() { sqlite3_close_v2(db_); }
  StockConnection(const StockConnection&) = delete;
  StockConnection& operator=(const StockConnection&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
    sqlite3_free(message);
  }

  // Every row of a query, its columns joined with '|' (NULL as "NULL").
  std::vector<std::string> rows(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::string> out;
    const int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
    while (rc == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        if (c > 0) row += '|';
        const auto* text = sqlite3_column_text(stmt, c);
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  std::string one(const std::string& sql) {
    const auto all = rows(sql);
    return all.empty() ? "<no row>" : all.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

std::uintmax_t size_or_zero(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

#ifndef _WIN32
// Runs the sqlite3 command-line program (a separate process linking nothing
// of ours) on `file` and returns its standard output; nullopt when the
// program is not installed.
std::optional<std::string> sqlite3_cli(const fs::path& file, const std::string& sql) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execlp("sqlite3", "sqlite3", "-bail", file.c_str(), sql.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return std::nullopt;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "sqlite3 " << file << " " << sql;
  return text;
}
#endif

class SpoolFormatTest : public test::TempHomeTest {
 protected:
  fs::path kv() const { return kivery_dir(); }
  fs::path spool(std::string_view id) const { return kv() / std::string(id) / "spool.db"; }
  static fs::path wal(const fs::path& db) { return fs::path(db.string() + "-wal"); }

  static std::string body(int i) { return fmt::format("message {} with some text", i); }

  void enqueue_n(std::string_view id, int n, int first = 0) const {
    for (int i = first; i < first + n; ++i) {
      auto r = enqueue(id, "sender", body(i), kv());
      ASSERT_TRUE(r) << r.error().text();
    }
  }

  // The bodies of all rows in the order of their ids, read as an agent would.
  static std::vector<std::string> stock_bodies(const fs::path& file) {
    StockConnection db(file, SQLITE_OPEN_READONLY);
    return db.rows("SELECT body FROM messages ORDER BY id");
  }

  static std::vector<std::string> expected_bodies(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(body(i));
    return out;
  }
};

// --- Every message is visible to a stock reader ------------------------------

// The messages just sent live in the kept log, not yet in the database file:
// a reader in this process with SQLite's defaults finds them all, in order.
TEST_F(SpoolFormatTest, StockReaderSeesEveryMessageStillInTheLog) {
  enqueue_n("bob", 5);
  ASSERT_GT(size_or_zero(wal(spool("bob"))), 0u) << "the log was not kept; this test would prove nothing";
  EXPECT_EQ(stock_bodies(spool("bob")), expected_bodies(5));

  StockConnection db(spool("bob"));
  EXPECT_EQ(db.one("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(db.one("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'messages'"), kStoredMessagesSql);
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"), "0");
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM messages WHERE ttl_seconds = 0 AND delivered = 0 AND from_id = 'sender'"),
            "5");
}

#ifndef _WIN32
// The same through another program: the sqlite3 command-line tool, run after
// the sends and again after more sends on top of what it left behind.
TEST_F(SpoolFormatTest, SqliteCommandLineSeesEveryMessage) {
  enqueue_n("bob", 5);
  ASSERT_GT(size_or_zero(wal(spool("bob"))), 0u);
  auto out = sqlite3_cli(spool("bob"), "SELECT COUNT(*), group_concat(body, ',') FROM messages;");
  if (!out) GTEST_SKIP() << "the sqlite3 program is not installed";
  std::string joined;
  for (int i = 0; i < 5; ++i) joined += (i ? "," : "") + body(i);
  EXPECT_EQ(*out, "5|" + joined + "\n");

  // The tool's close checkpointed and removed the log; ours goes on from there.
  enqueue_n("bob", 3, 5);
  out = sqlite3_cli(spool("bob"), "SELECT COUNT(*), MAX(id), COUNT(DISTINCT body) FROM messages;");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "8|8|8\n");
  EXPECT_EQ(sqlite3_cli(spool("bob"), "SELECT sql FROM sqlite_master WHERE name = 'messages';"),
            std::string(kStoredMessagesSql) + "\n");
}

// A sending process that ends abruptly right after its sends returned (no
// destructors, no exit handlers): its messages are there for a stock reader.
TEST_F(SpoolFormatTest, MessagesOfAProcessThatDiedAfterSendingAreStored) {
  const fs::path kivery = kv();
  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    for (int i = 0; i < 20; ++i) {
      if (!enqueue("bob", "sender", body(i), kivery)) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(stock_bodies(spool("bob")), expected_bodies(20));
}

// Several processes send to a perch that has neither directory nor spool
// yet, all at once: the one that makes the file in WAL mode must not make
// the others fail. Creation is quick, so the race is run many times.
TEST_F(SpoolFormatTest, ProcessesRacingToCreateASpoolAllGetIn) {
  constexpr int kRounds = 30;
  constexpr int kWriters = 8;
  constexpr int kEach = 3;
  const fs::path kivery = kv();
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = fmt::format("new-{}", round);
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
      const pid_t pid = ::fork();
      ASSERT_NE(pid, -1);
      if (pid == 0) {
        for (int i = 0; i < kEach; ++i) {
          if (!enqueue(id, "sender", fmt::format("{}-{}", w, i), kivery)) ::_exit(1);
        }
        ::_exit(0);
      }
      children.push_back(pid);
    }
    int failed = 0;
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    ASSERT_EQ(failed, 0) << "round " << round << ": a sender saw a failed enqueue";
    StockConnection db(spool(id));
    ASSERT_EQ(db.one("SELECT COUNT(DISTINCT body) FROM messages"), std::to_string(kWriters * kEach));
    ASSERT_EQ(db.one("PRAGMA journal_mode"), "wal");
  }
}
#endif

// Many sends keep the log within a bound, and every message stays readable.
// The bound itself (kStoreLogFrameLimit frames) is our implementation's
// choice, not a promise to readers of the file: this test pins that choice
// and changes with it. What readers rely on is that the log does not grow
// without bound and that every message stays readable.
TEST_F(SpoolFormatTest, LogStaysWithinTheChosenFrameLimit) {
  const std::uintmax_t frame = 4096 + 24;  // default page size plus frame header
  std::uintmax_t largest = 0;
  for (int i = 0; i < 150; ++i) {
    auto r = enqueue("bob", "sender", body(i), kv());
    ASSERT_TRUE(r) << r.error().text();
    largest = std::max(largest, size_or_zero(wal(spool("bob"))));
  }
  EXPECT_LE(largest, 32 + (kStoreLogFrameLimit + 4) * frame);
  EXPECT_EQ(stock_bodies(spool("bob")), expected_bodies(150));
}

// When the log is bounded, its file is emptied in place: the header is made
// invalid and the size kept, so the next commits overwrite old frames rather
// than grow the file again. After every send, a stock reader coming to the
// file afresh sees exactly the messages sent: none of the old frames behind
// the new ones comes back. Emptying in place (rather than truncating, as
// SQLite would) is our implementation's choice: the check that it happened
// pins that choice; the check that no old frame comes back is the promise.
TEST_F(SpoolFormatTest, LogEmptiedInPlaceByChoiceNeverReplaysOldFrames) {
  [[maybe_unused]] bool emptied_in_place = false;  // checked where the store VFS empties logs in place
  for (int i = 0; i < 3 * kStoreLogFrameLimit; ++i) {
    auto r = enqueue("bob", "sender", body(i), kv());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(stock_bodies(spool("bob")), expected_bodies(i + 1)) << "after send " << i;
#ifndef _WIN32
    const auto header = read_file(wal(spool("bob")));
    ASSERT_TRUE(header);
    ASSERT_GT(header->size(), 0u) << "the log was cut to zero bytes after send " << i;
    if (header->substr(0, 4) == std::string(4, '\0')) emptied_in_place = true;
#endif
  }
#ifndef _WIN32
  EXPECT_TRUE(emptied_in_place) << "the log was never bounded; this test would prove nothing";
#endif
  StockConnection db(spool("bob"));
  EXPECT_EQ(db.one("PRAGMA integrity_check"), "ok");
}

// --- Schema work happens exactly where it is needed --------------------------

struct SchemaCase {
  const char* name;
  bool through_read;  // first touched by pending_count rather than enqueue
};

class SpoolSchemaTest : public SpoolFormatTest, public testing::WithParamInterface<SchemaCase> {
 protected:
  // The first operation on the spool: a count or a send.
  void touch(std::string_view id) const {
    if (GetParam().through_read) {
      auto n = pending_count(id, kv());
      ASSERT_TRUE(n) << n.error().text();
    } else {
      auto r = enqueue(id, "sender", "first", kv());
      ASSERT_TRUE(r) << r.error().text();
    }
  }
};

TEST_P(SpoolSchemaTest, FreshSpoolGetsTheExactTableInWalMode) {
  touch("fresh");
  StockConnection db(spool("fresh"));
  EXPECT_EQ(db.one("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(db.rows("SELECT type || ':' || name || ':' || COALESCE(sql, '') FROM sqlite_master ORDER BY name"),
            (std::vector<std::string>{std::string("table:messages:") + kStoredMessagesSql,
                                      "table:sqlite_sequence:CREATE TABLE sqlite_sequence(name,seq)"}));
}

// A spool made before `delivered` existed, in rollback-journal mode as an
// older writer may have left it: it gets the column (old rows pending) and
// WAL mode, and the table keeps everything else.
TEST_P(SpoolSchemaTest, OldSpoolIsMigratedAndSwitchedToWal) {
  fs::create_directories(kv() / "old");
  {
    StockConnection db(spool("old"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.exec(kOldMessagesSql);
    db.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'old one', 5), ('b', 'old two', 6)");
    ASSERT_EQ(db.one("PRAGMA journal_mode"), "delete");
  }
  touch("old");
  auto n = pending_count("old", kv());
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, GetParam().through_read ? 2 : 3);

  StockConnection db(spool("old"));
  EXPECT_EQ(db.one("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(db.one("SELECT sql FROM sqlite_master WHERE name = 'messages'"),
            std::string(kOldMessagesSql).substr(0, std::string(kOldMessagesSql).size() - 1) +
                ", delivered INTEGER NOT NULL DEFAULT 0)");
  EXPECT_EQ(db.rows("SELECT id, body, delivered FROM messages WHERE id <= 2 ORDER BY id"),
            (std::vector<std::string>{"1|old one|0", "2|old two|0"}));
}

INSTANTIATE_TEST_SUITE_P(FirstTouch, SpoolSchemaTest,
                         testing::Values(SchemaCase{"Enqueue", false}, SchemaCase{"PendingCount", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Reading while others have the file -------------------------------------

// An agent holds the spool open in a read transaction (the way a reader
// polls): counts and totals still answer at once and see every message.
TEST_F(SpoolFormatTest, CountsWhileAnAgentHoldsTheFileOpen) {
  enqueue_n("bob", 4);
  StockConnection agent(spool("bob"));
  agent.exec("BEGIN");
  ASSERT_EQ(agent.one("SELECT COUNT(*) FROM messages"), "4");

  enqueue_n("bob", 1, 4);  // a send goes in beside the open reader
  const auto start = std::chrono::steady_clock::now();
  auto n = pending_count("bob", kv());
  auto totals = spool_totals("bob", kv());
  const auto took = std::chrono::steady_clock::now() - start;
  agent.exec("COMMIT");

  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 5);
  ASSERT_TRUE(totals) << totals.error().text();
  EXPECT_EQ(totals->rows, 5);
  EXPECT_LT(took, std::chrono::seconds(2));  // no busy wait: readers do not block each other
}

// A writer holds the write lock: a count does not wait for it and sees the
// committed rows only.
TEST_F(SpoolFormatTest, CountsWhileAWriterHoldsTheWriteLock) {
  enqueue_n("bob", 2);
  StockConnection writer(spool("bob"));
  writer.exec("BEGIN IMMEDIATE");
  writer.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('w', 'uncommitted', 1)");

  const auto start = std::chrono::steady_clock::now();
  auto n = pending_count("bob", kv());
  const auto took = std::chrono::steady_clock::now() - start;
  writer.exec("COMMIT");

  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 2);
  EXPECT_LT(took, std::chrono::seconds(2));
  auto after = pending_count("bob", kv());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 3);
}

// --- Paths through symbolic links ----------------------------------------------

#ifndef _WIN32
// The workspace reached through a linked directory: our log lies beside the
// database, where a reader using the real path looks for it.
TEST_F(SpoolFormatTest, LinkedDirectoryLeadsToTheSameLog) {
  const fs::path real = home() / "real-kivery";
  fs::create_directories(real);
  const fs::path link = home() / "linked-kivery";
  fs::create_directory_symlink(real, link);

  for (int i = 0; i < 3; ++i) {
    auto r = enqueue("bob", "sender", body(i), link);
    ASSERT_TRUE(r) << r.error().text();
  }
  EXPECT_TRUE(fs::exists(real / "bob" / "spool.db-wal"));
  EXPECT_EQ(stock_bodies(real / "bob" / "spool.db"), expected_bodies(3));
  auto n = pending_count("bob", link);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
}

// A spool.db that is itself a link: its log belongs beside the link's
// target, which is where a reader of the target finds the messages.
TEST_F(SpoolFormatTest, LinkedSpoolFileKeepsItsLogBesideTheTarget) {
  const fs::path elsewhere = home() / "elsewhere";
  fs::create_directories(elsewhere);
  {
    StockConnection db(elsewhere / "target.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.exec("PRAGMA journal_mode=WAL");
  }
  fs::create_directories(kv() / "bob");
  fs::create_symlink(elsewhere / "target.db", spool("bob"));

  enqueue_n("bob", 3);
  EXPECT_FALSE(fs::exists(wal(spool("bob"))));
  EXPECT_EQ(stock_bodies(elsewhere / "target.db"), expected_bodies(3));
}
#endif

// --- The registry ---------------------------------------------------------------

// Deletes made through the kept log are what a stock reader sees; lookups
// read entries an agent has just written while it still holds the file.
TEST_F(SpoolFormatTest, RegistryChangesAreVisibleBothWays) {
  ASSERT_FALSE(registered_address("a", kv()));  // creates the file
  const fs::path registry = kv() / ".registry";
  {
    StockConnection agent(registry);
    EXPECT_EQ(agent.one("SELECT sql FROM sqlite_master WHERE name = 'agents'"), kStoredAgentsSql);
    EXPECT_EQ(agent.one("PRAGMA journal_mode"), "wal");
    agent.exec(
        "INSERT INTO agents VALUES ('a', '127.0.0.1:4001', 1, 's'), ('b', '127.0.0.1:4002', 2, 's'), "
        "('c', '127.0.0.1:4003', 3, 's')");
    EXPECT_EQ(registered_address("b", kv()), "127.0.0.1:4002");  // the agent's connection is still open
    EXPECT_EQ(registered_pid("c", kv()), 3u);
  }
  ASSERT_TRUE(unregister("b", kv()));
  EXPECT_EQ(StockConnection(registry, SQLITE_OPEN_READONLY).rows("SELECT id FROM agents ORDER BY id"),
            (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(registered_address("b", kv()), std::nullopt);
}

}  // namespace
}  // namespace kiv
