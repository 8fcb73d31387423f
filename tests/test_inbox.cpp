// The reading side of the spool: which messages are pending, marking them
// delivered, draining old rows, and the `.has-messages` marker, which must
// never be missing while a message is pending, also while senders store
// messages during a read.
#include <sqlite3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/inbox.hpp"
#include "agent/inbox_json.hpp"
#include "agent/inbox_reader.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "support/temp_home.hpp"
#ifndef _WIN32
#include "support/kiv_tool.hpp"
#endif

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef _WIN32
#include <windows.h>
#endif
#ifdef __linux__
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#endif

namespace fs = std::filesystem;

namespace kiv::agent {
namespace {

class InboxTest : public test::TempHomeTest {
 protected:
  fs::path marker(std::string_view id) { return kivery() / std::string(id) / ".has-messages"; }

  // `count` messages from "alice" stored in one statement, as many senders would.
  void send_many(std::string_view id, int count, std::string_view body) {
    send(id, body);
    exec(id, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                         "INSERT INTO messages (from_id, body, created_at) SELECT 'alice', '{}', {} FROM n",
                         count - 1, body, unix_now()));
  }

  void send(std::string_view id, std::string_view body, std::string_view from = "alice") {
    ASSERT_TRUE(enqueue(id, from, body, kivery_dir()).has_value());
  }

  // Runs SQL on the perch's spool with a plain connection (rows that other
  // writers may store: lifetimes, delivered flags).
  void exec(std::string_view id, const std::string& sql) {
    auto db = Database::open(kivery() / std::string(id) / "spool.db", 5000);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec(sql.c_str(), "test statement").has_value()) << sql;
  }

  std::vector<std::string> bodies(const std::vector<InboxMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.body);
    return out;
  }

  std::vector<InboxMessage> pending(std::string_view id, std::size_t limit = 0) {
    auto r = pending_messages(id, limit);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : std::vector<InboxMessage>{};
  }
};

TEST_F(InboxTest, PendingIsOldestFirstWithoutDeliveredOrExpiredRowsAndHonoursTheLimit) {
  send("bob", "one");
  send("bob", "two", "carol");
  send("bob", "three");
  send("bob", "four");
  const std::int64_t now = unix_now();
  exec("bob", "UPDATE messages SET delivered = 7 WHERE body = 'two'");
  // Expired a second ago; not yet expired; never expiring.
  exec("bob", fmt::format("UPDATE messages SET created_at = {}, ttl_seconds = 60 WHERE body = 'three'", now - 61));
  exec("bob", fmt::format("UPDATE messages SET created_at = {}, ttl_seconds = 60 WHERE body = 'four'", now - 30));
  exec("bob", "UPDATE messages SET ttl_seconds = -5 WHERE body = 'one'");

  const auto all = pending("bob");
  EXPECT_EQ(bodies(all), (std::vector<std::string>{"one", "four"}));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].from, "alice");
  EXPECT_LT(all[0].id, all[1].id);
  EXPECT_EQ(bodies(pending("bob", 1)), (std::vector<std::string>{"one"}));
}

// A reader that shows only bodies up to a size gets the longer ones without
// their bodies, with their size in bytes (not characters).
TEST_F(InboxTest, BodiesPastTheSizeAreNotReadButMeasuredInBytes) {
  std::string two_byte_chars;  // 9000 characters, 18000 bytes
  for (int i = 0; i < 9000; ++i) two_byte_chars += "\xc3\xa9";
  struct Case {
    const char* name;
    std::string body;
    bool left_out;
  };
  const Case cases[] = {
      {"small", "hello", false},
      {"4 MiB", std::string(4 * 1024 * 1024, 'a'), true},
      {"exactly the size", std::string(16 * 1024, 'b'), false},
      {"one byte more", std::string(16 * 1024 + 1, 'c'), true},
      {"fewer characters than bytes", two_byte_chars, true},
      {"another 4 MiB", std::string(4 * 1024 * 1024, 'd'), true},
      {"last", "bye", false},
  };
  for (const Case& c : cases) send("bob", c.body);

  auto within = pending_messages_within("bob", 0, 16 * 1024);
  ASSERT_TRUE(within.has_value()) << within.error().text();
  ASSERT_EQ(within->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const InboxMessage& m = (*within)[i];
    EXPECT_EQ(m.from, "alice");
    EXPECT_EQ(m.body_bytes, cases[i].body.size());
    EXPECT_EQ(m.body_left_out, cases[i].left_out);
    EXPECT_EQ(m.body, cases[i].left_out ? std::string() : cases[i].body);
  }
  // The limit counts messages as before, and nothing was marked.
  auto two = pending_messages_within("bob", 2, 16 * 1024);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);
  EXPECT_EQ(*pending_count("bob", kivery_dir()), static_cast<std::int64_t>(std::size(cases)));
}

