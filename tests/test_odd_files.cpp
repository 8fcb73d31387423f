// The real `kiv` tool over odd files in the workspace: FIFOs and devices
// where agents' files belong, links where markers belong, a permissive
// umask, and several stops at once. Every run of the tool is bounded: one
// that has not ended after a few seconds is killed, and that is a failure.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kiv::test::TempDir;

constexpr auto kRunBound = std::chrono::seconds(8);

struct ToolRun {
  bool hung = false;
  int exit_code = -1;
  std::string out;
};

// One started run of the tool; standard output goes to a file outside the
// workspace, standard input is empty.
class Tool {
 public:
  Tool(const fs::path& home, const fs::path& out_file, const std::vector<std::string>& args, mode_t umask_value)
      : out_file_(out_file) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool dropped = false;
      for (const char* drop : {"HOME=", "USERPROFILE=", "KIV=", "LIVE=", "NO_COLOR="}) {
        dropped = dropped || entry.starts_with(drop);
      }
      if (!dropped) env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("USERPROFILE=" + home.string());
    std::vector<std::string> argv{std::string(KIV_BINARY_DIR) + "/kiv"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argv_p;
    for (auto& a : argv) argv_p.push_back(a.data());
    argv_p.push_back(nullptr);
    std::vector<char*> env_p;
    for (auto& e : env) env_p.push_back(e.data());
    env_p.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::umask(umask_value);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open("/dev/null", O_WRONLY);
      if (in < 0 || out < 0 || err < 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(argv_p[0], argv_p.data(), env_p.data());
      ::_exit(127);
    }
  }
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;
  ~Tool() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Waits for the end of the run, up to the bound; then kills it.
  ToolRun wait() {
    ToolRun run;
    const auto deadline = std::chrono::steady_clock::now() + kRunBound;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        run.hung = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waited_ = true;
    if (!run.hung) run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = kiv::read_file(out_file_).value_or("");
    return run;
  }

 private:
  fs::path out_file_;
  pid_t pid_ = -1;
  bool waited_ = false;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

class OddFilesTool : public kiv::test::TempHomeTest {
 protected:
  ToolRun kiv(const std::vector<std::string>& args, mode_t umask_value = 022) {
    Tool tool(home(), outputs_.path() / "out", args, umask_value);
    return tool.wait();
  }

  void fifo(const fs::path& p) {
    fs::create_directories(p.parent_path());
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
  }

  // Bodies stored in the spool of `id`, oldest first.
  std::vector<std::string> stored(std::string_view id) {
    std::vector<std::string> bodies;
    auto db = kiv::Database::open(kivery() / std::string(id) / "spool.db", 5000);
    if (!db) return {"<cannot open>"};
    auto stmt = db->prepare("SELECT body FROM messages ORDER BY id", "read");
    if (!stmt) return {"<no table>"};
    for (auto step = stmt->step(); step && *step == kiv::Statement::Step::Row; step = stmt->step()) {
      bodies.push_back(stmt->column_text(0).value_or("<null>"));
    }
    return bodies;
  }

  TempDir outputs_;
};

// Each place where agents leave a file, holding a FIFO (or a link to a
// device), under every command that reads it: none may hang or crash.
TEST_F(OddFilesTool, AFifoOrADeviceWhereAFileBelongsHangsNoCommand) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<std::vector<std::string>> commands;
  };
  const auto perch = [this] { return make_perch("p"); };
  const std::vector<Case> cases = {
      {"info.json is a FIFO",
       [&] { fifo(perch() / "info.json"); },
       {{"list", "--json"}, {"stop", "--json", "p"}, {"stop", "--all", "--json"}}},
      {"info.json is a FIFO, ready present",
       [&] {
         fifo(perch() / "info.json");
         write(perch() / "ready", "");
       },
       {{"send", "--json", "p", "hello"}, {"doctor", "--json"}, {"list", "--json"}}},
      {"info.json leads to /dev/zero",
       [&] { fs::create_symlink("/dev/zero", perch() / "info.json"); },
       {{"list", "--json"}, {"stop", "--json", "p"}}},
      {".session-cache is a FIFO",
       [&] {
         perch();
         fifo(kivery() / ".session-cache");
       },
       {{"stop", "--json", "p"}, {"stop", "--all", "--json"}}},
      {"a wrapper pid file is a FIFO",
       [&] { fifo(status() / ".ondrel-wrapper-x.pid"); },
       {{"doctor", "--json"}, {"doctor", "--fix", "--json"}}},
      {".has-messages is a FIFO",
       [&] { fifo(perch() / ".has-messages"); },
       {{"send", "--json", "p", "hello"}}},
      // SQLite's own files: it refuses them as disk I/O errors.
      {"spool.db is a FIFO",
       [&] { fifo(perch() / "spool.db"); },
       {{"list", "--json"}, {"doctor", "--json"}, {"stop", "--all", "--json"}}},
      {".registry is a FIFO",
       [&] {
         perch();
         fifo(kivery() / ".registry");
       },
       {{"doctor", "--fix", "--json"}, {"list", "--json"}, {"send", "--json", "p", "hello"}}},
      {"ready is a FIFO",
       [&] { fifo(perch() / "ready"); },
       {{"send", "--json", "p", "hello"}, {"list", "--json"}, {"doctor", "--fix", "--json"}}},
  };
  for (const auto& c : cases) {
    for (const auto& command : c.commands) {
      SCOPED_TRACE(std::string(c.name) + ": kiv " + command[0] + " " + command[1]);
      fs::remove_all(vantle());
      c.setup();
      const ToolRun run = kiv(command);
      EXPECT_FALSE(run.hung) << "did not end within the bound";
      EXPECT_LT(run.exit_code, 2) << run.out;  // 0 or 1, never a crash
      if (command[0] == "send") {
        EXPECT_EQ(run.exit_code, 0) << run.out;
        // No agent listens: stored in the spool, exactly once.
        EXPECT_EQ(stored("p"), std::vector<std::string>{"hello"});
      }
    }
  }
}

