// The doctor: its six checks against crafted workspaces in a temporary HOME,
// with real child processes, a real loopback listener and real SQLite files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "common/files.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/system.hpp"
#include "kiv/doctor.hpp"
#include "support/child.hpp"
#include "support/temp_home.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::dead_pid;
using test::ScopedEnv;

// A TCP listener on 127.0.0.1 with a port of the system's choosing.
// Connections wait in its backlog; nothing is ever accepted.
class LoopbackListener {
 public:
  // Sets up the socket in one go and throws if a step fails, since a constructor cannot use
  // gtest's fatal assertions. Nothing calls accept because the system completes a TCP handshake on
  // its own while there is room in the backlog, and that is enough for a probe that only connects.
  LoopbackListener() {
#ifdef _WIN32
    // Winsock has to be started in the process before the first socket call. Doing it for every
    // listener is fine, as repeated starts only raise a count.
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the system for a free port, so tests running side by side do not compete for a
    // fixed number.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // The order matters: bind assigns the port, listen makes it connectable, and getsockname then
    // writes the assigned port back into addr. The socket call needs no test of its own, because
    // bind fails on an invalid descriptor and leads to the same throw.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // The destructor does not run for an object whose constructor throws, so the socket has to
      // be released here.
      close();
      throw std::runtime_error("loopback listener could not be set up");
    }
    // The port comes back in network byte order; without the conversion address() would name a
    // different port on little-endian machines.
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackListener() { close(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Can be called more than once: the handle is reset to its invalid value after closing, so the
  // destructor does not close a descriptor number that the system may have given to something else
  // by then.
  void close() {
#ifdef _WIN32
    if (fd_ != INVALID_SOCKET) ::closesocket(fd_);
    fd_ = INVALID_SOCKET;
#else
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
#endif
  }

 private:
#ifdef _WIN32
  SOCKET fd_ = INVALID_SOCKET;
#else
  int fd_ = -1;
#endif
  unsigned port_ = 0;
};

// Fixture with builders for each part of a workspace that the checks look at. Helpers that can
// fail throw instead of asserting, because several of them return values and gtest's fatal
// assertions work only in void functions; gtest turns the exception into a failure of the running
// test.
class DoctorTest : public test::TempHomeTest {
 protected:
  // Creates the five subdirectories that the layout check looks for. The nested entry also brings
  // its parent "ondrels" into being.
  void make_layout() {
    for (const char* dir : {"kivery", "ondrels/tracked", "quarns", "status", "logs_latest"}) {
      fs::create_directories(vantle() / dir);
    }
  }

  fs::path registry_file() const { return kivery() / ".registry"; }

  // A registry with the agents table (and no rows).
  Database make_registry() {
    // The directory must exist first, since SQLite creates a missing database file but not the
    // directories above it. Callers keep the returned connection in an inner block so that it is
    // closed before the check opens the same file. One test calls this twice on one file, so the
    // table SQL has to accept a table that already exists.
    fs::create_directories(kivery());
    auto db = Database::open(registry_file(), 5000);
    if (!db) throw std::runtime_error(db.error().text());
    if (auto r = db->exec(kAgentsTableSql, "create agents"); !r) throw std::runtime_error(r.error().text());
    return std::move(db).value();
  }

  // `pid` is bound as given (an integer of any range, or a text).
  template <class T>
  static void add_agent(Database& db, std::string_view id, std::string_view address, T pid) {
    // The pid is a template parameter so that tests can store values no real process could have,
    // such as -1, 4294967296 or "abc", and see how the check treats such rows.
    auto insert = db.prepare("INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'now')", "insert");
    if (!insert) throw std::runtime_error(insert.error().text());
    insert->bind(1, id).bind(2, address).bind(3, pid);
    if (auto r = insert->run(); !r) throw std::runtime_error(r.error().text());
  }

  // Reads the ids through a fresh connection, so it sees what is committed in the file and not the
  // state of a connection used by the test. Call it after the writing connection is closed.
  std::set<std::string> registry_ids() {
    auto db = Database::open(registry_file(), 5000);
    std::set<std::string> ids;
    auto select = db->prepare("SELECT id FROM agents", "select");
    if (!select) throw std::runtime_error(select.error().text());
    for (auto step = select->step(); step && *step == Statement::Step::Row; step = select->step()) {
      // A NULL id would show up as "?" and so make the comparison with the expected set fail
      // visibly.
      ids.insert(select->column_text(0).value_or("?"));
    }
    return ids;
  }

  // Stores one message per body in the spool of `id`; `delivered` marks them.
  void fill_spool(std::string_view id, const std::vector<std::string>& bodies, bool delivered = false) {
    // Opening the spool also creates it when it is not there, so a call with no bodies still
    // leaves an empty spool behind. A second call for the same id adds to the rows already stored.
    auto db = open_spool(id, kivery());
    if (!db) throw std::runtime_error(db.error().text());
    (void)db->exec("BEGIN", "begin");
    // The inserts share one transaction; otherwise each of the hundred or more rows in some cases
    // would be committed separately, which is slow.
    for (const auto& body : bodies) {
      auto insert = db->prepare(
          "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES ('x', ?1, 1, 0, ?2)",
          "insert");
      insert->bind(1, body).bind(2, std::int64_t{delivered ? 1 : 0});
      if (auto r = insert->run(); !r) throw std::runtime_error(r.error().text());
    }
    (void)db->exec("COMMIT", "commit");
  }

  void write_pid_file(std::string_view name, std::string_view content) { write(status() / std::string(name), content); }
};

// (name, detail) pairs, for comparing results whose listing order is free.
std::set<std::pair<std::string, std::string>> as_set(const std::vector<CheckResult>& results) {
  // The status is left out of the pairs, so tests that compare with this set check it separately
  // through all_warn.
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& r : results) out.emplace(r.name, r.detail);
  return out;
}

// Also true for an empty list, which is why callers compare the names and details as well.
bool all_warn(const std::vector<CheckResult>& results) {
  return std::all_of(results.begin(), results.end(), [](const auto& r) { return r.status == CheckStatus::Warn; });
}

// For checks that sum up their outcome in a single result, or that find a single offender.
void expect_one(const std::vector<CheckResult>& results, std::string_view name, CheckStatus status,
                std::string_view detail) {
  // Has to be fatal, since the lines below index element 0. It leaves only this helper: the
  // calling test goes on after a failure here.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].name, name);
  EXPECT_EQ(results[0].status, status);
  EXPECT_EQ(results[0].detail, detail);
}

// --- the run -----------------------------------------------------------------

TEST_F(DoctorTest, CompleteWorkspaceGivesSixPassesInOrder) {
  // The layout and both variables are the only things set up. The other four checks have nothing
  // to look at, and finding nothing counts as a pass.
  make_layout();
  ScopedEnv kiv("KIV", "agent-a");
  ScopedEnv live("LIVE", "1");

  const DoctorOutcome outcome = doctor_result(false);

  // The order is part of what is tested, because other tests pick a result by its index, such as
  // checks[1] for the variables.
  const std::vector<std::string> expected = {"vantle layout", "env vars",  "stale perches",
                                             "registry",      "pid files", "spool capacity"};
  // Fatal, so that a shorter list ends the test here instead of being read past its end in the
  // loop.
  ASSERT_EQ(outcome.checks.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(outcome.checks[i].name, expected[i]);
    EXPECT_EQ(outcome.checks[i].status, "pass") << outcome.checks[i].detail;
  }
  EXPECT_EQ(outcome.checks[0].detail, "all subdirectories present at " + path_text(vantle()));
  EXPECT_EQ(outcome.checks[1].detail, "$KIV and $LIVE both set");
  EXPECT_EQ(outcome.checks[2].detail, "0 active, 0 stale");
  EXPECT_EQ(outcome.checks[3].detail, "no registry database (normal if never used TCP)");
  EXPECT_EQ(outcome.checks[4].detail, "0 wrapper pid files, all alive");
  EXPECT_EQ(outcome.checks[5].detail, "all spools within limits");
  EXPECT_EQ(outcome.pass_count, 6u);
  EXPECT_EQ(outcome.warn_count, 0u);
  EXPECT_EQ(outcome.fail_count, 0u);
}

TEST_F(DoctorTest, FirstRunReportsAllFiveMissingAndTheNextOnlyThree) {
  // Nothing has been created yet, and the layout check comes first in the run, so it finds all
  // five missing. Together they make one failed check, hence a fail count of 1.
  const DoctorOutcome first = doctor_result(false);
  ASSERT_FALSE(first.checks.empty());
  EXPECT_EQ(first.checks[0].name, "vantle layout");
  EXPECT_EQ(first.checks[0].status, "fail");
  EXPECT_EQ(first.checks[0].detail, "missing: kivery, ondrels/tracked, quarns, status, logs_latest");
  EXPECT_EQ(first.fail_count, 1u);

  // The first run left kivery and status behind, so 5 - 2 = 3 names remain. The layout check does
  // not make them itself, as LayoutCreatesOnlyTheRoot shows; they come from the checks that run
  // after it.
  const DoctorOutcome second = doctor_result(false);
  EXPECT_EQ(second.checks[0].detail, "missing: ondrels/tracked, quarns, logs_latest");
}

TEST_F(DoctorTest, StatusTexts) {
  EXPECT_EQ(status_text(CheckStatus::Pass), "pass");
  EXPECT_EQ(status_text(CheckStatus::Warn), "warn");
  EXPECT_EQ(status_text(CheckStatus::Fail), "fail");
}

// A workspace with something for every repairing check to find.
TEST_F(DoctorTest, RunWithoutFixRemovesNothingAndWithFixRepairs) {
  make_layout();
  ScopedEnv kiv("KIV", "agent-a");
  // Leaves one variable unset to get a warning that no repair can remove. It is the one still
  // there after the last run.
  ScopedEnv live("LIVE", std::nullopt);
  const auto stale = make_perch("stale");
  write(stale / "ready", "");
  // One dead pid serves both the pid file and the registry row, so each of the two checks has its
  // own trace of the same ended process to find.
  const std::uint32_t dead = dead_pid();
  write_pid_file(".ondrel-wrapper-w.pid", std::to_string(dead));
  {
    auto db = make_registry();
    add_agent(db, "gone", "127.0.0.1:1", std::int64_t{dead});
  }

  const DoctorOutcome looked = doctor_result(false);
  EXPECT_GE(looked.checks.size(), 4u);
  EXPECT_EQ(looked.pass_count + looked.warn_count + looked.fail_count, looked.checks.size());
  // Counts the status texts independently, so the totals in the outcome are compared with the list
  // itself and not just with each other. An unknown text is reported as a failure.
  std::uint32_t pass = 0, warn = 0, fail = 0;
  for (const auto& c : looked.checks) {
    if (c.status == "pass") ++pass;
    else if (c.status == "warn") ++warn;
    else if (c.status == "fail") ++fail;
    else ADD_FAILURE() << "status " << c.status;
  }
  EXPECT_EQ(pass, looked.pass_count);
  EXPECT_EQ(warn, looked.warn_count);
  EXPECT_EQ(fail, looked.fail_count);
  EXPECT_EQ(looked.warn_count, 4u);  // env vars, the perch, the registry, the pid file
  // A run without fix must leave all three findings where they are: the ready marker, the pid file
  // and the registry row.
  EXPECT_TRUE(fs::exists(stale / "ready"));
  EXPECT_TRUE(fs::exists(status() / ".ondrel-wrapper-w.pid"));
  EXPECT_EQ(registry_ids(), std::set<std::string>{"gone"});

  const DoctorOutcome repaired = doctor_result(true);
  // A finding that was repaired is still reported as a warning in the run that repairs it, so the
  // count stays at 4 and drops only in the next run.
  EXPECT_EQ(repaired.warn_count, 4u);
  EXPECT_FALSE(fs::exists(stale / "ready"));
  EXPECT_FALSE(fs::exists(status() / ".ondrel-wrapper-w.pid"));
  EXPECT_TRUE(registry_ids().empty());

  // The repair took effect at once: the next run finds nothing dead.
  const DoctorOutcome after = doctor_result(false);
  EXPECT_EQ(after.warn_count, 1u);  // only the environment variables remain
  EXPECT_EQ(after.checks[1].name, "env vars");
}

// --- vantle layout -------------------------------------------------------------

TEST_F(DoctorTest, LayoutNamesWhatIsMissingInTableOrder) {
  struct Case {
    std::vector<const char*> dirs;
    std::vector<const char*> files;
    const char* detail;  // nullptr: passes
  };
  // Besides the order of the names, the cases settle two finer points. A plain file called
  // "quarns" counts as present, so the check asks whether the path exists and not whether it is a
  // directory. And "ondrels" alone does not satisfy "ondrels/tracked": the full path is what
  // counts.
  const Case cases[] = {
      {{}, {}, "missing: kivery, ondrels/tracked, quarns, status, logs_latest"},
      {{"kivery", "ondrels/tracked", "status"}, {}, "missing: quarns, logs_latest"},
      {{"kivery", "ondrels/tracked", "status"}, {"quarns"}, "missing: logs_latest"},
      {{"kivery", "ondrels", "quarns", "status", "logs_latest"}, {}, "missing: ondrels/tracked"},
      {{"kivery", "ondrels/tracked", "status", "logs_latest"}, {"quarns"}, nullptr},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Every case starts from an empty root, or directories from the case before would hide a
    // missing name. The error_code overload keeps a failed removal from throwing.
    fs::remove_all(vantle(), ec);
    fs::create_directories(vantle());
    for (const char* d : c.dirs) fs::create_directories(vantle() / d);
    for (const char* f : c.files) write(vantle() / f, "x");

    const auto results = check_vantle_layout();
    if (c.detail) {
      expect_one(results, "vantle layout", CheckStatus::Fail, c.detail);
    } else {
      expect_one(results, "vantle layout", CheckStatus::Pass, "all subdirectories present at " + path_text(vantle()));
    }
  }
}

TEST_F(DoctorTest, LayoutCreatesOnlyTheRoot) {
  // Runs with no root in place: the check creates it but leaves the subdirectories it reports as
  // missing to others.
  const auto results = check_vantle_layout();
  expect_one(results, "vantle layout", CheckStatus::Fail,
             "missing: kivery, ondrels/tracked, quarns, status, logs_latest");
  EXPECT_TRUE(fs::is_directory(vantle()));
  EXPECT_TRUE(fs::is_empty(vantle()));
}

// --- env vars ----------------------------------------------------------------

TEST_F(DoctorTest, EnvVarsNeedBothNames) {
  struct Case {
    // No value means the variable is removed from the environment for this case, which is
    // different from setting it to some text.
    std::optional<std::string> kiv, live;
    CheckStatus status;
    const char* detail;
  };
  const Case cases[] = {
      {"a", "1", CheckStatus::Pass, "$KIV and $LIVE both set"},
      {"", "1", CheckStatus::Pass, "$KIV and $LIVE both set"},
      {"a", std::nullopt, CheckStatus::Warn, "missing: $LIVE (run env-setup or restart Claude Code)"},
      {std::nullopt, "1", CheckStatus::Warn, "missing: $KIV (run env-setup or restart Claude Code)"},
      {std::nullopt, std::nullopt, CheckStatus::Warn, "missing: $KIV, $LIVE (run env-setup or restart Claude Code)"},
#ifndef _WIN32
      // A value that is not Unicode text does not count as set.
      {std::string("\xff"), "1", CheckStatus::Warn, "missing: $KIV (run env-setup or restart Claude Code)"},
#endif
  };
  // Both variables are set in each case, so a KIV or LIVE in the environment of whoever runs the
  // tests cannot change the result.
  for (const auto& c : cases) {
    ScopedEnv kiv("KIV", c.kiv);
    ScopedEnv live("LIVE", c.live);
    expect_one(check_env_vars(), "env vars", c.status, c.detail);
  }
}

// --- stale perches -----------------------------------------------------------

TEST_F(DoctorTest, StalePerchesAreThoseWithReadyAndNoLiveProcess) {
  // Both children have to stay alive until the last check of the test, which still expects two
  // active perches.
  Child agent;
  Child parent;
  const std::uint32_t dead = dead_pid();
  const std::string dead_text = std::to_string(dead);

  // Without info.json there is no pid to look up, so the ready marker alone makes this perch
  // stale.
  const auto no_descriptor = make_perch("no-descriptor");
  write(no_descriptor / "ready", "");
  write(no_descriptor / "notes.txt", "keep");
  const auto text_pid = make_perch("text-pid");
  write(text_pid / "ready", "");
  // The pid belongs to a running process but is written as a JSON string. It does not count as a
  // pid, so the perch is stale although the agent lives.
  write(text_pid / "info.json", descriptor("listener", "\"" + std::to_string(agent.pid()) + "\""));
  const auto both_dead = make_perch("both-dead");
  write(both_dead / "ready", "");
  write(both_dead / "info.json", descriptor("live", dead_text, dead_text));
  // One living process is enough: the pid is dead but the parent is not, so this perch is active
  // and must keep its marker.
  const auto parent_alive = make_perch("parent-alive");
  write(parent_alive / "ready", "");
  write(parent_alive / "info.json", descriptor("live", dead_text, std::to_string(parent.pid())));
  const auto pid_alive = make_perch("pid-alive");
  write(pid_alive / "ready", "");
  write(pid_alive / "info.json", descriptor("listener", std::to_string(agent.pid())));
  // Has a dead pid but no ready marker, so it is neither active nor stale and should not appear in
  // any result.
  const auto not_ready = make_perch("not-ready");
  write(not_ready / "info.json", descriptor("listener", dead_text));
  write(kivery() / "ready", "");  // a file in kivery is no perch

  const auto looked = check_stale_perches(false);
  EXPECT_TRUE(all_warn(looked));
  // When there are stale perches, each gets its own result and the active ones are not mentioned.
  // The order follows the directory listing, which is unspecified, so sets are compared.
  EXPECT_EQ(as_set(looked), (std::set<std::pair<std::string, std::string>>{
                                {"perch:no-descriptor", "stale (pid + parent_pid dead)"},
                                {"perch:text-pid", "stale (pid + parent_pid dead)"},
                                {"perch:both-dead", "stale (pid + parent_pid dead)"},
                            }));
  for (const auto& p : {no_descriptor, text_pid, both_dead, parent_alive, pid_alive}) {
    EXPECT_TRUE(fs::exists(p / "ready")) << p;
  }

  // The repairing run finds the same three perches, since the first run changed nothing. Only the
  // detail tells the two apart.
  const auto repaired = check_stale_perches(true);
  EXPECT_TRUE(all_warn(repaired));
  EXPECT_EQ(as_set(repaired), (std::set<std::pair<std::string, std::string>>{
                                  {"perch:no-descriptor", "stale -- removed ready file"},
                                  {"perch:text-pid", "stale -- removed ready file"},
                                  {"perch:both-dead", "stale -- removed ready file"},
                              }));
  // Only the stale perches' ready markers are gone; everything else stays.
  EXPECT_FALSE(fs::exists(no_descriptor / "ready"));
  EXPECT_FALSE(fs::exists(text_pid / "ready"));
  EXPECT_FALSE(fs::exists(both_dead / "ready"));
  EXPECT_TRUE(fs::exists(no_descriptor / "notes.txt"));
  EXPECT_TRUE(fs::exists(text_pid / "info.json"));
  EXPECT_TRUE(fs::exists(both_dead / "info.json"));
  EXPECT_TRUE(fs::exists(parent_alive / "ready"));
  EXPECT_TRUE(fs::exists(pid_alive / "ready"));
  EXPECT_TRUE(fs::exists(kivery() / "ready"));

  // The two active ones are parent-alive and pid-alive. The three repaired perches have lost their
  // marker, so they now fall outside the count just like not-ready.
  expect_one(check_stale_perches(false), "stale perches", CheckStatus::Pass, "2 active, 0 stale");
}

TEST_F(DoctorTest, PerchesWithoutReadyAreNotCounted) {
  expect_one(check_stale_perches(true), "stale perches", CheckStatus::Pass, "0 active, 0 stale");
  const auto idle = make_perch("idle");
  // Even with a dead pid and fix switched on, a perch without a ready marker is passed over and
  // its descriptor stays.
  write(idle / "info.json", descriptor("listener", std::to_string(dead_pid())));
  make_perch("empty");
  expect_one(check_stale_perches(true), "stale perches", CheckStatus::Pass, "0 active, 0 stale");
  EXPECT_TRUE(fs::exists(idle / "info.json"));
}

// A kivery that cannot be listed (here a file stands in its place, which
// cannot be listed whoever runs the test) is a warning, never "0 stale".
TEST_F(DoctorTest, KiveryThatCannotBeListedWarns) {
  fs::create_directories(vantle());
  write(kivery(), "not a directory");
  // Both modes have to give the same warning, and the content check after the loop shows that fix
  // does not replace the file with a directory.
  for (const bool fix : {false, true}) {
    SCOPED_TRACE(fix ? "with fix" : "without fix");
    expect_one(check_stale_perches(fix), "stale perches", CheckStatus::Warn, "could not read kivery directory");
  }
  EXPECT_EQ(read_file(kivery()), "not a directory");
}

#ifndef _WIN32
// A directory name that is not UTF-8 is shown with U+FFFD; its spool is not
// opened under the replaced name, which would create a second perch.
TEST_F(DoctorTest, PerchNameThatIsNotTextIsShownWithReplacement) {
  // The byte 0xFF occurs in no valid UTF-8 text, so this name cannot be turned into text without
  // loss.
  const fs::path odd = kivery() / std::string("bad\xff");
  fs::create_directories(odd);
  write(odd / "ready", "");
  // The bytes EF BF BD are U+FFFD in UTF-8, the replacement for the single bad byte.
  expect_one(check_stale_perches(false), "perch:bad\xef\xbf\xbd", CheckStatus::Warn, "stale (pid + parent_pid dead)");
  expect_one(check_spool_capacity(), "spool capacity", CheckStatus::Pass, "all spools within limits");
  EXPECT_FALSE(fs::exists(kivery() / "bad\xef\xbf\xbd"));
}
#endif

// --- pid files ---------------------------------------------------------------

TEST(DoctorPidText, ParsesTrimmedUnsignedDecimal) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> pid;
  };
  // The cases fix the limits of the format: white space is dropped at the ends but not inside, one
  // leading plus is allowed, and leading zeros do not mean octal. 4294967295 is the largest 32-bit
  // value; one more is refused, not wrapped round to 0. Some literals are split in two because a
  // hex escape would otherwise take the digits after it as its own.
  const Case cases[] = {
      {"  123\r\n", 123u},
      {"123", 123u},
      {"+7", 7u},
      {"007", 7u},
      {"\t42\n\n", 42u},
      {"\xc2\xa0" "42\xe3\x80\x80", 42u},  // U+00A0 and U+3000 are white space too
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"abc", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"  \r\n", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"+ 1", std::nullopt},
      {"1 2", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
      {"\xff" "12", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::parse_pid_text(c.text), c.pid) << '"' << c.text << '"';
  }
}

