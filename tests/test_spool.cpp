// The message spool against real SQLite files in a temporary HOME.
#include <sqlite3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/fatal_error.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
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

// Field order matches the SELECT list in rows(), which fills this struct by position; a column
// added or moved in one place must be moved in the other.
struct Row {
  std::int64_t id;
  std::string from_id;
  std::string body;
  std::int64_t created_at;
  std::int64_t ttl_seconds;
  std::int64_t delivered;
};

// Tests write through the functions under test, passing kv() as the directory, then look at the
// result through a separate connection from connect(). That way a wrong row cannot be hidden by
// the same code reading it back.
class SpoolTest : public test::TempHomeTest {
 protected:
  fs::path kv() const { return kivery_dir(); }
  fs::path spool_path(std::string_view id) const { return kv() / std::string(id) / "spool.db"; }
  fs::path marker_path(std::string_view id) const { return kv() / std::string(id) / ".has-messages"; }

  // A connection of our own, outside the code under test.
  static Database connect(const fs::path& file) {
    auto db = Database::open(file, 5000);
    // EXPECT rather than ASSERT because googletest's ASSERT macros return without a value and so
    // only compile in void functions. The same holds for the other helpers here that return
    // something.
    EXPECT_TRUE(db) << db.error().text();
    return std::move(db).value();
  }

  // A failing ASSERT leaves only this helper, not the test that called it; the test runs on with
  // the failure recorded.
  static void exec(Database& db, const std::string& sql) {
    auto r = db.exec(sql.c_str(), "test statement");
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  // Reads the first column of the first row, so the query must yield at least one row, as COUNT(*)
  // without GROUP BY does even on an empty table.
  static std::int64_t query_int(Database& db, const char* sql) {
    auto stmt = db.prepare(sql, "test query");
    EXPECT_TRUE(stmt) << stmt.error().text();
    auto step = stmt->step();
    EXPECT_TRUE(step && *step == Statement::Step::Row) << sql;
    return stmt->column_int64(0);
  }

  // A missing row or a failed step gives nullopt instead of a failure here, so the caller's
  // comparison with the expected text is what fails.
  static std::optional<std::string> query_text(Database& db, const char* sql) {
    auto stmt = db.prepare(sql, "test query");
    EXPECT_TRUE(stmt) << stmt.error().text();
    auto step = stmt->step();
    if (!step || *step != Statement::Step::Row) return std::nullopt;
    return stmt->column_text(0);
  }

  // Sorting by id lets tests address rows by position in insertion order. A step that fails is
  // recorded and ends the loop, returning the rows read so far. The "<not text>" fallback keeps a
  // column without text from looking like an empty string.
  static std::vector<Row> rows(Database& db) {
    auto stmt = db.prepare("SELECT id, from_id, body, created_at, ttl_seconds, delivered FROM messages ORDER BY id",
                           "test rows");
    EXPECT_TRUE(stmt) << stmt.error().text();
    std::vector<Row> out;
    for (;;) {
      auto step = stmt->step();
      EXPECT_TRUE(step) << step.error().text();
      if (!step || *step == Statement::Step::Done) break;
      out.push_back(Row{stmt->column_int64(0), stmt->column_text(1).value_or("<not text>"),
                        stmt->column_text(2).value_or("<not text>"), stmt->column_int64(3), stmt->column_int64(4),
                        stmt->column_int64(5)});
    }
    return out;
  }

  // Every entry below `dir`, as relative paths.
  static std::set<std::string> tree(const fs::path& dir) {
    // A set makes the comparison independent of the directory iterator's unspecified order. The
    // iterator throws if `dir` does not exist, so this is for existing directories only.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
    return out;
  }
};

TEST_F(SpoolTest, FirstEnqueueCreatesSpoolTableRowAndEmptyMarker) {
  ASSERT_FALSE(fs::exists(kv() / "bob"));
  // Clock readings on both sides of the call bound created_at, so the check holds even if the
  // second turns over during the enqueue.
  const auto before = unix_now();
  auto r = enqueue("bob", "alice", "hello\nwörld", kv());
  const auto after = unix_now();
  ASSERT_TRUE(r) << r.error().text();

  ASSERT_TRUE(fs::is_regular_file(spool_path("bob")));
  ASSERT_TRUE(fs::is_regular_file(marker_path("bob")));
  EXPECT_EQ(fs::file_size(marker_path("bob")), 0u);

  auto db = connect(spool_path("bob"));
  // SQLite keeps the text of the CREATE TABLE statement in sqlite_master, so this compares the
  // schema's wording and spacing, not just its columns.
  EXPECT_EQ(query_text(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'messages'"),
            kStoredMessagesSql);
  // WAL mode is recorded in the database file itself, which is why a second connection can see it.
  EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
  // An INTEGER PRIMARY KEY is the table's rowid and needs no index of its own, so the expected
  // count is really zero.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"), 0);

  const auto all = rows(db);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, 1);
  EXPECT_EQ(all[0].from_id, "alice");
  EXPECT_EQ(all[0].body, "hello\nwörld");
  EXPECT_GE(all[0].created_at, before);
  EXPECT_LE(all[0].created_at, after);
  EXPECT_EQ(all[0].ttl_seconds, 0);
  EXPECT_EQ(all[0].delivered, 0);
}

TEST_F(SpoolTest, EnqueueAppendsInOrderKeepsEmptyBodyAndTruncatesMarker) {
  ASSERT_TRUE(enqueue("bob", "a", "first", kv()));
  // Content is planted in the marker so that the size check below proves truncation; a marker that
  // was merely left in place would still hold these nine bytes.
  write(marker_path("bob"), "left over");
  ASSERT_TRUE(enqueue("bob", "", "", kv()));
  EXPECT_EQ(fs::file_size(marker_path("bob")), 0u);

  auto db = connect(spool_path("bob"));
  const auto all = rows(db);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].body, "first");
  EXPECT_EQ(all[1].id, 2);
  EXPECT_EQ(all[1].from_id, "");
  EXPECT_EQ(all[1].body, "");
  // Stored as empty TEXT, not NULL.
  EXPECT_EQ(query_text(db, "SELECT typeof(body) FROM messages WHERE id = 2"), "text");
}