TEST_F(InboxTest, AMissingSpoolHoldsNothingAndNothingIsCreated) {
  EXPECT_TRUE(pending("nobody").empty());
  EXPECT_TRUE(mark_delivered("nobody", {1, 2}).has_value());
  EXPECT_FALSE(has_messages_marker("nobody"));
  EXPECT_FALSE(fs::exists(kivery() / "nobody"));
  for (const char* id : {"", ".", "..", "a/b", "a:b", "a\\b"}) {
    EXPECT_FALSE(pending_messages(id).has_value()) << id;
    EXPECT_FALSE(mark_delivered(id, {}).has_value()) << id;
    EXPECT_FALSE(has_messages_marker(id)) << id;
  }
}

// A marker left on a perch that has no spool (a spool removed by hand, a
// perch copied without it) is cleared by the next read that finds nothing,
// by every kind of reader, and no spool is made for it.
TEST_F(InboxTest, AStaleMarkerOnAPerchWithoutASpoolIsClearedByARead) {
  struct Reader {
    const char* name;
    std::function<bool()> read;
  };
  const fs::path kivery = kivery_dir();
  const Reader readers[] = {
      {"kiv inbox", [&] { return read_inbox("bob", kivery, {}, [](const InboxMessage&) { return true; }).has_value(); }},
      {"marking nothing", [&] { return mark_delivered("bob", {}, kivery).has_value(); }},
  };
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    write(marker("bob"), "");
    ASSERT_TRUE(has_messages_marker("bob"));
    EXPECT_TRUE(reader.read());
    EXPECT_FALSE(has_messages_marker("bob")) << "the stale marker stayed";
    EXPECT_FALSE(fs::exists(kivery / "bob" / "spool.db"));
  }
  // A peek changes nothing.
  write(marker("bob"), "");
  ASSERT_TRUE(read_inbox("bob", kivery, {0, true}, [](const InboxMessage&) { return true; }).has_value());
  EXPECT_TRUE(has_messages_marker("bob"));
}

TEST_F(InboxTest, MarkingSetsExactlyTheGivenRowsAndSettlesTheMarker) {
  send("bob", "one");
  send("bob", "two");
  ASSERT_TRUE(has_messages_marker("bob"));
  const auto first = pending("bob");
  ASSERT_EQ(first.size(), 2u);

  ASSERT_TRUE(mark_delivered("bob", {first[0].id, 9999}).has_value());
  EXPECT_EQ(bodies(pending("bob")), (std::vector<std::string>{"two"}));
  EXPECT_TRUE(has_messages_marker("bob"));
  EXPECT_EQ(*pending_count("bob", kivery_dir()), 1);

  // A marker lost while a message is pending (a stop removes it) comes back.
  fs::remove(marker("bob"));
  ASSERT_TRUE(mark_delivered("bob", {}).has_value());
  EXPECT_TRUE(has_messages_marker("bob"));

  ASSERT_TRUE(mark_delivered("bob", {first[1].id}).has_value());
  EXPECT_TRUE(pending("bob").empty());
  EXPECT_FALSE(has_messages_marker("bob"));
  EXPECT_EQ(*pending_count("bob", kivery_dir()), 0);
}

