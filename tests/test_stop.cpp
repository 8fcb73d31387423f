// The stop command and the session cache, in a temporary HOME with real
// child processes standing in for the agents.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#ifdef __linux__
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "kiv/stop.hpp"
#include "support/child.hpp"
#include "support/kiv_tool.hpp"
#include "support/temp_home.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::TempDir;
using test::TempHomeTest;

// Everything below `root`, links not followed: relative path -> file bytes,
// "<dir>" for a directory, "-> target" for a link.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto rel = fs::relative(it->path(), root).generic_string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).generic_string();
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      out[rel] = read_file(it->path()).value_or("<unreadable>");
    }
  }
  return out;
}

bool exists_entry(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

bool make_dir_link(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
  return !ec;
}

class Stop : public TempHomeTest {
 protected:
  fs::path cache() const { return kivery() / ".session-cache"; }

  // A perch holding every marker, a descriptor (unless `info` is nullopt),
  // a spool file and an inbox with message files and others.
  fs::path full_perch(std::string_view id, const std::optional<std::string>& info) {
    const auto p = make_perch(id);
    if (info) write(p / "info.json", *info);
    for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) write(p / marker, "m");
    write(p / "spool.db", "not really sqlite");
    write(p / "inbox" / "a.msg", "1");
    write(p / "inbox" / "z.msg", "2");
    write(p / "inbox" / "b.MSG", "3");
    write(p / "inbox" / "c.msg.bak", "4");
    write(p / "inbox" / ".msg", "5");
    write(p / "inbox" / "notes.txt", "6");
    write(p / "inbox" / "msg", "7");
    fs::create_directories(p / "inbox" / "dir.msg" / "inner");
    write(p / "inbox" / "dir.msg" / "inner" / "keep.msg", "8");
    return p;
  }

  // What a kept perch must look like after its markers were cleared.
  static std::map<std::string, std::string> cleared(const std::string& info) {
    return {{"info.json", info},
            {"spool.db", "not really sqlite"},
            {"inbox", "<dir>"},
            {"inbox/b.MSG", "3"},
            {"inbox/c.msg.bak", "4"},
            {"inbox/.msg", "5"},
            {"inbox/notes.txt", "6"},
            {"inbox/msg", "7"},
            {"inbox/dir.msg", "<dir>"},
            {"inbox/dir.msg/inner", "<dir>"},
            {"inbox/dir.msg/inner/keep.msg", "8"}};
  }
};

// ---------------------------------------------------------------- dispatch

TEST_F(Stop, WithoutIdOrAllIsTheUsageErrorAndTouchesNothing) {
  // On a fresh home not even the workspace is created.
  auto fresh = stop_result(std::nullopt, false);
  ASSERT_FALSE(fresh.has_value());
  EXPECT_EQ(fresh.error(), "stop requires an ID or --all");
  EXPECT_TRUE(fs::is_empty(home()));

  Child agent;
  full_perch("p1", descriptor("working", std::to_string(agent.pid())));
  write(cache(), "s\tp1\r\n");
  const auto before = snapshot(home());

  auto result = stop_result(std::nullopt, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kStopUsageError);
  EXPECT_EQ(snapshot(home()), before);
  EXPECT_FALSE(agent.has_exited());
}

TEST_F(Stop, IdWithAllStopsEveryAgent) {
  make_perch("p1");
  make_perch("p2");
  write(cache(), "s\tp2\n");

  auto result = stop_result(std::string("p1"), true);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->mode, StopMode::All);
  EXPECT_EQ(sorted(result->stopped), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_FALSE(exists_entry(kivery() / "p1"));
  EXPECT_FALSE(exists_entry(kivery() / "p2"));
  EXPECT_FALSE(exists_entry(cache()));
}

TEST_F(Stop, IdAloneStopsThatAgentOnly) {
  make_perch("p1");
  make_perch("p2");
  auto result = stop_result(std::string("p1"), false);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->mode, StopMode::Single);
  EXPECT_EQ(result->stopped, std::vector<std::string>{"p1"});
  EXPECT_FALSE(exists_entry(kivery() / "p1"));
  EXPECT_TRUE(fs::is_directory(kivery() / "p2"));
}

// ---------------------------------------------------------------- stop_one