TEST_F(SpoolTest, EnqueueAllStoresInOrderInOneGoAndOnlyAll) {
  // Nothing to store opens nothing.
  ASSERT_TRUE(enqueue_all("bob", {}, kv()));
  EXPECT_FALSE(fs::exists(kv() / "bob"));

  ASSERT_TRUE(enqueue("bob", "a", "before", kv()));
  const std::vector<SpoolMessage> three{{"x", "one"}, {"", ""}, {"y", "three\nlines\n"}};
  ASSERT_TRUE(enqueue_all("bob", three, kv()));
  {
    auto db = connect(spool_path("bob"));
    const auto all = rows(db);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1].from_id, "x");
    EXPECT_EQ(all[1].body, "one");
    EXPECT_EQ(all[2].from_id, "");
    EXPECT_EQ(all[2].body, "");
    EXPECT_EQ(all[3].body, "three\nlines\n");
    EXPECT_EQ(all[3].ttl_seconds, 0);
    EXPECT_EQ(all[3].delivered, 0);
    // A body SQLite refuses in the middle of a batch: nothing of the batch stays.
    exec(db,
         "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.body = 'refused' "
         "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  }
  // The earlier enqueues left a marker behind. It has to go first, or its presence after the
  // failed batch would say nothing.
  fs::remove(marker_path("bob"));
  // The refused body comes second on purpose. RAISE(ABORT) undoes only the statement that hit it,
  // so the row "kept out", inserted before it, disappears only if the whole transaction is rolled
  // back. The count must stay at 1 + 3 = 4.
  const std::vector<SpoolMessage> spoilt{{"x", "kept out"}, {"x", "refused"}, {"x", "also kept out"}};
  const auto r = enqueue_all("bob", spoilt, kv());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("refused by the test"), std::string::npos) << r.error().text();
  EXPECT_FALSE(fs::exists(marker_path("bob")));
  auto db = connect(spool_path("bob"));
  EXPECT_EQ(rows(db).size(), 4u);
  // The spool is not left locked by the failed batch.
  EXPECT_TRUE(enqueue("bob", "a", "after", kv()));
}

TEST_F(SpoolTest, PendingCountFollowsDeliveredFlag) {
  ASSERT_TRUE(enqueue("bob", "a", "x", kv()));
  auto n = pending_count("bob", kv());
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1);

  auto db = connect(spool_path("bob"));
  // Sets the flag with plain SQL: the row stays in the table, yet the pending count drops from 1
  // to 0.
  exec(db, "UPDATE messages SET delivered = 1");
  n = pending_count("bob", kv());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