TEST_F(InboxTest, DrainingKeepsTheNewestDeliveredAndEveryPendingRow) {
  // 1000 messages read one batch at a time: the spool stays small enough for
  // the doctor's capacity check (100 rows, 512000 characters).
  const std::string body(600, 'x');
  for (int round = 0; round < 10; ++round) {
    send_many("reader", 100, body);
    std::vector<std::int64_t> ids;
    for (const auto& m : pending("reader")) ids.push_back(m.id);
    ASSERT_EQ(ids.size(), 100u);
    ASSERT_TRUE(mark_delivered("reader", ids).has_value());
  }
  auto totals = spool_totals("reader", kivery_dir());
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(totals->rows, kKeptDeliveredMessages);

  // Unread messages are never drained, expired ones are.
  send_many("lazy", 150, body);
  send("lazy", "expired");
  exec("lazy", "UPDATE messages SET created_at = 1000, ttl_seconds = 5 WHERE body = 'expired'");
  ASSERT_TRUE(mark_delivered("lazy", {}).has_value());
  totals = spool_totals("lazy", kivery_dir());
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(totals->rows, 150);
  EXPECT_EQ(*pending_count("lazy", kivery_dir()), 150);
}

// Senders store messages while one reader reads and marks: afterwards every
// message was read exactly once, and whenever the reader stops, a pending
// message has its marker.
TEST_F(InboxTest, ConcurrentSendersNeverLeaveAPendingMessageWithoutItsMarker) {
  constexpr int kSenders = 3;
  constexpr int kEach = 60;
  const fs::path kivery = kivery_dir();
  std::atomic<int> finished{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) (void)enqueue("bob", fmt::format("s{}", s), fmt::format("{}", i), kivery);
      ++finished;
    });
  }
  std::vector<std::int64_t> seen;
  // Bounded: the reads end once every message was read, once the senders
  // are done and nothing is left to read, or after 60 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen.size() < kSenders * kEach && std::chrono::steady_clock::now() < deadline) {
    const bool senders_done = finished == kSenders;
    auto r = read_inbox("bob", kivery, {}, [&](const InboxMessage& m) {
      seen.push_back(m.id);
      return true;
    });
    ASSERT_TRUE(r.has_value()) << r.error().text();
    if (senders_done && r->shown == 0 && *pending_count("bob", kivery) == 0) break;
    // Once every sender is done (each writes its marker right after its
    // row), what is pending between two reads must be announced.
    if (finished == kSenders) {
      auto count = pending_count("bob", kivery);
      ASSERT_TRUE(count.has_value());
      if (*count > 0) {
        EXPECT_TRUE(has_messages_marker("bob"));
      }
    }
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(seen.size(), std::size_t{kSenders * kEach}) << "messages were lost or never read";
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a message was read twice";
  EXPECT_EQ(*pending_count("bob", kivery), 0);
  // A sender's marker may land after the reader emptied the spool (its row
  // was read already): a marker with nothing behind it, which the next read
  // clears.
  auto last = read_inbox("bob", kivery, {}, [&](const InboxMessage&) {
    ADD_FAILURE() << "nothing should be left to show";
    return true;
  });
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(has_messages_marker("bob"));
}

// A message stored between a reader's commit and its second count (the
// count it decides on the marker by) keeps the marker, in every case the
// reader starts from: the marker there or not, the message read or not.
TEST_F(InboxTest, AMessageStoredRightAfterTheReadersCommitKeepsTheMarker) {
  struct Case {
    const char* name;
    bool mark_the_read_one;
  };
  const Case cases[] = {{"marking what was read", true}, {"marking nothing", false}};
  const fs::path kivery = kivery_dir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    send("bob", "read");
    const auto waiting = pending("bob");
    ASSERT_EQ(waiting.size(), 1u);
    std::vector<std::int64_t> ids;
    if (c.mark_the_read_one) {
      for (const auto& m : waiting) ids.push_back(m.id);
    } else {
      // Nothing left pending before the reader runs.
      exec("bob", "UPDATE messages SET delivered = 1");
    }
    // Another connection keeps the spool open, so the reader shares the
    // file and a sender can store in the window.
    auto holder = open_spool("bob", kivery);
    ASSERT_TRUE(holder.has_value());
    int stored = 0;
    detail::after_mark_commit = [&] {
      if (enqueue("bob", "carol", "in the window", kivery)) ++stored;
    };
    const auto r = mark_delivered("bob", ids, kivery);
    detail::after_mark_commit = nullptr;
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(stored, 1);
    ASSERT_EQ(*pending_count("bob", kivery), 1);
    EXPECT_TRUE(has_messages_marker("bob")) << "a pending message without its marker";
    // Read out for the next case.
    ASSERT_TRUE(read_inbox("bob", kivery, {}, [](const InboxMessage&) { return true; }).has_value());
    ASSERT_FALSE(has_messages_marker("bob"));
  }
}