TEST_F(Stop, OneWithoutPerchIsReportedAndCreatesNoPerch) {
  const auto outcome = stop_one("ghost");
  EXPECT_EQ(outcome.stopped, std::vector<std::string>{"ghost"});
  EXPECT_EQ(outcome.mode, StopMode::Single);
  EXPECT_TRUE(fs::is_directory(kivery()));
  EXPECT_FALSE(exists_entry(kivery() / "ghost"));
  EXPECT_TRUE(fs::is_empty(kivery()));
}

TEST_F(Stop, OneClearsMarkersOfEveryKeptState) {
  for (const char* state : {"listener", "live", "ondrel", "tolm", "ruvel"}) {
    SCOPED_TRACE(state);
    const std::string id = std::string("agent-") + state;
    const std::string info = descriptor(state, "\"not a number\"");
    const auto perch = full_perch(id, info);
    fs::create_directories(perch / "ready-dir-stays");

    const auto outcome = stop_one(id);
    EXPECT_EQ(outcome.stopped, std::vector<std::string>{id});
    auto expected = cleared(info);
    expected["ready-dir-stays"] = "<dir>";
    EXPECT_EQ(snapshot(perch), expected);
  }
}

TEST_F(Stop, MarkerNamesThatAreDirectoriesStay) {
  const std::string info = descriptor("listener", "\"x\"");
  const auto perch = make_perch("p");
  write(perch / "info.json", info);
  fs::create_directories(perch / "ready" / "sub");
  write(perch / ".has-messages" / "f", "x");
  clear_perch_markers(perch);
  EXPECT_TRUE(fs::is_directory(perch / "ready" / "sub"));
  EXPECT_EQ(read_file(perch / ".has-messages" / "f"), "x");
}

TEST_F(Stop, OneRemovesWorkingOrUndescribedPerchWhole) {
  struct Case {
    const char* name;
    std::optional<std::string> info;
  };
  const std::vector<Case> cases = {
      {"working", descriptor("working", "\"x\"")},
      {"missing-info", std::nullopt},
      {"not-json", std::string("{not json")},
      {"capital-state", descriptor("Working", "\"x\"")},
      {"empty-info", std::string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    full_perch(c.name, c.info);
    fs::create_directories(kivery() / c.name / "deep" / "deeper");
    const auto outcome = stop_one(c.name);
    EXPECT_EQ(outcome.stopped, std::vector<std::string>{c.name});
    EXPECT_FALSE(exists_entry(kivery() / c.name));
  }
}

TEST_F(Stop, OneEndsTheRecordedProcessButNeverItsParent) {
  for (const bool ignore_term : {false, true}) {
    SCOPED_TRACE(ignore_term ? "ignores SIGTERM" : "default SIGTERM");
    Child agent(ignore_term);
    Child parent;
    const auto perch = make_perch("p");
    write(perch / "info.json",
          descriptor("listener", std::to_string(agent.pid()), std::to_string(parent.pid())));
    write(perch / "ready", "");

    const auto start = std::chrono::steady_clock::now();
    stop_one("p");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));

    EXPECT_TRUE(agent.wait_exit());
    EXPECT_FALSE(parent.has_exited());
    EXPECT_FALSE(exists_entry(perch / "ready"));
    EXPECT_TRUE(exists_entry(perch / "info.json"));
  }
}

TEST_F(Stop, OneLeavesAProcessRecordedAsTextAlone) {
  Child agent;
  write(make_perch("p") / "info.json", descriptor("working", "\"" + std::to_string(agent.pid()) + "\""));
  stop_one("p");
  EXPECT_FALSE(agent.has_exited());
  EXPECT_FALSE(exists_entry(kivery() / "p"));
}

TEST_F(Stop, OneNeverTakesAFileOfKiveryForAPerch) {
  write(kivery() / ".registry", "registry bytes");
  write(kivery() / "plainfile", "data");
  const auto before = snapshot(kivery());
  stop_one(".registry");
  EXPECT_EQ(stop_one("plainfile").stopped, std::vector<std::string>{"plainfile"});
  EXPECT_EQ(snapshot(kivery()), before);
}