TEST_F(SpoolTest, PendingRuleAroundTheExpirySecond) {
  // Creates the table, so that the raw inserts below have somewhere to go.
  ASSERT_TRUE(open_spool("bob", kv()));
  auto db = connect(spool_path("bob"));

  // created_at is relative to a clock reading T; the count is only accepted
  // when the clock shows T both before and after it, so the boundary holds.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A retry must start empty; rows from the previous attempt were dated from an older T and
    // would be counted as well.
    exec(db, "DELETE FROM messages");
    const std::int64_t t = unix_now();
    struct Case {
      std::int64_t created_at, ttl, delivered;
      bool pending;
    };
    // With a positive ttl, a row is pending while created_at + ttl is not below the current
    // second: (T - 60) + 60 = T still counts, (T - 61) + 60 = T - 1 does not. Four of the seven
    // cases are pending, so `expected` ends at 4.
    const Case cases[] = {
        {t - 60, 60, 0, true},     // expires at T: still pending in that second
        {t - 61, 60, 0, false},    // expired one second ago
        {t + 100, 60, 0, true},    // from the future
        {t - 100000, 0, 0, true},  // ttl 0: never expires
        {t - 100000, -5, 0, true}, // negative ttl: never expires
        {t - 60, 60, 1, false},    // delivered
        {t - 100000, 0, 7, false}, // any non-zero counts as delivered
    };
    std::int64_t expected = 0;
    for (const auto& c : cases) {
      exec(db, fmt::format("INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
                           "VALUES ('a', 'b', {}, {}, {})",
                           c.created_at, c.ttl, c.delivered));
      expected += c.pending ? 1 : 0;
    }
    auto n = pending_count("bob", kv());
    // Checked before the assertions, so a count that straddled two seconds is thrown away instead
    // of failing the test. After five such attempts the loop falls through to FAIL.
    if (unix_now() != t) continue;  // the second turned over: try again
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, expected);
    return;
  }
  FAIL() << "the clock kept turning over during the count";
}

TEST_F(SpoolTest, TotalsCountRowsAndCharactersIncludingDeliveredAndExpired) {
  // No spool exists yet. The totals must come back as zeros, not as an error, and the character
  // sum too, although SQLite's SUM over no rows is NULL.
  auto fresh = spool_totals("bob", kv());
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(fresh->rows, 0);
  EXPECT_EQ(fresh->body_chars, 0);

  ASSERT_TRUE(enqueue("bob", "a", "ab", kv()));
  ASSERT_TRUE(enqueue("bob", "a", "\xc3\xa9", kv()));  // one letter, two bytes
  auto t = spool_totals("bob", kv());
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->rows, 2);
  // 2 characters from "ab" plus 1 for the accented letter; counting bytes would give 4.
  EXPECT_EQ(t->body_chars, 3);

  auto db = connect(spool_path("bob"));
  exec(db, "UPDATE messages SET delivered = 1 WHERE id = 1");
  // Created at second 0 with a ttl of 1, this row expired long ago. It still adds its three
  // characters: 3 + 3 = 6 over 3 rows.
  exec(db, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'xyz', 0, 1)");
  t = spool_totals("bob", kv());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->rows, 3);
  EXPECT_EQ(t->body_chars, 6);
}

TEST_F(SpoolTest, ReopeningCurrentSpoolChangesNothing) {
  ASSERT_TRUE(enqueue("bob", "a", "one", kv()));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(open_spool("bob", kv()));
  auto db = connect(spool_path("bob"));
  // Adding a column with ALTER TABLE changes the stored statement, so an unchanged text also shows
  // that no migration ran on a table that was already current.
  EXPECT_EQ(query_text(db, "SELECT sql FROM sqlite_master WHERE name = 'messages'"), kStoredMessagesSql);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM pragma_table_info('messages')"), 6);
  ASSERT_EQ(rows(db).size(), 1u);
  EXPECT_EQ(rows(db)[0].body, "one");
}

TEST_F(SpoolTest, OldTableWithoutDeliveredIsMigratedAndOldRowsArePending) {
  // SQLite creates a missing database file but not its directory, and here the file must exist
  // before any spool function runs.
  fs::create_directories(kv() / "bob");
  {
    auto db = connect(spool_path("bob"));
    exec(db,
         "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
         "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)");
    exec(db, "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'old one', 5), ('b', 'old two', 6)");
  }

  // This count is the first spool call on the old file, so a call that only asks for a number must
  // already bring the table up to date. Both rows have the default ttl of 0 and never expire,
  // despite their created_at of 5 and 6.
  auto n = pending_count("bob", kv());
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 2);

  auto db = connect(spool_path("bob"));
  // The default of 0 is what gives existing rows a value; SQLite refuses to add a NOT NULL column
  // without a non-null default. "notnull" is quoted because NOTNULL is an SQL keyword in SQLite.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name = 'delivered' "
                          "AND \"notnull\" = 1 AND dflt_value = '0'"),
            1);
  const auto all = rows(db);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].body, "old one");
  EXPECT_EQ(all[0].delivered, 0);
  EXPECT_EQ(all[1].delivered, 0);

  // New messages go in after the old ones.
  ASSERT_TRUE(enqueue("bob", "c", "new", kv()));
  EXPECT_EQ(rows(db).back().id, 3);
}