// A spool that is no database file: the send says so, in bounded time.
TEST_F(OddFilesTool, SendIntoASpoolThatIsAFifoFailsAndEnds) {
  fifo(make_perch("p") / "spool.db");
  const ToolRun run = kiv({"send", "--json", "p", "hello"});
  EXPECT_FALSE(run.hung);
  EXPECT_EQ(run.exit_code, 1);
}

TEST_F(OddFilesTool, SendDoesNotWriteThroughAHasMessagesLink) {
  TempDir outside;
  write(outside.path() / "precious", "do not truncate");
  const fs::path marker = make_perch("victim") / ".has-messages";
  fs::create_symlink(outside.path() / "precious", marker);

  const ToolRun run = kiv({"send", "--json", "victim", "hello"});
  ASSERT_FALSE(run.hung);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "{\"target\":\"victim\",\"status\":\"queued\",\"queued\":true}\n");
  EXPECT_EQ(kiv::read_file(outside.path() / "precious"), "do not truncate");
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(marker)));
  EXPECT_EQ(kiv::read_file(marker), "");
  EXPECT_EQ(stored("victim"), std::vector<std::string>{"hello"});
}

// With umask 000 every file and directory kiv creates is still owner-only;
// what existed keeps its mode.
TEST_F(OddFilesTool, WhatKivCreatesIsOwnerOnlyUnderAnOpenUmask) {
  ASSERT_EQ(kiv({"send", "--json", "ghost", "hello"}, 0).exit_code, 1);  // no perch, but the workspace is made
  EXPECT_EQ(mode_of(home() / ".claude"), 0700u);
  EXPECT_EQ(mode_of(vantle()), 0700u);
  EXPECT_EQ(mode_of(kivery()), 0700u);

  const fs::path perch = make_perch("p");
  fs::permissions(perch, fs::perms(0755));
  ASSERT_EQ(kiv({"send", "--json", "p", "hello"}, 0).exit_code, 0);
  EXPECT_EQ(mode_of(perch), 0755u) << "an existing perch keeps its mode";
  for (const char* name : {"spool.db", "spool.db-wal", "spool.db-shm", ".has-messages"}) {
    ASSERT_TRUE(fs::exists(perch / name)) << name;
    EXPECT_EQ(mode_of(perch / name), 0600u) << name;
  }
  if (fs::exists(kivery() / ".registry")) {
    EXPECT_EQ(mode_of(kivery() / ".registry"), 0600u);
  }

  ASSERT_LT(kiv({"doctor", "--json"}, 0).exit_code, 2);
  EXPECT_EQ(mode_of(status()), 0700u);

  // An existing workspace keeps its modes.
  fs::permissions(kivery(), fs::perms(0755));
  ASSERT_EQ(kiv({"send", "--json", "p", "again"}, 0).exit_code, 0);
  EXPECT_EQ(mode_of(kivery()), 0755u);
}

// A perch that a send makes (its directory gone between the look and the
// write) is owner-only too.
TEST_F(OddFilesTool, APerchMadeForTheSpoolIsOwnerOnly) {
  const mode_t old = ::umask(0);
  const auto kivery_path = kiv::kivery_dir();
  const auto result = kiv::enqueue("fresh", "me", "hello", kivery_path);
  ::umask(old);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(mode_of(kivery() / "fresh"), 0700u);
  EXPECT_EQ(mode_of(kivery() / "fresh" / "spool.db"), 0600u);
  EXPECT_EQ(mode_of(kivery() / "fresh" / ".has-messages"), 0600u);
}