TEST_F(Stop, NonPlainIdsTouchNoPerchPathButForgetTheirSessions) {
  // Directories that a careless join of each id would reach.
  Child agent;
  const std::string working = descriptor("working", std::to_string(agent.pid()));
  write(vantle() / "info.json", working);  // reached by ".."
  write(kivery() / "info.json", working);  // reached by "" and "."
  write(kivery() / "a" / "b" / "info.json", working);
  write(vantle() / "status" / "keep", "k");
  for (const std::string id : {"", ".", "..", "a/b", "a\\b", "a:b", "../kivery"}) {
    SCOPED_TRACE("id '" + id + "'");
    write(cache(), "s1\t" + id + "\ns2\tother\n");
    const auto before = snapshot(vantle());

    const auto outcome = stop_one(id);
    EXPECT_EQ(outcome.stopped, std::vector<std::string>{id});
    EXPECT_EQ(outcome.mode, StopMode::Single);
    EXPECT_EQ(read_file(cache()), "s2\tother\n");

    auto after = snapshot(vantle());
    after.erase("kivery/.session-cache");
    auto expected = before;
    expected.erase("kivery/.session-cache");
    EXPECT_EQ(after, expected);
  }
  EXPECT_FALSE(agent.has_exited());
}

TEST_F(Stop, PoisonLinkIsReplacedNotWrittenThrough) {
  TempDir outside;
  write(outside.path() / "precious", "do not truncate");
  const auto perch = make_perch("p");
  std::error_code ec;
  fs::create_symlink(outside.path() / "precious", perch / "poison", ec);
  if (ec) GTEST_SKIP() << "symbolic links not available: " << ec.message();
  write(perch / "info.json", descriptor("listener", "\"x\""));

  stop_one("p");
  EXPECT_EQ(read_file(outside.path() / "precious"), "do not truncate");
  EXPECT_FALSE(exists_entry(perch / "poison"));
}

#ifdef __linux__
// The single stop signals the agent with an empty `poison` marker in its
// perch before it clears or removes the perch, so the marker is gone again
// when stop returns: the test watches the perch for its creation instead.
TEST_F(Stop, SingleStopWritesThePoisonMarkerIntoThePerch) {
  for (const char* state : {"listener", "working"}) {
    SCOPED_TRACE(state);
    const auto perch = make_perch("p");
    write(perch / "info.json", descriptor(state, "\"x\""));
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(::inotify_add_watch(fd, perch.c_str(), IN_CREATE | IN_CLOSE_WRITE), 0);

    stop_one("p");

    std::set<std::string> created;
    std::set<std::string> written;
    alignas(inotify_event) char buffer[16384];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) {
          if ((event->mask & IN_CREATE) != 0) created.insert(event->name);
          if ((event->mask & IN_CLOSE_WRITE) != 0) written.insert(event->name);
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    ::close(fd);
    EXPECT_EQ(created.count("poison"), 1u);
    EXPECT_EQ(written.count("poison"), 1u);
    EXPECT_FALSE(exists_entry(perch / "poison"));
  }
}
#endif

// ---------------------------------------------------------------- stop_all

TEST_F(Stop, AllOverEmptyKiveryStillPausesAndDropsTheCache) {
  write(cache(), "s\tp\n");
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = stop_all();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
  EXPECT_TRUE(outcome.stopped.empty());
  EXPECT_EQ(outcome.mode, StopMode::All);
  EXPECT_FALSE(exists_entry(cache()));
  EXPECT_TRUE(fs::is_directory(kivery()));
}

// stop --all lists what it will stop and asks: what comes after the listing
// (a perch opened, an agent started in a listed perch) is left as it is.
TEST_F(Stop, AllWithAScopeStopsOnlyWhatWasListed) {
  Child listed_agent;
  Child newcomer;
  Child restarted;
  write(make_perch("listed") / "info.json", descriptor("live", std::to_string(listed_agent.pid())));
  make_perch("idle");
  write(cache(), "s1\tlisted\ns2\tnewcomer\ns3\tidle\n");
  const StopAllScope scope{{"idle", "listed"}, running_agents()};
  ASSERT_EQ(scope.running.size(), 1u);
  // While the question is open: a new agent, and one in the idle perch.
  write(make_perch("newcomer") / "info.json", descriptor("live", std::to_string(newcomer.pid())));
  make_perch("dead");
  write(kivery() / "idle" / "info.json", descriptor("live", std::to_string(restarted.pid())));

  std::vector<AgentStop> report;
  const auto outcome = stop_all(&report, &scope);
  EXPECT_TRUE(listed_agent.wait_exit());
  EXPECT_FALSE(newcomer.has_exited());
  EXPECT_FALSE(restarted.has_exited());
  EXPECT_EQ(outcome.stopped, std::vector<std::string>{"listed"});
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].id, "listed");
  EXPECT_TRUE(exists_entry(kivery() / "newcomer" / "info.json"));
  EXPECT_TRUE(exists_entry(kivery() / "idle" / "info.json"));
  EXPECT_TRUE(exists_entry(kivery() / "dead"));
  EXPECT_EQ(read_file(cache()).value_or(""), "s2\tnewcomer\ns3\tidle\n");
}