TEST_F(SpoolTest, NonPlainIdsFailEverywhereAndCreateNothing) {
  // Not even the parent "elsewhere" exists, so its absence at the end shows that the id is
  // rejected before any directory is created.
  const fs::path kivery = home() / "elsewhere" / "kivery";
  for (const char* id : {"", ".", "..", "a/b", "a\\b", "a:b", "../escape"}) {
    SCOPED_TRACE(fmt::format("id \"{}\"", id));
    auto opened = open_spool(id, kivery);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().text().find("plain id"), std::string::npos) << opened.error().text();
    EXPECT_FALSE(enqueue(id, "a", "x", kivery));
    EXPECT_FALSE(pending_count(id, kivery));
    EXPECT_FALSE(spool_totals(id, kivery));
  }
  EXPECT_FALSE(fs::exists(home() / "elsewhere"));
  EXPECT_EQ(tree(kv()), std::set<std::string>{});
}

TEST_F(SpoolTest, OpenCreatesMissingPerchAndKiveryDirectories) {
  const fs::path kivery = home() / "other" / "kivery";
  auto db = open_spool("carol", kivery);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_TRUE(fs::is_regular_file(kivery / "carol" / "spool.db"));
}

TEST_F(SpoolTest, PerchDirectoryThatCannotBeCreatedIsAnOsError) {
  // A regular file in the way makes directory creation fail whatever the user's permissions are,
  // so the test also works as root.
  write(kv() / "bob", "a file where the perch directory should be");
  auto r = enqueue("bob", "a", "x", kv());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().os_error);
  EXPECT_EQ(r.error().sqlite_code, 0);
  EXPECT_NE(r.error().text().find("create perch directory"), std::string::npos) << r.error().text();
}

TEST_F(SpoolTest, SpoolThatIsNotADatabaseFailsAndWritesNoMarker) {
  const std::string garbage(4096, 'G');
  write(spool_path("bob"), garbage);
  auto r = enqueue("bob", "a", "x", kv());
  ASSERT_FALSE(r);
  // The low byte of an SQLite result code is the primary code; masking accepts any extended
  // variant of it.
  EXPECT_EQ(r.error().sqlite_code & 0xff, SQLITE_NOTADB) << r.error().text();
  EXPECT_NE(r.error().text().find("spool.db"), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find("SQLite code"), std::string::npos) << r.error().text();
  EXPECT_FALSE(fs::exists(marker_path("bob")));
  EXPECT_FALSE(pending_count("bob", kv()));
  EXPECT_FALSE(spool_totals("bob", kv()));
}

// Another connection holds the write lock for about a second: the enqueue
// waits for it instead of failing, and lands after the holder's row.
TEST_F(SpoolTest, EnqueueWaitsForACompetingWriter) {
  ASSERT_TRUE(open_spool("bob", kv()));
  auto holder = connect(spool_path("bob"));
  // IMMEDIATE takes the write lock at once, where a plain BEGIN would wait until the first write.
  exec(holder, "BEGIN IMMEDIATE");
  exec(holder, "INSERT INTO messages (from_id, body, created_at) VALUES ('holder', 'held', 1)");
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    (void)holder.exec("COMMIT", "commit holder");
  });
  auto r = enqueue("bob", "a", "waited", kv());
  // Joined before the first ASSERT: an early return would otherwise destroy a joinable thread,
  // which ends the whole program. From here on `holder` is used by one thread again.
  release.join();
  ASSERT_TRUE(r) << r.error().text();

  auto db = connect(spool_path("bob"));
  const auto all = rows(db);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].body, "held");
  EXPECT_EQ(all[1].body, "waited");
}