TEST_F(DoctorTest, PidFilesEmptyOrOnlyIgnorableGivesPassWithZero) {
  expect_one(check_pid_files(true), "pid files", CheckStatus::Pass, "0 wrapper pid files, all alive");

  // The wrongly named files below hold a truly dead pid, so if the name filter let one through, it
  // would be reported and, with fix on, deleted.
  const std::string dead = std::to_string(dead_pid());
  // Right name, but no pid can be read from it. Such a file is neither counted nor removed, as
  // there is no process to judge it by.
  write_pid_file(".ondrel-wrapper-letters.pid", "abc");
  write_pid_file(".ondrel-wrapper-negative.pid", "-5");
  write_pid_file(".ondrel-wrapper-empty.pid", "");
  // A directory whose name fits the pattern must not be taken for a pid file.
  fs::create_directories(status() / ".ondrel-wrapper-dir.pid");
  // Wrong names are not wrapper pid files, whatever they hold.
  write_pid_file("ondrel-wrapper-1.pid", dead);
  write_pid_file(".ondrel-wrapper-1.pid.bak", dead);
  write_pid_file(".ondrel-wrapper-1.PID", dead);

  expect_one(check_pid_files(true), "pid files", CheckStatus::Pass, "0 wrapper pid files, all alive");
  for (const char* name : {".ondrel-wrapper-letters.pid", ".ondrel-wrapper-negative.pid", ".ondrel-wrapper-empty.pid",
                           "ondrel-wrapper-1.pid", ".ondrel-wrapper-1.pid.bak", ".ondrel-wrapper-1.PID"}) {
    EXPECT_TRUE(fs::exists(status() / name)) << name;
  }
}