TEST_F(InboxTest, AFailedShowStopsTheReadAndLeavesTheRestPending) {
  for (int i = 0; i < 5; ++i) send("bob", fmt::format("m{}", i));
  int calls = 0;
  auto r = read_inbox("bob", kivery_dir(), {}, [&](const InboxMessage&) { return ++calls <= 2; });
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->output_failed);
  EXPECT_EQ(r->shown, 2u);
  EXPECT_EQ(bodies(pending("bob")), (std::vector<std::string>{"m2", "m3", "m4"}));
  EXPECT_TRUE(has_messages_marker("bob"));

  // --peek shows without marking; a limit stops early.
  calls = 0;
  r = read_inbox("bob", kivery_dir(), {2, true}, [&](const InboxMessage&) { return ++calls > 0; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->shown, 2u);
  EXPECT_EQ(pending("bob").size(), 3u);
}

#ifndef _WIN32
// A spool this user may only read (made read-only, or another user's copy):
// every reader that does not write still reads it, whether it first tries to
// have the file to itself or not.
TEST_F(InboxTest, ASpoolThatCanOnlyBeReadIsStillRead) {
  send("bob", "one");
  send("bob", "two");
  const fs::path kivery = kivery_dir();
  fs::permissions(kivery / "bob" / "spool.db", fs::perms::owner_read);
  // Root may write whatever the mode says: the readers then run as nobody,
  // who is given the workspace.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::lchown(home().c_str(), 65534, 65534), 0);
    for (const auto& entry : fs::recursive_directory_iterator(home())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
    }
  }

  struct Reader {
    const char* name;
    std::function<std::string()> read;
  };
  // What a reader got, or its error.
  const auto text = [](const auto& r, auto&& show) -> std::string {
    return r ? show(*r) : "error: " + r.error().text();
  };
  const auto joined = [](const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, ",")); };
  const Reader readers[] = {
      {"pending messages",
       [&] {
         return text(pending_messages("bob", 0, kivery), [&](const auto& m) { return joined(bodies(m)); });
       }},
      {"a peek",
       [&] {
         std::vector<std::string> shown;
         const auto r = read_inbox("bob", kivery, {0, true}, [&](const InboxMessage& m) {
           shown.push_back(m.body);
           return true;
         });
         return text(r, [&](const ReadOutcome&) { return joined(shown); });
       }},
      {"the pending count",
       [&] { return text(pending_count("bob", kivery), [](std::int64_t n) { return fmt::format("{}", n); }); }},
      {"the totals",
       [&] {
         return text(spool_totals("bob", kivery), [](const SpoolTotals& t) { return fmt::format("{} rows", t.rows); });
       }},
  };
  const std::string expected[] = {"one,two", "one,two", "2", "2 rows"};

  for (std::size_t i = 0; i < std::size(readers); ++i) {
    SCOPED_TRACE(readers[i].name);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(out[0]);
      if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
      const std::string got = readers[i].read();
      ::_exit(::write(out[1], got.data(), got.size()) == static_cast<ssize_t>(got.size()) ? 0 : 4);
    }
    ::close(out[1]);
    std::string got;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(got, expected[i]);
  }
}
#endif

#ifndef _WIN32
// A perch that is a link, re-pointed (atomically, as a rename of a new link
// over it) at a chosen step of an operation: every operation takes the
// spool, the marker and the marks from the directory it resolved first.
class RelinkedPerchTest : public InboxTest {
 protected:
  void SetUp() override {
    fs::create_directories(kivery());
    fs::create_directories(first);
    fs::create_directories(second);
    fs::create_directory_symlink(first, kivery() / "bob");
  }
  void TearDown() override {
    detail::after_mark_commit = nullptr;
    kiv::detail::after_spool_opened = nullptr;
  }
  void point_at(const fs::path& target) {
    const fs::path fresh = kivery() / "bob.new";
    fs::create_directory_symlink(target, fresh);
    fs::rename(fresh, kivery() / "bob");
  }
  std::int64_t pending_in(const fs::path& dir) {
    auto r = pending_messages_in(dir, 0);
    EXPECT_TRUE(r.has_value());
    return r ? static_cast<std::int64_t>(r->size()) : -1;
  }