// Held past the 5 s busy time-out: a storage error, nothing stored, no marker.
// The wait is bounded by the time that passed, not by the sleeps asked for:
// on Windows every short sleep lasts a whole timer period (15.6 ms), and a
// wait that counted its sleeps took from 10 s to minutes there. The bounds
// are wide: the question is five seconds or several times that.
TEST_F(SpoolTest, EnqueueGivesUpAfterTheBusyTimeout) {
  ASSERT_TRUE(enqueue("bob", "a", "before", kv()));
  fs::remove(marker_path("bob"));
  auto holder = connect(spool_path("bob"));
  exec(holder, "BEGIN IMMEDIATE");

  // The steady clock is not moved by adjustments of the system time, which could otherwise distort
  // the measured wait.
  const auto start = std::chrono::steady_clock::now();
  auto r = enqueue("bob", "a", "blocked", kv());
  const auto waited = std::chrono::steady_clock::now() - start;
  exec(holder, "ROLLBACK");

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sqlite_code & 0xff, SQLITE_BUSY) << r.error().text();
  // The text shows where the wait ended: opening a spool that is already set up got past the held
  // lock, and the insert was what gave up.
  EXPECT_NE(r.error().text().find("insert message"), std::string::npos) << r.error().text();
  EXPECT_GE(waited, std::chrono::milliseconds(4500));  // it did wait rather than fail at once
  EXPECT_LT(waited, std::chrono::seconds(20));          // and gave up near the 5 s
  EXPECT_FALSE(fs::exists(marker_path("bob")));

  auto db = connect(spool_path("bob"));
  const auto all = rows(db);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].body, "before");
}

#ifndef _WIN32
// Several processes enqueue into one spool that none of them has created yet.
TEST_F(SpoolTest, ConcurrentProcessesStoreEveryMessageExactlyOnce) {
  constexpr int kWriters = 8;
  constexpr int kEach = 50;
  const fs::path kivery = kv();

  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    // No database is open in this process yet, which matters because an SQLite connection must not
    // be carried across a fork.
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      // Failures are counted, not asserted, since a googletest failure recorded in the child would
      // stay in the child's memory. The exit status carries the result to the parent, and _exit
      // skips the exit handlers inherited from it.
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        if (!enqueue("bob", fmt::format("w{}", w), fmt::format("{}-{}", w, i), kivery)) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << pid << " saw a failed enqueue";
  }

  auto db = connect(spool_path("bob"));
  std::set<std::string> bodies;
  std::set<std::int64_t> ids;
  for (const auto& row : rows(db)) {
    // insert() reports false for a body already in the set, which catches duplicates that the set
    // comparison below would swallow. That comparison in turn catches lost or foreign messages
    // among the 8 * 50 = 400 expected.
    EXPECT_TRUE(bodies.insert(row.body).second) << "stored twice: " << row.body;
    ids.insert(row.id);
  }
  std::set<std::string> expected;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) expected.insert(fmt::format("{}-{}", w, i));
  }
  EXPECT_EQ(bodies, expected);
  EXPECT_EQ(ids.size(), expected.size());
  // Whichever writer came first, the race to create the table must leave the usual schema.
  EXPECT_EQ(query_text(db, "SELECT sql FROM sqlite_master WHERE name = 'messages'"), kStoredMessagesSql);
}
#endif

TEST(UnixNow, WholeSecondsWithTheFractionDropped) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(detail::seconds_since_epoch(epoch), 0);
  // 1999 ms gives 1, not 2: the fraction is cut off, not rounded.
  EXPECT_EQ(detail::seconds_since_epoch(epoch + milliseconds(1999)), 1);
  EXPECT_EQ(detail::seconds_since_epoch(epoch + seconds(1700000000) + milliseconds(999)), 1700000000);

  const auto now = unix_now();
  EXPECT_GT(now, 1600000000);  // sanity: a clock set in this century
}

TEST(UnixNow, ClockBeforeEpochIsFatal) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  try {
    (void)detail::seconds_since_epoch(epoch - milliseconds(1500));
    FAIL() << "no FatalError";
  } catch (const FatalError& e) {
    const std::string what = e.what();
    // rfind with position 0 can match only at the start, so this tests for a prefix. The next
    // check wants the distance to the epoch in the message: 1500 ms appears as 1.5.
    EXPECT_EQ(what.rfind("System clock before UNIX epoch: ", 0), 0u) << what;
    EXPECT_NE(what.find("1.5"), std::string::npos) << what;
  }
}

TEST_F(SpoolTest, MarkerIgnoresMissingPerchAndNonPlainIds) {
  // Unlike enqueue, this call is given no directory, so the checks under kv() also show that it
  // finds the same one by itself.
  mark_has_messages("nobody");  // no perch directory: nothing happens
  EXPECT_FALSE(fs::exists(kv() / "nobody"));
  // Appended to the kivery directory, "../x" would name a neighbour of that directory, so the
  // checks look under vantle() instead of kv().
  mark_has_messages("../x");
  EXPECT_FALSE(fs::exists(vantle() / "x"));
  EXPECT_FALSE(fs::exists(vantle() / "x" / ".has-messages"));

  make_perch("dave");
  mark_has_messages("dave");
  EXPECT_TRUE(fs::is_regular_file(marker_path("dave")));
}

}  // namespace
}  // namespace kiv
