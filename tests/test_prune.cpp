// Removing a perch decides at the last moment, out of every sender's reach:
// a message stored after a prune or forget looked at the perch keeps the
// perch, and a send that was storing while the perch went fails instead of
// reporting a message that is gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "kiv/prune.hpp"
#include "support/temp_home.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

class Prune : public test::TempHomeTest {
 protected:
  void TearDown() override { detail::after_spool_opened = nullptr; }

  // An ended agent's perch with nothing pending: what a prune removes.
  void ended_perch(const std::string& id) {
    fs::create_directories(kivery_dir() / id);
    ASSERT_TRUE(enqueue(id, "alice", "read long ago", kivery_dir()).has_value());
    ASSERT_TRUE(mark_all(id));
  }

  static bool mark_all(const std::string& id) {
    auto db = open_spool(id, kivery_dir());
    return db && db->exec("UPDATE messages SET delivered = 1", "mark").has_value();
  }

  static std::int64_t pending(const std::string& id) {
    auto count = pending_count(id, kivery_dir());
    return count ? *count : -1;
  }
};

TEST_F(Prune, AnEndedPerchWithNothingPendingIsRemovedWithNothingLeftAside) {
  ended_perch("gone");
  const auto removal = remove_perch("gone", true, false);
  EXPECT_EQ(removal.result, Removal::Removed) << removal.detail;
  EXPECT_FALSE(fs::exists(kivery_dir() / "gone"));
  const fs::path aside = vantle_path() / "removing";
  EXPECT_TRUE(!fs::exists(aside) || fs::is_empty(aside)) << "a removal left its directory behind";
}

// The prune listed the perch as empty; a message came before it was removed.
TEST_F(Prune, AMessageStoredAfterTheListKeepsThePerchAndTheMessage) {
  ended_perch("carol");
  ASSERT_TRUE(enqueue("carol", "alice", "arrived during the question", kivery_dir()).has_value());
  const auto removal = remove_perch("carol", true, false);
  EXPECT_EQ(removal.result, Removal::Kept) << removal.detail;
  EXPECT_EQ(pending("carol"), 1);
  EXPECT_TRUE(fs::exists(kivery_dir() / "carol" / ".has-messages"));
}

// A send that opened the spool before the perch was moved aside and commits
// after the last look: either the last look cannot count (the send has the
// spool to itself) and the perch stays with the message, or the perch goes
// and the send fails; never a send that reports a message the removal took.
// Shared: another connection (a listener's, say) holds the spool open, so
// the send shares it and the last look counts before the send's commit.
TEST_F(Prune, ASendStoringWhileThePerchIsRemovedIsKeptOrFailsNeverLost) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "spool shared" : "spool alone");
    const std::string id = shared ? "dave" : "frank";
    ended_perch(id);
    std::optional<Database> other;
    if (shared) {
      auto db = open_spool(id, kivery_dir());
      ASSERT_TRUE(db.has_value());
      other.emplace(std::move(*db));
    }
    PerchRemoval removal;
    detail::after_spool_opened = [&] {
      detail::after_spool_opened = nullptr;
      removal = remove_perch(id, true, false);
    };
    const auto stored = enqueue(id, "alice", "in flight", kivery_dir());
    other.reset();
    if (stored) {
      EXPECT_EQ(removal.result, Removal::Kept) << removal.detail;
      EXPECT_EQ(pending(id), 1) << "the send reported a message that is gone";
    } else {
      // Removed; or, on Windows, moved aside and not all removed while the
      // send still had its files open (then they stay aside).
      EXPECT_NE(removal.result, Removal::Kept) << removal.detail;
      EXPECT_NE(stored.error().text().find("perch was removed"), std::string::npos) << stored.error().text();
    }
    if (shared) {
      EXPECT_FALSE(stored.has_value()) << "with the spool shared the last look counts and removes";
    }
  }
}

TEST_F(Prune, UnguardedRemovalTakesPendingMessagesToo) {
  ended_perch("erin");
  ASSERT_TRUE(enqueue("erin", "alice", "never read", kivery_dir()).has_value());
  EXPECT_EQ(remove_perch("erin", true, false).result, Removal::Kept);
  EXPECT_EQ(remove_perch("erin", true, true).result, Removal::Removed);
  EXPECT_FALSE(fs::exists(kivery_dir() / "erin"));
}

}  // namespace
}  // namespace kiv