TEST_F(DoctorTest, PidFileOfLiveProcessCounts) {
  Child wrapper;
  // The spaces and the CR LF are trimmed before parsing, so the file counts like one holding the
  // bare number.
  write_pid_file(".ondrel-wrapper-live.pid", "  " + std::to_string(wrapper.pid()) + "\r\n");
  expect_one(check_pid_files(true), "pid files", CheckStatus::Pass, "1 wrapper pid files, all alive");
  EXPECT_TRUE(fs::exists(status() / ".ondrel-wrapper-live.pid"));
}

TEST_F(DoctorTest, DeadPidFilesWarnAndFixRemovesOnlyThem) {
  Child wrapper;
  const std::uint32_t first = dead_pid();
  const std::uint32_t second = dead_pid();
  write_pid_file(".ondrel-wrapper-a.pid", std::to_string(first));
  // The newline is trimmed too, so the reported detail holds the number alone.
  write_pid_file(".ondrel-wrapper-b.pid", std::to_string(second) + "\n");
  write_pid_file(".ondrel-wrapper-live.pid", std::to_string(wrapper.pid()));

  const auto looked = check_pid_files(false);
  EXPECT_TRUE(all_warn(looked));
  EXPECT_EQ(as_set(looked), (std::set<std::pair<std::string, std::string>>{
                                {"pid:.ondrel-wrapper-a.pid", "dead pid " + std::to_string(first)},
                                {"pid:.ondrel-wrapper-b.pid", "dead pid " + std::to_string(second)},
                            }));
  EXPECT_TRUE(fs::exists(status() / ".ondrel-wrapper-a.pid"));
  EXPECT_TRUE(fs::exists(status() / ".ondrel-wrapper-b.pid"));

  const auto repaired = check_pid_files(true);
  EXPECT_TRUE(all_warn(repaired));
  EXPECT_EQ(as_set(repaired), (std::set<std::pair<std::string, std::string>>{
                                  {"pid:.ondrel-wrapper-a.pid", "dead pid " + std::to_string(first) + " -- removed"},
                                  {"pid:.ondrel-wrapper-b.pid", "dead pid " + std::to_string(second) + " -- removed"},
                              }));
  EXPECT_FALSE(fs::exists(status() / ".ondrel-wrapper-a.pid"));
  EXPECT_FALSE(fs::exists(status() / ".ondrel-wrapper-b.pid"));
  EXPECT_TRUE(fs::exists(status() / ".ondrel-wrapper-live.pid"));

  // The live wrapper did not appear in the warnings above; with the dead files gone it is what the
  // count of 1 refers to.
  expect_one(check_pid_files(false), "pid files", CheckStatus::Pass, "1 wrapper pid files, all alive");
}