  const fs::path first = home() / "first";
  const fs::path second = home() / "second";
};

TEST_F(RelinkedPerchTest, ASendWritesItsMarkerBesideTheSpoolThatHoldsItsMessage) {
  const fs::path kivery = kivery_dir();
  kiv::detail::after_spool_opened = [&] { point_at(second); };
  ASSERT_TRUE(enqueue("bob", "alice", "hello", kivery).has_value());
  kiv::detail::after_spool_opened = nullptr;
  EXPECT_EQ(pending_in(first), 1);
  EXPECT_TRUE(fs::exists(first / ".has-messages")) << "the message is pending without its marker";
  EXPECT_FALSE(fs::exists(second / "spool.db"));
  EXPECT_FALSE(fs::exists(second / ".has-messages"));
}

TEST_F(RelinkedPerchTest, AReadMarksWhatItShowedInTheSpoolItReadAndSettlesThatMarker) {
  const fs::path kivery = kivery_dir();
  // Two spools whose messages have the same ids.
  send("bob", "first 1");
  send("bob", "first 2");
  point_at(second);
  send("bob", "second 1");
  send("bob", "second 2");
  point_at(first);

  std::vector<std::string> shown;
  auto r = read_inbox("bob", kivery, {}, [&](const InboxMessage& m) {
    if (shown.empty()) point_at(second);
    shown.push_back(m.body);
    return true;
  });
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(shown, (std::vector<std::string>{"first 1", "first 2"}));
  EXPECT_EQ(pending_in(first), 0) << "what was shown is still pending";
  EXPECT_FALSE(fs::exists(first / ".has-messages"));
  EXPECT_EQ(pending_in(second), 2) << "messages never shown were marked";
  EXPECT_TRUE(fs::exists(second / ".has-messages"));
}
#endif

#ifdef __linux__
// Runs `work` in a child process and kills it (SIGKILL) the moment the file
// system reports `events` on the file `name` in `dir`; true when it was
// killed so (false when the event never came within 10 s). Waits for the
// child either way.
bool killed_at(const fs::path& dir, std::uint32_t events, std::string_view name, const std::function<bool()>& work) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), events) < 0) {
    ADD_FAILURE() << "cannot watch " << dir;
    return false;
  }
  const pid_t child = ::fork();
  if (child == 0) ::_exit(work() ? 0 : 1);
  bool killed = false;
  alignas(inotify_event) char buffer[4096];
  pollfd wait{watch, POLLIN, 0};
  while (child > 0 && !killed && ::poll(&wait, 1, 10000) > 0) {
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (!killed && event->len > 0 && std::string_view(event->name) == name) {
        ::kill(child, SIGKILL);
        killed = true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  int status = -1;
  if (child > 0) (void)::waitpid(child, &status, 0);
  return killed;
}

// A reader killed at the moment the marker goes (a hook that Claude Code
// times out, an inbox ended by a signal) must not leave a pending message
// without its marker, which every hook's fast path would then pass over.
// The child is killed as soon as the file system reports the marker's
// removal, long before a commit's flush would end.
TEST_F(InboxTest, AReaderKilledWhenTheMarkerGoesNeverLeavesPendingMessagesWithoutIt) {
  const fs::path kivery = kivery_dir();
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    send("bob", fmt::format("m{}", round));
    const auto waiting = pending("bob");
    ASSERT_FALSE(waiting.empty());
    ASSERT_TRUE(has_messages_marker("bob"));
    std::vector<std::int64_t> ids;
    for (const auto& m : waiting) ids.push_back(m.id);

    ASSERT_TRUE(killed_at(kivery / "bob", IN_DELETE, ".has-messages",
                          [&] { return mark_delivered("bob", ids, kivery).has_value(); }))
        << "the marker was never removed";

    const auto left = pending_count("bob", kivery);
    ASSERT_TRUE(left.has_value());
    if (*left > 0) {
      EXPECT_TRUE(has_messages_marker("bob")) << *left << " pending without the marker";
      // What the killed reader did not commit is read again.
      auto r = read_inbox("bob", kivery, {}, [](const InboxMessage&) { return true; });
      ASSERT_TRUE(r.has_value());
    }
    EXPECT_EQ(*pending_count("bob", kivery), 0);
    EXPECT_FALSE(has_messages_marker("bob"));
  }
}
#endif