TEST_F(Stop, AllReportsEveryPerchDirectoryAndSkipsFiles) {
  const std::string listener = descriptor("listener", "\"x\"");
  full_perch("keep", listener);
  full_perch("working", descriptor("working", "\"x\""));
  make_perch("bare");
  full_perch("broken", std::string("{"));
  write(kivery() / ".registry", "r");
  write(kivery() / ".registry-wal", "w");
  write(kivery() / "notaperch", "f");

  const auto outcome = stop_all();
  EXPECT_EQ(outcome.mode, StopMode::All);
  EXPECT_EQ(sorted(outcome.stopped), (std::vector<std::string>{"bare", "broken", "keep", "working"}));
  EXPECT_EQ(snapshot(kivery() / "keep"), cleared(listener));
  EXPECT_FALSE(exists_entry(kivery() / "working"));
  EXPECT_FALSE(exists_entry(kivery() / "bare"));
  EXPECT_FALSE(exists_entry(kivery() / "broken"));
  EXPECT_EQ(read_file(kivery() / ".registry"), "r");
  EXPECT_EQ(read_file(kivery() / ".registry-wal"), "w");
  EXPECT_EQ(read_file(kivery() / "notaperch"), "f");
}

TEST_F(Stop, AllEndsEveryRecordedProcessButNoParent) {
  Child plain;
  Child stubborn(true);
  Child parent;
  Child text_pid;
  write(make_perch("a") / "info.json",
        descriptor("listener", std::to_string(plain.pid()), std::to_string(parent.pid())));
  write(make_perch("b") / "info.json",
        descriptor("working", std::to_string(stubborn.pid()), std::to_string(parent.pid())));
  write(make_perch("c") / "info.json", descriptor("live", "\"" + std::to_string(text_pid.pid()) + "\""));

  const auto outcome = stop_all();
  EXPECT_EQ(sorted(outcome.stopped), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(plain.wait_exit());
  EXPECT_TRUE(stubborn.wait_exit());
  EXPECT_FALSE(parent.has_exited());
  EXPECT_FALSE(text_pid.has_exited());
}

#ifdef __linux__
// A shell run by `sh -c script`, in a process group of its own when
// `own_group`; killed and reaped by the destructor if it still runs.
class ShellTree {
 public:
  ShellTree(const std::string& script, bool own_group) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    std::string sh = "/bin/sh", c = "-c", body = script;
    char* argv[] = {sh.data(), c.data(), body.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("sh did not start");
    pid_ = pid;
  }
  ~ShellTree() {
    ::kill(pid_, SIGKILL);
    for (const auto pid : started()) ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ShellTree(const ShellTree&) = delete;
  ShellTree& operator=(const ShellTree&) = delete;

  pid_t pid() const { return pid_; }

  // The processes the shell started (its children, and the members of its
  // group when it leads one), from /proc.
  std::vector<Pid> started() const {
    std::vector<Pid> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto stat = read_file(it->path() / "stat");
      if (!stat) continue;
      std::istringstream fields(stat->substr(stat->rfind(')') + 2));
      char state = 0;
      long ppid = 0, pgrp = 0;
      fields >> state >> ppid >> pgrp;
      const auto pid = static_cast<Pid>(std::stoul(name));
      if (pid != static_cast<Pid>(pid_) && state != 'Z' && (ppid == pid_ || pgrp == pid_)) found.push_back(pid);
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  // Waits (bounded) until the shell has started `count` processes.
  std::vector<Pid> wait_started(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto found = started();
    while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      found = started();
    }
    return found;
  }

 private:
  pid_t pid_ = -1;
};

// A stopped agent's shell takes the processes it started with it: its
// children, and (when it leads its own group) the members that a subshell
// left to init, which are no longer its descendants.
TEST_F(Stop, OneEndsTheProcessesTheAgentStartedAndSaysSo) {
  const struct {
    const char* name;
    std::string script;
    bool own_group;
  } cases[] = {
      {"children, in the caller's group", "sleep 300 & sleep 300 & wait", false},
      {"own group, one child left to init", "(sleep 300 &); sleep 300 & wait", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellTree shell(c.script, c.own_group);
    const auto started = shell.wait_started(2);
    ASSERT_EQ(started.size(), 2u);
    write(make_perch("a") / "info.json", descriptor("live", std::to_string(shell.pid())));

    std::vector<AgentStop> report;
    (void)stop_one("a", &report);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].id, "a");
    EXPECT_TRUE(report[0].tree.signalled);
    auto others = report[0].tree.others;
    std::sort(others.begin(), others.end());
    EXPECT_EQ(others, started);
    EXPECT_EQ(report[0].tree.left, std::vector<Pid>{});
    for (const auto pid : started) EXPECT_FALSE(is_process_alive(pid)) << pid;
  }
}

// Through the tool: what was stopped with the agent is named.
TEST_F(Stop, TheToolNamesTheProcessesStoppedWithTheAgent) {
  ShellTree shell("(sleep 300 &); sleep 300 & wait", true);
  const auto started = shell.wait_started(2);
  ASSERT_EQ(started.size(), 2u);
  write(make_perch("b") / "info.json", descriptor("live", std::to_string(shell.pid())));
  test::RunOptions options;
  options.env = test::tool_environment(home());
  const auto r = test::run_kiv({"stop", "b"}, options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "stopped b\n");
  EXPECT_EQ(r.err.rfind(fmt::format("b: pid {} was stopped with 2 processes it started (pid ", shell.pid()), 0), 0u)
      << r.err;
  for (const auto pid : started) EXPECT_NE(r.err.find(std::to_string(pid)), std::string::npos) << r.err;
}
#endif

#ifndef _WIN32
TEST_F(Stop, AllNamesIllFormedEntriesWithReplacementCharacter) {
  make_perch("bad\xFFname");
  const auto outcome = stop_all();
  EXPECT_EQ(outcome.stopped, std::vector<std::string>{"bad\xEF\xBF\xBDname"});
  EXPECT_TRUE(fs::is_empty(kivery()));
}
#endif

// ------------------------------------------------- perches that are links

TEST_F(Stop, RemovedPerchLinkLeavesItsTargetIntact) {
  TempDir outside;
  write(outside.path() / "file.txt", "mine");
  write(outside.path() / "sub" / "deep.txt", "deep");
  write(outside.path() / "ready", "");
  write(outside.path() / "inbox" / "a.msg", "m");

  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "stop_all" : "stop_one");
    const std::optional<std::string> infos[] = {std::nullopt, descriptor("working", "\"x\"")};
    for (const auto& info : infos) {
      SCOPED_TRACE(info ? "working descriptor" : "no descriptor");
      if (info) {
        write(outside.path() / "info.json", *info);
      } else {
        fs::remove(outside.path() / "info.json");
      }
      fs::remove(outside.path() / "poison");
      auto expected = snapshot(outside.path());
      // The single stop signals the agent through its perch before the link
      // goes; that empty marker is the only trace left in the target.
      if (!all) expected["poison"] = "";
      fs::create_directories(kivery());
      if (!make_dir_link(outside.path(), kivery() / "linked")) GTEST_SKIP() << "no symbolic links";

      const auto outcome = all ? stop_all() : stop_one("linked");
      EXPECT_EQ(outcome.stopped, std::vector<std::string>{"linked"});
      EXPECT_FALSE(exists_entry(kivery() / "linked"));
      EXPECT_EQ(snapshot(outside.path()), expected);
    }
  }
}