// --- registry ----------------------------------------------------------------

TEST_F(DoctorTest, RegistryAbsentIsNormalAndNotCreated) {
  // Opening a database with SQLite normally creates a missing file, so the check has to recognise
  // the absence without leaving an empty registry behind, even when fix is on.
  expect_one(check_registry(true), "registry", CheckStatus::Pass, "no registry database (normal if never used TCP)");
  EXPECT_FALSE(fs::exists(registry_file()));
}

TEST_F(DoctorTest, RegistryWithoutAgentsTableIsEmpty) {
  for (const char* content : {"", "this is not a database, just some text\n"}) {
    write(registry_file(), content);
    // A file that is not a database is treated as a registry without a table, not as a failure.
    // The size comparison then shows that fix has not written to it.
    expect_one(check_registry(true), "registry", CheckStatus::Pass, "empty registry (no agents table)");
    EXPECT_EQ(fs::file_size(registry_file()), std::string_view(content).size());
  }
}

TEST_F(DoctorTest, RegistryThatCannotBeOpenedFails) {
  // This makes the registry path itself a directory, which SQLite cannot open.
  fs::create_directories(registry_file());  // a directory is no database file
  const auto results = check_registry(true);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].name, "registry");
  EXPECT_EQ(results[0].status, CheckStatus::Fail);
  // Only the prefix is fixed. The reason after it is not compared word for word; the next line
  // merely requires that there is one.
  EXPECT_TRUE(results[0].detail.starts_with("cannot open registry: ")) << results[0].detail;
  EXPECT_GT(results[0].detail.size(), std::string_view("cannot open registry: ").size());
}