// Stops of several agents at once each drop their own lines of the session
// cache, and none brings back a line another one dropped.
TEST_F(OddFilesTool, ConcurrentStopsKeepEachOthersSessionCacheEdits) {
  constexpr int kAgents = 8;
  // A large cache keeps each stop's read-modify-write long enough to overlap.
  std::string filler;
  while (filler.size() < 400000) filler += "session-of-someone-else\tkeeper\n";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string cache = filler;
    for (int i = 0; i < kAgents; ++i) cache += "s" + std::to_string(i) + "\tagent" + std::to_string(i) + "\n";
    write(kivery() / ".session-cache", cache);

    std::vector<std::unique_ptr<Tool>> tools;
    std::vector<TempDir> outs(kAgents);
    for (int i = 0; i < kAgents; ++i) {
      tools.push_back(std::make_unique<Tool>(home(), outs[i].path() / "out",
                                             std::vector<std::string>{"stop", "agent" + std::to_string(i)}, 022));
    }
    for (auto& tool : tools) {
      const ToolRun run = tool->wait();
      ASSERT_FALSE(run.hung);
      // The agents have no perch, which the tool reports (exit 1); their
      // session lines go all the same.
      EXPECT_EQ(run.exit_code, 1);
    }
    EXPECT_EQ(kiv::read_file(kivery() / ".session-cache"), filler);
  }
}

// Stops of single agents run while `stop --all` removes the session cache:
// the cache must stay removed. A single stop that read the cache before the
// removal and replaced it afterwards would bring it back, with the lines of
// agents that were all stopped.
TEST_F(OddFilesTool, SessionCacheRemovedByStopAllStaysRemovedDuringSingleStops) {
  // A cache near the size limit keeps each single stop's read and replace
  // long enough to straddle the removal now and then.
  std::string filler;
  while (filler.size() < 900000) filler += "session-of-someone-else\tkeeper\n";
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::string cache = filler;
    constexpr int kSingles = 200;
    for (int i = 0; i < kSingles; ++i) cache += "s" + std::to_string(i) + "\tagent" + std::to_string(i) + "\n";
    write(kivery() / ".session-cache", cache);

    TempDir all_out;
    Tool all(home(), all_out.path() / "out", {"stop", "--all", "--yes"}, 022);
    // Single stops one after another, in two lanes, from before the removal
    // (after the 500 ms pause) until well after it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    std::atomic<int> next{0};
    const auto lane = [&] {
      TempDir out;
      while (std::chrono::steady_clock::now() < until) {
        const int i = next.fetch_add(1);
        if (i >= kSingles) break;
        Tool single(home(), out.path() / "out", {"stop", "agent" + std::to_string(i)}, 022);
        const ToolRun run = single.wait();
        EXPECT_FALSE(run.hung);
        EXPECT_EQ(run.exit_code, 1) << "agent" << i << " has no perch, which the tool reports";
      }
    };
    std::thread second(lane);
    lane();
    second.join();
    const ToolRun run = all.wait();
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(kivery() / ".session-cache"))) << "after " << next.load() << " stops";
  }
}

#if defined(__linux__) && defined(SYS_renameat2)
// An inbox swapped back and forth with a link to a directory outside the
// workspace (an atomic exchange of the two names, over and over) while stops
// run: the link may take the inbox's place at any moment between a look and
// a removal, and no stop may remove anything through it.
TEST_F(OddFilesTool, StopRemovesNothingThroughAnInboxSwappedForALink) {
  constexpr int kRenameExchange = 2;
  TempDir outside;
  constexpr int kOutsideMessages = 20;
  for (int i = 0; i < kOutsideMessages; ++i) write(outside.path() / ("m" + std::to_string(i) + ".msg"), "precious");
  const fs::path perch = make_perch("a");
  write(perch / "info.json", descriptor("listener", "\"none\""));  // kept by the stop, markers cleared
  const fs::path inbox = perch / "inbox";
  const fs::path other = perch / "other";
  fs::create_directory(inbox);
  fs::create_directory_symlink(outside.path(), other);
  const auto exchange = [&] {
    return ::syscall(SYS_renameat2, AT_FDCWD, inbox.c_str(), AT_FDCWD, other.c_str(), kRenameExchange) == 0;
  };
  if (!exchange()) GTEST_SKIP() << "no atomic exchange of names here (errno " << errno << ")";

  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done.load()) (void)exchange();
  });
  const auto outside_count = [&] {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(outside.path())) n += entry.path().extension() == ".msg";
    return n;
  };
  // Unfixed, a few dozen stops were enough to lose files outside.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  int runs = 0;
  while (runs < 150 && std::chrono::steady_clock::now() < until && outside_count() == kOutsideMessages) {
    const ToolRun run = kiv({"stop", "a"});
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.exit_code, 0);
    ++runs;
  }
  done = true;
  swapper.join();
  EXPECT_EQ(outside_count(), kOutsideMessages) << "after " << runs << " stops";
  for (int i = 0; i < kOutsideMessages; ++i) {
    EXPECT_EQ(kiv::read_file(outside.path() / ("m" + std::to_string(i) + ".msg")), "precious");
  }
}
#endif

}  // namespace

#endif  // _WIN32