TEST_F(Stop, KeptPerchLinkLosesOnlyItsMarkers) {
  // A link that stands as a kept perch is cleared through the link: only the
  // marker files and inbox/*.msg of the target go, never anything else.
  TempDir outside;
  const std::string info = descriptor("listener", "\"x\"");
  write(outside.path() / "info.json", info);
  write(outside.path() / "ready", "");
  write(outside.path() / "poison", "");
  write(outside.path() / "own.txt", "mine");
  write(outside.path() / "inbox" / "a.msg", "m");
  write(outside.path() / "inbox" / "b.txt", "t");
  fs::create_directories(outside.path() / ".idle-ready");
  fs::create_directories(kivery());
  if (!make_dir_link(outside.path(), kivery() / "linked")) GTEST_SKIP() << "no symbolic links";

  EXPECT_EQ(stop_all().stopped, std::vector<std::string>{"linked"});
  EXPECT_TRUE(fs::is_symlink(kivery() / "linked"));
  const std::map<std::string, std::string> expected = {{"info.json", info},
                                                       {"own.txt", "mine"},
                                                       {"inbox", "<dir>"},
                                                       {"inbox/b.txt", "t"},
                                                       {".idle-ready", "<dir>"}};
  EXPECT_EQ(snapshot(outside.path()), expected);
}