TEST_F(DoctorTest, RegistryWithNoReadableRowsHasNoEntries) {
  {
    auto db = make_registry();
    (void)db;
  }
  expect_one(check_registry(true), "registry", CheckStatus::Pass, "no entries");

  Child agent;
  LoopbackListener listener;
  {
    // None of the three pids fits an unsigned 32-bit number: one is below 0, one is 4294967295 +
    // 1, and one is text. The address is reachable, so the pid alone is why these rows are
    // skipped.
    auto db = make_registry();
    add_agent(db, "negative", listener.address(), std::int64_t{-1});
    add_agent(db, "too-large", listener.address(), std::int64_t{4294967296});
    add_agent(db, "text-pid", listener.address(), std::string_view("abc"));
  }
  expect_one(check_registry(true), "registry", CheckStatus::Pass, "no entries");
  // Skipped rows are not stale either, so fix leaves all three in the table.
  EXPECT_EQ(registry_ids().size(), 3u);
}

TEST_F(DoctorTest, RegistryRowsAliveAndReachableAreHealthy) {
  Child first;
  Child second;
  LoopbackListener listener;
  {
    auto db = make_registry();
    add_agent(db, "first", listener.address(), std::int64_t{first.pid()});
    add_agent(db, "second", listener.address(), std::int64_t{second.pid()});
    add_agent(db, "unreadable", listener.address(), std::int64_t{-1});
  }
  // The table has three rows, but the one with pid -1 is left out of the count and does not spoil
  // the healthy result.
  expect_one(check_registry(true), "registry", CheckStatus::Pass, "2 entries, all healthy");
  EXPECT_EQ(registry_ids().size(), 3u);
}