#ifdef __linux__
// The same for a sender killed once its row is written (a send ended by
// Ctrl+C, a listener killed while storing): the row may be committed, or
// found committed by the next connection, with its marker never written.
// The child is killed as soon as the file system reports a write to the
// spool's log.
TEST_F(InboxTest, ASenderKilledOnceItsRowIsWrittenNeverLeavesItPendingWithoutTheMarker) {
  const fs::path kivery = kivery_dir();
  send("bob", "first");
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    auto drained = read_inbox("bob", kivery, {}, [](const InboxMessage&) { return true; });
    ASSERT_TRUE(drained.has_value());
    ASSERT_EQ(*pending_count("bob", kivery), 0);
    ASSERT_FALSE(has_messages_marker("bob"));

    const std::string body = fmt::format("m{}", round);
    ASSERT_TRUE(killed_at(kivery / "bob", IN_MODIFY, "spool.db-wal",
                          [&] { return enqueue("bob", "alice", body, kivery).has_value(); }))
        << "the log was never written";

    const auto left = pending_count("bob", kivery);
    ASSERT_TRUE(left.has_value());
    if (*left > 0) {
      EXPECT_TRUE(has_messages_marker("bob")) << *left << " pending without the marker";
    }
  }
}
#endif

#if defined(__linux__) && defined(__x86_64__)
// Runs the real kiv with `args` under ptrace and kills it (SIGKILL) as it
// enters the flush of a commit to the log named `log_name`: the first fsync
// or fdatasync of that file after more than a log header (32 bytes) was
// written to it, i.e. with a commit's frames written and the shared index
// not yet told of them. True when it was killed so; false when it ended
// otherwise or ran past 30 s (then it is killed too).
bool killed_in_commit_flush(const std::vector<std::string>& args, const test::EnvChanges& env,
                            std::string_view log_name) {
  const std::string program = test::kiv_path();
  std::vector<std::string> strings{program};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos) vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [name, value] : env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : vars) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
    }
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(125);
    ::raise(SIGSTOP);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // Bounded: a tracee still running after 30 s is killed.
  std::atomic<bool> ended{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 3000 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ended) ::kill(child, SIGKILL);
  });
  const auto is_log = [&](long long fd) {
    char target[4096];
    const std::string link = fmt::format("/proc/{}/fd/{}", child, fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    return n > 0 && std::string_view(target, static_cast<std::size_t>(n)).ends_with(log_name);
  };
  bool killed = false;
  bool started = false;
  bool in_call = false;
  unsigned long long written = 0;  // to the log since its last flush
  int status = 0;
  while (::waitpid(child, &status, __WALL) == child && WIFSTOPPED(status)) {
    int deliver = 0;
    if (!started) {
      // The stop before exec: trace system calls from here on.
      started = true;
      ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC);
    } else if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      in_call = !in_call;
      user_regs_struct regs{};
      if (in_call && ::ptrace(PTRACE_GETREGS, child, nullptr, &regs) == 0) {
        const auto call = static_cast<long long>(regs.orig_rax);
        const auto fd = static_cast<long long>(regs.rdi);
        if ((call == SYS_write || call == SYS_pwrite64) && is_log(fd)) {
          written += regs.rdx;
        } else if ((call == SYS_fsync || call == SYS_fdatasync) && is_log(fd)) {
          if (written > 32) {
            ::kill(child, SIGKILL);
            killed = true;
          }
          written = 0;
        }
      }
    } else if (WSTOPSIG(status) != SIGTRAP) {
      deliver = WSTOPSIG(status);
    }
    if (killed) {
      ::ptrace(PTRACE_CONT, child, nullptr, nullptr);
      (void)::waitpid(child, &status, __WALL);
      break;
    }
    ::ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  while (::waitpid(child, &status, __WALL) > 0) {
  }
  ended = true;
  watchdog.join();
  return killed;
}

