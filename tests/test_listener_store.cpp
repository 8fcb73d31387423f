// The listener's storing of frames against real spools in a temporary HOME:
// the order of acceptance, a stalled connection holding later frames back
// only for a while, many connection threads at once, and a spool that
// cannot be written.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/listener_store.hpp"
#include "common/kivery.hpp"
#include "common/sqlite.hpp"
#include "support/temp_home.hpp"

namespace kiv::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Stored {
  std::string from;
  std::string body;
  bool operator==(const Stored&) const = default;
};

class FrameStoreTest : public test::TempHomeTest {
 protected:
  std::vector<Stored> stored() const {
    const fs::path file = kivery_dir() / "bob" / "spool.db";
    std::vector<Stored> out;
    if (!fs::exists(file)) return out;
    auto db = Database::open(file, 5000);
    EXPECT_TRUE(db) << db.error().text();
    if (!db) return out;
    // The file is made a moment before its table.
    auto table = db->prepare("SELECT 1 FROM sqlite_master WHERE name = 'messages'", "test table");
    EXPECT_TRUE(table) << table.error().text();
    if (!table) return out;
    if (auto row = table->step(); !row || *row != Statement::Step::Row) return out;
    auto stmt = db->prepare("SELECT from_id, body FROM messages ORDER BY id", "test rows");
    EXPECT_TRUE(stmt) << stmt.error().text();
    if (!stmt) return out;
    for (auto step = stmt->step(); step && *step == Statement::Step::Row; step = stmt->step()) {
      out.push_back({stmt->column_text(0).value_or("?"), stmt->column_text(1).value_or("?")});
    }
    return out;
  }