TEST_F(DoctorTest, RegistryDeadProcessIsStaleAndFixPrunesIt) {
  Child agent;
  LoopbackListener listener;
  {
    auto db = make_registry();
    add_agent(db, "healthy", listener.address(), std::int64_t{agent.pid()});
    // The address answers, so only the dead process makes this row stale.
    add_agent(db, "dead", listener.address(), std::int64_t{dead_pid()});
  }
  expect_one(check_registry(false), "registry", CheckStatus::Warn, "1 alive, 1 stale");
  EXPECT_EQ(registry_ids(), (std::set<std::string>{"healthy", "dead"}));

  // The numbers describe what was found before pruning; the removed row still counts as stale here
  // and is gone in the next check.
  expect_one(check_registry(true), "registry", CheckStatus::Warn, "1 alive, 1 stale -- cleaned");
  EXPECT_EQ(registry_ids(), std::set<std::string>{"healthy"});

  expect_one(check_registry(true), "registry", CheckStatus::Pass, "1 entries, all healthy");
}

// Another connection holds the registry locked, readers shut out, for about
// a second: the check waits for it (up to 5 s) and then reads every row,
// rather than failing or taking the busy file for one without a table.
TEST_F(DoctorTest, RegistryLockedForAMomentIsWaitedFor) {
  {
    auto db = make_registry();
    add_agent(db, "dead", "127.0.0.1:1", std::int64_t{dead_pid()});
  }
  auto holder = Database::open(registry_file(), 5000);
  ASSERT_TRUE(holder) << holder.error().text();
  // In exclusive locking mode SQLite keeps its file locks after a commit until the connection
  // closes. This also shuts out readers of a write-ahead log database, which BEGIN EXCLUSIVE alone
  // would not do.
  for (const char* sql : {"PRAGMA locking_mode=EXCLUSIVE", "BEGIN EXCLUSIVE",
                          "UPDATE agents SET started = 'held' WHERE id = 'dead'"}) {
    auto r = holder->exec(sql, sql);
    ASSERT_TRUE(r) << r.error().text();
  }
  // The lock is already held when this thread starts, so the check on the main thread is sure to
  // meet it. The fatal assertions come earlier on purpose: returning with a running, unjoined
  // thread would end the whole program.
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    (void)holder->exec("COMMIT", "commit holder");
    *holder = Database();  // closing gives up the exclusive lock
  });
  const auto results = check_registry(false);
  // Join before judging the result, so the thread is finished with holder before holder goes out
  // of scope.
  release.join();
  // The stale count of 1 proves that the row was really read after the wait.
  expect_one(results, "registry", CheckStatus::Warn, "0 alive, 1 stale");
}

