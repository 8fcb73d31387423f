// The list command against a temporary HOME: crafted perches, real spools,
// real child processes.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "kiv/list.hpp"
#include "support/child.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;

namespace kiv {
namespace {

// One listed perch as "id|pending|state|online|live", for whole-list comparisons.
std::string show(const PerchInfo& p) {
  return p.id + "|" + std::to_string(p.pending) + "|" + p.state + "|" + (p.online ? "online" : "offline") + "|" +
         (p.is_live ? "live" : "-");
}

std::vector<std::string> show(const std::vector<PerchInfo>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(show(p));
  return out;
}

std::vector<std::string> ids(const std::vector<PerchInfo>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.id);
  return out;
}

struct Flags {
  bool online_only = false;
  bool live_only = false;
  bool include_ondrel = false;
};

ListOutcome list(Flags f) { return list_result(f.online_only, f.live_only, f.include_ondrel); }

class ListTest : public test::TempHomeTest {
 protected:
  fs::path perch(std::string_view id) const { return join(kivery(), id); }

  // A perch directory with an optional `ready` marker and info.json text.
  void add_perch(std::string_view id, bool ready, const std::optional<std::string>& info) {
    make_perch(id);
    if (ready) write(perch(id) / "ready", "");
    if (info) write(perch(id) / "info.json", *info);
  }