TEST_F(Stop, MarkerAndInboxLinksAreRemovedAsLinks) {
  TempDir outside;
  write(outside.path() / "target.msg", "outside message");
  write(outside.path() / "target-ready", "outside ready");
  const auto perch = make_perch("p");
  write(perch / "info.json", descriptor("listener", "\"x\""));
  std::error_code ec;
  fs::create_symlink(outside.path() / "target-ready", perch / "ready", ec);
  fs::create_directories(perch / "inbox");
  if (!ec) fs::create_symlink(outside.path() / "target.msg", perch / "inbox" / "l.msg", ec);
  if (ec) GTEST_SKIP() << "no symbolic links";

  stop_one("p");
  EXPECT_FALSE(exists_entry(perch / "ready"));
  EXPECT_FALSE(exists_entry(perch / "inbox" / "l.msg"));
  EXPECT_EQ(read_file(outside.path() / "target.msg"), "outside message");
  EXPECT_EQ(read_file(outside.path() / "target-ready"), "outside ready");
}

// ---------------------------------------------------------- session cache

TEST(SessionLines, DropsExactlyTheLinesEndingInTabAndId) {
  struct Case {
    std::string_view text;
    std::string_view id;
    std::string_view kept;
  };
  const Case cases[] = {
      {"s1\tagent1\ns2\tagent2\ns3\tagent1\r\n", "agent1", "s2\tagent2\n"},
      {"x\txagent1\n", "agent1", "x\txagent1\n"},
      {"agent1\n\tagent1\n", "agent1", "agent1\n"},
      {"s\tagent1 \ns\tagent1\tx\n", "agent1", "s\tagent1 \ns\tagent1\tx\n"},
      {"a\tb\tagent1", "agent1", ""},
      {"", "agent1", ""},
      {"keep", "agent1", "keep\n"},
      {"a\r\nb\r\n", "agent1", "a\nb\n"},
      {"\n\r\n", "agent1", "\n\n"},
      // A carriage return counts only just before a line feed.
      {"s\tagent1\r", "agent1", "s\tagent1\r\n"},
      {"s\tagent1\r\r\n", "agent1", "s\tagent1\r\n"},
      {"s\t\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(drop_session_lines(c.text, c.id), c.kept);
  }
}

TEST(SessionLines, BigCacheInOnePass) {
  std::string text;
  std::string expected;
  for (int i = 0; i < 1'000'000; ++i) {
    const std::string line = "session-" + std::to_string(i) + (i % 2 ? "\tagent1" : "\tagent2");
    text += line + "\r\n";
    if (i % 2 == 0) expected += line + "\n";
  }
  EXPECT_EQ(drop_session_lines(text, "agent1"), expected);
}

TEST_F(Stop, ForgetSessionRewritesOnlyReadableUtf8Files) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  const std::vector<Case> cases = {
      {"missing stays missing", std::nullopt, std::nullopt},
      {"empty stays empty", std::string(), std::string()},
      {"rewritten without a drop", std::string("a\tb\r\nc\td"), std::string("a\tb\nc\td\n")},
      {"invalid UTF-8 untouched", std::string("s\t\xFF\ns\tagent1\n"), std::string("s\t\xFF\ns\tagent1\n")},
      {"overlong UTF-8 untouched", std::string("\xC0\xAF\tagent1\n"), std::string("\xC0\xAF\tagent1\n")},
      {"lines dropped", std::string("s1\tagent1\ns2\tagent2\n"), std::string("s2\tagent2\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(kivery());
    fs::remove(cache());
    if (c.before) write(cache(), *c.before);
    forget_session("agent1");
    EXPECT_EQ(exists_entry(cache()), c.after.has_value());
    if (c.after) {
      EXPECT_EQ(read_file(cache()), *c.after);
    }
  }
}

TEST_F(Stop, OneForgetsTheAgentInTheSessionCache) {
  make_perch("agent1");
  write(cache(), "s1\tagent1\ns2\tagent2\ns3\tagent1\r\n");
  stop_one("agent1");
  EXPECT_EQ(read_file(cache()), "s2\tagent2\n");
}

}  // namespace
}  // namespace kiv