// Held past the 5 s wait: the check fails and says why; a registry it could
// not read is not reported as an empty one.
TEST_F(DoctorTest, RegistryLockedPastTheWaitFails) {
  {
    auto db = make_registry();
    add_agent(db, "dead", "127.0.0.1:1", std::int64_t{dead_pid()});
  }
  // This connection stays open to the end of the test, so the lock outlasts the whole wait of the
  // check.
  auto holder = Database::open(registry_file(), 5000);
  ASSERT_TRUE(holder) << holder.error().text();
  for (const char* sql : {"PRAGMA locking_mode=EXCLUSIVE", "BEGIN EXCLUSIVE"}) {
    auto r = holder->exec(sql, sql);
    ASSERT_TRUE(r) << r.error().text();
  }
  const auto results = check_registry(false);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, CheckStatus::Fail);
  // The text differs from the "cannot open" case: opening a locked file succeeds, and the lock is
  // met only when reading.
  EXPECT_TRUE(results[0].detail.starts_with("cannot read registry: ")) << results[0].detail;
}

TEST_F(DoctorTest, RegistryUnreachableAddressIsStaleButKeepsItsRow) {
  Child agent;
  std::string closed_address;
  {
    LoopbackListener gone;
    // The address has to be copied while the listener exists. After the block its port is closed,
    // so a connection to it is refused.
    closed_address = gone.address();
  }
  {
    auto db = make_registry();
    // All three rows carry the pid of a running process, so the address alone makes them stale:
    // one has no port, one uses a host name instead of a numeric address, and one has nobody
    // listening.
    add_agent(db, "bare-word", "localhost", std::int64_t{agent.pid()});
    add_agent(db, "host-name", "localhost:8080", std::int64_t{agent.pid()});
    add_agent(db, "closed", closed_address, std::int64_t{agent.pid()});
  }
  expect_one(check_registry(false), "registry", CheckStatus::Warn, "0 alive, 3 stale");
  // Pruning removes dead processes only; these rows come back next time.
  expect_one(check_registry(true), "registry", CheckStatus::Warn, "0 alive, 3 stale -- cleaned");
  EXPECT_EQ(registry_ids(), (std::set<std::string>{"bare-word", "host-name", "closed"}));
}