// A sender killed inside the flush of its commit, while another connection
// keeps the spool (and so its shared index) open: its commit is in the log
// but not in the index, so a reader sees nothing pending through the index,
// and the connection that next rebuilds the index from the log finds the
// message pending. The reader in between must leave the marker in place.
TEST_F(InboxTest, ASenderKilledInsideItsCommitsFlushWhileTheSpoolIsOpenElsewhereKeepsTheMarker) {
  const fs::path kivery = kivery_dir();
  make_perch("bob");
  send("bob", "first");
  int found_later = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    auto drained = read_inbox("bob", kivery, {}, [](const InboxMessage&) { return true; });
    ASSERT_TRUE(drained.has_value());
    ASSERT_EQ(*pending_count("bob", kivery), 0);
    ASSERT_FALSE(has_messages_marker("bob"));
    {
      // Another connection, as a listing or a listener would keep.
      auto holder = open_spool("bob", kivery);
      ASSERT_TRUE(holder.has_value());
      ASSERT_TRUE(holder->exec("SELECT COUNT(*) FROM messages", "read").has_value());

      ASSERT_TRUE(killed_in_commit_flush({"send", "--from", "alice", "bob", fmt::format("m{}", round)},
                                         test::tool_environment(home()), "/bob/spool.db-wal"))
          << "the sender never reached its commit's flush";
      auto r = read_inbox("bob", kivery, {}, [](const InboxMessage&) {
        ADD_FAILURE() << "the commit is not visible through the shared index";
        return true;
      });
      ASSERT_TRUE(r.has_value()) << r.error().text();
    }
    // All closed: the next connection reads the log afresh.
    const auto left = pending_count("bob", kivery);
    ASSERT_TRUE(left.has_value());
    if (*left > 0) {
      ++found_later;
      EXPECT_TRUE(has_messages_marker("bob")) << *left << " pending without the marker";
    }
  }
  // Else the kills never left a commit in the log and the test proved nothing.
  EXPECT_GT(found_later, 0);
}
#endif

#ifdef _WIN32
// Another program may have the marker open at the moment a reader removes it
// (a sender writing it, a virus scanner, an indexer). Windows then keeps the
// name until that handle closes and deletes the file only then: a message
// stored meanwhile writes its marker into the doomed file and is left pending
// without one. The name must be free at once, so that the sender's marker is
// a file of its own.
TEST_F(InboxTest, AMarkerOpenElsewhereWhenItIsRemovedDoesNotTakeALaterSendersMarkerWithIt) {
  const fs::path kivery = kivery_dir();
  send("bob", "one");
  ASSERT_TRUE(has_messages_marker("bob"));
  const HANDLE held = ::CreateFileW(marker("bob").c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  auto r = read_inbox("bob", kivery, {}, [](const InboxMessage&) { return true; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->shown, 1u);
  send("bob", "two");
  ::CloseHandle(held);

  ASSERT_EQ(*pending_count("bob", kivery), 1);
  EXPECT_TRUE(has_messages_marker("bob")) << "a pending message without its marker";
  // Nothing is left behind beside the marker.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kivery / "bob")) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".has-messages", "spool.db", "spool.db-shm", "spool.db-wal"}));
}
#endif

TEST_F(InboxTest, JsonLineIsCompactEscapedAndShowsIllFormedUtf8AsReplacement) {
  const InboxMessage m{7, "al\"ice", std::string("a\nb\x01\xff", 5), 1700000000};
  EXPECT_EQ(inbox_json(m),
            "{\"id\":7,\"from\":\"al\\\"ice\",\"body\":\"a\\nb\\u0001\xEF\xBF\xBD\",\"created_at\":1700000000}");
  // The stored body keeps its bytes.
  send("bob", std::string("caf\xe9", 4));
  const auto stored = pending("bob");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].body, std::string("caf\xe9", 4));
}

}  // namespace
}  // namespace kiv::agent