  test::Child live_;
  const std::string live_pid_ = std::to_string(live_.pid());
  const std::string dead_pid_ = std::to_string(test::dead_pid());
};

TEST_F(ListTest, EmptyOrMissingKiveryGivesTwoEmptyLists) {
  const auto outcome = list({});
  EXPECT_TRUE(outcome.online.empty());
  EXPECT_TRUE(outcome.offline.empty());
  EXPECT_TRUE(fs::is_directory(kivery()));  // created on the way
}

TEST_F(ListTest, KiveryThatCannotBeListedGivesTwoEmptyLists) {
  write(kivery(), "a file where the directory should be");
  const auto outcome = list({});
  EXPECT_TRUE(outcome.online.empty());
  EXPECT_TRUE(outcome.offline.empty());
}

// One perch at a time: where it lands, with which state, under which flags.
TEST_F(ListTest, EachPerchIsPlacedByItsMarkerDescriptorProcessesAndTheFlags) {
  enum class Where { Absent, Online, Offline };
  struct Case {
    const char* name;
    bool ready;
    std::optional<std::string> info;
    Flags flags;
    Where where;
    const char* state = "";
    bool is_live = false;
  };
  const auto info = [](const char* state, const std::string& pid, const std::string& parent = "") {
    return std::optional<std::string>(descriptor(state, pid, parent));
  };
  const std::string& L = live_pid_;
  const std::string& D = dead_pid_;
  const std::optional<std::string> none;
  const Flags all_on{true, true, true};
  const Flags ondrel{false, false, true};
  const Flags online_only{true, false, false};
  const Flags live_only{false, true, false};

  const std::vector<Case> cases = {
      // A `ready` marker alone is enough to be online, never to be live.
      {"ready-no-info", true, none, {}, Where::Online, "unknown", false},
      {"ready-no-info-online-only", true, none, online_only, Where::Online, "unknown", false},
      {"ready-no-info-live-only", true, none, live_only, Where::Absent},
      {"ready-malformed-info", true, std::string("{\"pid\":"), {}, Where::Online, "unknown", false},
      {"ready-capitalised-state", true, info("Listener", L), {}, Where::Online, "unknown", false},
      // Neither marker nor descriptor: not a perch anyone can reach.
      {"nothing", false, none, {}, Where::Absent},
      {"nothing-ondrel", false, none, ondrel, Where::Absent},
      {"malformed-no-ready", false, std::string("not json"), {}, Where::Absent},
      // States that are never listed, whatever the flags and liveness.
      {"tolm", true, info("tolm", L), ondrel, Where::Absent},
      {"ruvel", true, info("ruvel", L), ondrel, Where::Absent},
      {"working", true, info("working", L), ondrel, Where::Absent},
      {"working-offline", false, info("working", L), ondrel, Where::Absent},
      {"tolm-all-flags", true, info("tolm", L), all_on, Where::Absent},
      // Ondrel only on request.
      {"ondrel-hidden", true, info("ondrel", L), {}, Where::Absent},
      {"ondrel-shown", true, info("ondrel", L), ondrel, Where::Online, "ondrel", false},
      {"ondrel-offline", false, info("ondrel", L), ondrel, Where::Offline, "ondrel", false},
      // A descriptor without `ready` is offline, and online_only drops it.
      {"listener-no-ready", false, info("listener", L), {}, Where::Offline, "listener", false},
      {"listener-no-ready-online-only", false, info("listener", L), online_only, Where::Absent},
      {"live-no-ready", false, info("live", L), {}, Where::Offline, "live", true},
      {"live-no-ready-live-only", false, info("live", L), live_only, Where::Offline, "live", true},
      {"live-no-ready-all-flags", false, info("live", L), all_on, Where::Absent},
      // live_only keeps Live descriptors only.
      {"listener-live-only", true, info("listener", L), live_only, Where::Absent},
      {"live-live-only", true, info("live", L), live_only, Where::Online, "live", true},
      {"live-all-flags", true, info("live", L), all_on, Where::Online, "live", true},
      // The recorded processes.
      {"live-pid", true, info("listener", L), {}, Where::Online, "listener", false},
      {"dead-pid-live-parent", true, info("listener", D, L), {}, Where::Online, "listener", false},
      {"dead-pid-dead-parent", true, info("listener", D, D), {}, Where::Offline, "listener", false},
      {"dead-pid-no-parent", true, info("live", D), {}, Where::Offline, "live", true},
      {"dead-pid-null-parent", true, info("listener", D, "null"), {}, Where::Offline, "listener", false},
      {"dead-pid-no-parent-online-only", true, info("live", D), online_only, Where::Absent},
      {"text-pid", true, info("listener", "\"" + D + "\""), {}, Where::Online, "listener", false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(kivery());
    add_perch(c.name, c.ready, c.info);
    const auto outcome = list(c.flags);

    std::vector<std::string> online, offline;
    const std::string expected = std::string(c.name) + "|0|" + c.state + "|" +
                                 (c.where == Where::Online ? "online" : "offline") + "|" + (c.is_live ? "live" : "-");
    if (c.where == Where::Online) online.push_back(expected);
    if (c.where == Where::Offline) offline.push_back(expected);
    EXPECT_EQ(show(outcome.online), online);
    EXPECT_EQ(show(outcome.offline), offline);
    // Listing never touches the markers or the descriptor.
    EXPECT_EQ(fs::exists(perch(c.name) / "ready"), c.ready);
    EXPECT_EQ(fs::exists(perch(c.name) / "info.json"), c.info.has_value());
  }
}

TEST_F(ListTest, BothListsAreOrderedByTheBytesOfTheNames) {
  for (const char* name : {"b", "C", "a", "ab", "\xC3\xA9", ".hidden", "Z"}) {
    const bool online = std::string(name) != "b" && std::string(name) != ".hidden" && std::string(name) != "Z";
    add_perch(name, online, descriptor("listener", live_pid_));
  }
  const auto outcome = list({});
  EXPECT_EQ(ids(outcome.online), (std::vector<std::string>{"C", "a", "ab", "\xC3\xA9"}));
  EXPECT_EQ(ids(outcome.offline), (std::vector<std::string>{".hidden", "Z", "b"}));
}

// Enough perches to be looked at on several threads: every one in its place
// with its own state, count and online test, and the flags still filter.
TEST_F(ListTest, AManyPerchKiveryListsEveryPerchInOrder) {
  constexpr int kPerches = 400;
  // An id that names no process anywhere: odd (Windows ids are multiples of
  // 4) and above Linux's largest. An ended child's id would not do here: the
  // hundreds of probes start processes of their own (tasklist on Windows),
  // and Wine hands a freed id out again at once.
  const std::string no_process = "2000000003";
  std::vector<std::string> online;
  std::vector<std::string> offline;
  std::vector<std::string> live_online;
  for (int i = 0; i < kPerches; ++i) {
    const std::string id = fmt::format("p{:03}", i);
    const bool ready = i % 2 == 0;
    const bool alive = i % 3 != 0;
    const char* state = i % 5 == 0 ? "listener" : "live";
    add_perch(id, ready, descriptor(state, alive ? live_pid_ : no_process));
    for (int m = 0; m < i % 4; ++m) ASSERT_TRUE(enqueue(id, "x", "y", kivery_dir()));
    const bool is_online = ready && alive;
    const bool is_live = std::string(state) == "live";
    const std::string line = fmt::format("{}|{}|{}|{}|{}", id, i % 4, state, is_online ? "online" : "offline",
                                         is_live ? "live" : "-");
    (is_online ? online : offline).push_back(line);
    if (is_online && is_live) live_online.push_back(line);
  }
  const auto outcome = list({});
  EXPECT_EQ(show(outcome.online), online);
  EXPECT_EQ(show(outcome.offline), offline);
  const auto filtered = list({.online_only = true, .live_only = true});
  EXPECT_EQ(show(filtered.online), live_online);
  EXPECT_TRUE(filtered.offline.empty());
}

TEST_F(ListTest, OnlyDirectoriesAndLinksToDirectoriesArePerches) {
  add_perch("real", true, std::nullopt);
  write(kivery() / ".registry", "");
  write(kivery() / ".session-cache", "x\n");
  write(kivery() / "plain-file", "");
  test::TempDir elsewhere;
  write(elsewhere.path() / "target-perch" / "ready", "");
  write(elsewhere.path() / "a-file", "");
  std::error_code ec;
  fs::create_directory_symlink(elsewhere.path() / "target-perch", kivery() / "linked", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  fs::create_symlink(elsewhere.path() / "a-file", kivery() / "link-to-file");
  fs::create_symlink(elsewhere.path() / "gone", kivery() / "dangling");

  const auto outcome = list({});
  EXPECT_EQ(show(outcome.online), (std::vector<std::string>{"linked|0|unknown|online|-", "real|0|unknown|online|-"}));
  EXPECT_TRUE(outcome.offline.empty());
}

TEST_F(ListTest, PendingCountsWaitingUnexpiredMessages) {
  add_perch("busy", false, descriptor("listener", live_pid_));
  add_perch("broken", true, std::nullopt);
  fs::create_directories(perch("broken") / "spool.db");  // cannot be opened

  for (const char* body : {"one", "two"}) {
    ASSERT_TRUE(enqueue("busy", "from", body, kivery_dir()));
  }
  {
    auto db = Database::open(perch("busy") / "spool.db", 5000);
    ASSERT_TRUE(db) << db.error().text();
    const std::int64_t now = unix_now();
    struct Row {
      std::int64_t created_at, ttl, delivered;
    };
    for (const Row& r : {Row{now, 0, 1},            // delivered
                         Row{now, 0, 7},            // any non-zero value is delivered
                         Row{now - 100, 10, 0},     // expired
                         Row{now - 10, 3600, 0},    // lifetime not yet over: pending
                         Row{now - 100000, -5, 0}}) {  // negative lifetime never expires: pending
      auto stmt = db->prepare(
          "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES ('x', 'y', ?1, ?2, ?3)",
          "insert");
      ASSERT_TRUE(stmt) << stmt.error().text();
      stmt->bind(1, r.created_at).bind(2, r.ttl).bind(3, r.delivered);
      ASSERT_TRUE(stmt->run());
    }
  }

  const auto outcome = list({});
  EXPECT_EQ(show(outcome.online), (std::vector<std::string>{"broken|0|unknown|online|-"}));
  EXPECT_EQ(show(outcome.offline), (std::vector<std::string>{"busy|4|listener|offline|-"}));
}

#ifndef _WIN32
TEST_F(ListTest, IllFormedNameIsShownWithReplacementCharacterAndKeepsItsBytePlace) {
  for (const char* name : {"bad\xFF", "bada", "bad~"}) add_perch(name, true, std::nullopt);
  const auto outcome = list({});
  EXPECT_EQ(ids(outcome.online), (std::vector<std::string>{"bada", "bad~", "bad\xEF\xBF\xBD"}));
  EXPECT_TRUE(outcome.offline.empty());
  // Counting did not invent a perch under the shown name.
  EXPECT_FALSE(fs::exists(perch("bad\xEF\xBF\xBD")));
}
#endif

}  // namespace
}  // namespace kiv