// --- spool capacity ----------------------------------------------------------

TEST_F(DoctorTest, SpoolCapacityLimits) {
  struct Case {
    std::vector<std::string> bodies;
    const char* detail;  // nullptr: within limits
  };
  // 100 * 20 + 48 = 2048 characters, exactly 2 KB, while the 101st message is what exceeds the
  // count limit.
  std::vector<std::string> count_101(100, std::string(20, 'a'));
  count_101.push_back(std::string(48, 'b'));  // 101 messages, 2048 characters
  // A spool is reported above 100 messages or above 512000 characters, and reaching both limits
  // exactly still passes. The size is rounded to the nearest KB: 3 * 200000 = 600000 gives 585.9,
  // shown as 586, while 512001 gives 500.001, shown as 500. The last case is a spool that exists
  // but holds no messages.
  const Case cases[] = {
      {count_101, "101 messages, 2KB -- consider draining"},
      {std::vector<std::string>(100, std::string(5120, 'c')), nullptr},  // exactly 100 and 512000
      {std::vector<std::string>(3, std::string(200000, 'd')), "3 messages, 586KB -- consider draining"},
      {{std::string(512001, 'e')}, "1 messages, 500KB -- consider draining"},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Removes the spool of the case before; otherwise fill_spool would add to its rows and the
    // counts would run together.
    fs::remove_all(kivery(), ec);
    fill_spool("p", c.bodies);
    const auto results = check_spool_capacity();
    if (c.detail) {
      expect_one(results, "spool:p", CheckStatus::Warn, c.detail);
    } else {
      expect_one(results, "spool capacity", CheckStatus::Pass, "all spools within limits");
    }
  }
}

TEST_F(DoctorTest, SpoolCapacityCountsDeliveredRowsAndReportsOnlyOffenders) {
  // Neither part is over the limit alone. Only 60 delivered plus 41 waiting messages make 101, and
  // their 101 characters round to 0KB.
  fill_spool("busy", std::vector<std::string>(60, "x"), /*delivered=*/true);
  fill_spool("busy", std::vector<std::string>(41, "y"));
  fill_spool("quiet", {"hello"});
  const auto bare = make_perch("bare");  // no spool yet: one is created

  // The single result also shows that quiet and bare get no line of their own once another spool
  // is over its limit.
  expect_one(check_spool_capacity(), "spool:busy", CheckStatus::Warn, "101 messages, 0KB -- consider draining");
  EXPECT_TRUE(fs::exists(bare / "spool.db"));
}

TEST_F(DoctorTest, SpoolCapacityWithoutPerchesPasses) {
  // A plain file in kivery is not a perch, so the check must not try to open a spool beneath it.
  write(kivery() / ".session-cache", "x\n");
  expect_one(check_spool_capacity(), "spool capacity", CheckStatus::Pass, "all spools within limits");
  EXPECT_FALSE(fs::exists(kivery() / ".session-cache" / "spool.db"));
}

}  // namespace
}  // namespace kiv