  // Waits (bounded) until the spool holds `count` rows.
  bool wait_for_rows(std::size_t count) const {
    for (int i = 0; i < 1000; ++i) {
      if (stored().size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static Frame frame(std::string from, std::string body) { return Frame{std::move(from), std::move(body)}; }

  std::vector<std::string> notes;
  std::mutex notes_mutex;
  std::function<void(const std::string&)> note_taker() {
    return [this](const std::string& line) {
      std::lock_guard lock(notes_mutex);
      notes.push_back(line);
    };
  }
};

TEST_F(FrameStoreTest, FramesAreStoredInTheOrderTheirConnectionsWereAccepted) {
  FrameStore store(*PlainId::check("bob"), kivery_dir(), note_taker());
  const auto first = store.begin();
  const auto second = store.begin();
  const auto probe = store.begin();
  const auto third = store.begin();
  // They end in the opposite order, each connection on a thread of its own
  // that waits to hear whether its frame was kept; the probe brings none.
  std::atomic<int> kept{0};
  std::vector<std::thread> connections;
  const auto end = [&](std::uint64_t number, std::optional<Frame> f) {
    connections.emplace_back([&, number, f = std::move(f)]() mutable {
      if (store.end(number, std::move(f), "peer")) ++kept;
    });
  };
  end(third, frame("c", "3"));
  end(probe, std::nullopt);
  end(second, frame("b", "2"));
  end(first, frame("a", "1"));
  for (auto& connection : connections) connection.join();
  store.finish();
  EXPECT_EQ(kept.load(), 3);
  EXPECT_EQ(stored(), (std::vector<Stored>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_TRUE(fs::exists(kivery_dir() / "bob" / ".has-messages"));
  EXPECT_TRUE(notes.empty());
}

TEST_F(FrameStoreTest, AStalledConnectionHoldsLaterFramesBackOnlyForAWhile) {
  FrameStore store(*PlainId::check("bob"), kivery_dir(), note_taker());
  const auto stalled = store.begin();
  const auto quick = store.begin();
  // Stored, and confirmed, although the earlier connection has not ended.
  EXPECT_TRUE(store.end(quick, frame("q", "quick"), "peer q"));
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_TRUE(store.end(stalled, frame("s", "late"), "peer s"));
  store.finish();
  EXPECT_EQ(stored(), (std::vector<Stored>{{"q", "quick"}, {"s", "late"}}));
}

TEST_F(FrameStoreTest, ManyConnectionThreadsEveryFrameOnceEachSendersOrderKept) {
  constexpr int kThreads = 16;
  constexpr int kEach = 150;
  {
    FrameStore store(*PlainId::check("bob"), kivery_dir(), note_taker());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&store, t] {
        for (int i = 0; i < kEach; ++i) {
          const auto number = store.begin();
          EXPECT_TRUE(store.end(number, Frame{fmt::format("s{}", t), fmt::format("{}", i)}, "peer"));
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }  // the destructor stores the rest
  const auto all = stored();
  ASSERT_EQ(all.size(), std::size_t{kThreads} * kEach);
  std::vector<int> next(kThreads, 0);
  for (const auto& row : all) {
    const int sender = std::stoi(row.from.substr(1));
    ASSERT_EQ(std::stoi(row.body), next[sender]) << "sender " << row.from << " out of order or twice";
    ++next[sender];
  }
  EXPECT_TRUE(notes.empty());
}

// A reader holds the spool for a while as one sender's large frames keep
// coming: they wait with their connection threads, and still every frame is
// stored once, in the order of its connection, and each connection hears so.
TEST_F(FrameStoreTest, ASpoolHeldByAReaderKeepsTheOrderOfLargeFramesAndConfirmsEach) {
  constexpr std::size_t kFrames = 72;
  constexpr std::size_t kBody = 2u * 1024u * 1024u;
  // 144 MiB of commits can take longer than a sender waits on a slow disk
  // (or under Wine); this is about order and confirmation, not deadlines.
  FrameStore store(*PlainId::check("bob"), kivery_dir(), note_taker(),
                   FrameStore::Timing{std::chrono::minutes(10), FrameStore::kStoreAttemptBound});
  store.end(store.begin(), frame("s", "first"), "peer");
  ASSERT_TRUE(wait_for_rows(1));

  auto reader = Database::open(kivery_dir() / "bob" / "spool.db", 5000);
  ASSERT_TRUE(reader) << reader.error().text();
  ASSERT_TRUE(reader->exec("BEGIN IMMEDIATE", "hold the spool"));
  std::vector<std::thread> connections;
  for (std::size_t i = 0; i < kFrames; ++i) {
    // One connection after the other, as one sender makes them.
    const auto number = store.begin();
    connections.emplace_back([&store, number, i] {
      EXPECT_TRUE(store.end(number, frame("s", fmt::format("{} {}", i, std::string(kBody, 'x'))), "peer"));
    });
    std::this_thread::sleep_for(5ms);
  }
  // Long enough for every waiting frame to have waited out its turn.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(reader->exec("COMMIT", "let the spool go"));
  for (auto& connection : connections) connection.join();
  store.finish();

  const auto all = stored();
  ASSERT_EQ(all.size(), kFrames + 1);
  for (std::size_t i = 0; i < kFrames; ++i) {
    const std::string& body = all[i + 1].body;
    EXPECT_EQ(body.substr(0, body.find(' ')), std::to_string(i)) << "row " << i + 1;
  }
  EXPECT_TRUE(notes.empty());
}

TEST_F(FrameStoreTest, FramesThatCannotBeStoredAreEachReportedAndRefused) {
  // A file where the perch directory should be.
  fs::create_directories(kivery_dir());
  write(kivery_dir() / "bob", "not a directory");
  {
    FrameStore store(*PlainId::check("bob"), kivery_dir(), note_taker());
    const auto a = store.begin();
    const auto b = store.begin();
    EXPECT_FALSE(store.end(a, frame("alice", "hello"), "127.0.0.1:5000"));
    EXPECT_FALSE(store.end(b, frame("carol", "hi"), "127.0.0.1:5001"));
    store.finish();
  }
  std::lock_guard lock(notes_mutex);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_NE(notes[0].find("refused the message from 127.0.0.1:5000 (5 bytes, sender \"alice\"): it could not be stored"),
            std::string::npos)
      << notes[0];
  EXPECT_NE(notes[1].find("sender \"carol\""), std::string::npos) << notes[1];
  EXPECT_EQ(fs::file_size(kivery_dir() / "bob"), 15u);
}

// A spool locked past the first attempt's busy wait: the next attempt stores
// the message once. Past the deadline no attempt begins, so a sender that has
// stopped waiting (and stored the message itself) never sees it kept twice.
TEST_F(FrameStoreTest, ARetriedStoreKeepsTheMessageOnceAndNoAttemptBeginsPastTheDeadline) {
  struct Case {
    const char* name;
    FrameStore::Timing timing;
    bool kept;
  };
  const Case cases[] = {
      {"in time", FrameStore::Timing{}, true},
      {"past the deadline", FrameStore::Timing{std::chrono::milliseconds(1500), std::chrono::milliseconds(500)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(kivery_dir() / "bob");
    {
      FrameStore store(*PlainId::check("bob"), kivery_dir(), note_taker(), c.timing);
      EXPECT_TRUE(store.end(store.begin(), frame("s", "first"), "peer"));
      auto holder = Database::open(kivery_dir() / "bob" / "spool.db", 5000);
      ASSERT_TRUE(holder) << holder.error().text();
      ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE", "hold the spool"));
      std::thread release([&holder] {
        // Past the first attempt's 5 s busy wait, well within the second's.
        std::this_thread::sleep_for(6500ms);
        (void)holder->exec("COMMIT", "let the spool go");
      });
      EXPECT_EQ(store.end(store.begin(), frame("s", "second"), "peer"), c.kept);
      release.join();
      store.finish();
    }
    std::vector<Stored> expected{{"s", "first"}};
    if (c.kept) expected.push_back({"s", "second"});
    EXPECT_EQ(stored(), expected);
  }
}

}  // namespace
}  // namespace kiv::agent
