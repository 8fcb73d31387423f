// The workspace file helpers: what they read, how they write, and that
// nothing odd standing at a name (a link, a FIFO, a device, a directory)
// makes them block, write through it or read it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "support/temp_home.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Fixtures go through a plain stream, not the helpers under test. Binary mode keeps the byte count
// exact, and `trunc` drops whatever an existing file held while the file itself, and so its mode,
// stays.
void put(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Uses the error_code overload, so a system that refuses links gives false instead of an exception
// and the caller can skip its test. The target need not exist, which is how the dangling link is
// made.
bool make_file_link(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  return !ec;
}

// Names in `dir` other than `keep`: temporary files left behind.
std::vector<std::string> others_in(const fs::path& dir, const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  // The iterator does not descend, so a file inside a kept subdirectory is not reported.
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
  }
  return out;
}

TEST(ReadFile, ReadsRegularFilesUpToTheLimitOnly) {
  TempDir dir;
  const fs::path p = dir.path() / "f";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::optional<std::size_t> size;  // nullopt: nothing is read
  };
  // The lambdas only capture `p` here; each runs later in the loop, once the name has been
  // cleared.
  const std::vector<Case> cases = {
      {"small file", [&] { put(p, "abc"); }, 3},
      {"empty file", [&] { put(p, ""); }, 0},
      {"exactly the limit", [&] { put(p, std::string(kMaxReadBytes, 'x')); }, kMaxReadBytes},
      {"one byte over the limit", [&] { put(p, std::string(kMaxReadBytes + 1, 'x')); }, std::nullopt},
      {"missing", [] {}, std::nullopt},
      {"a directory", [&] { fs::create_directory(p); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears a file or a directory alike. Without it the "missing" case would still find the
    // oversized file of the case before, and pass for the wrong reason.
    fs::remove_all(p);
    c.make();
    const auto got = read_file(p);
    // An empty file must give a value of size 0, while an unreadable one gives no value at all, so
    // presence is compared before size.
    ASSERT_EQ(got.has_value(), c.size.has_value());
    if (got) {
      EXPECT_EQ(got->size(), *c.size);
    }
  }
  // A smaller limit of the caller's own.
  fs::remove_all(p);
  put(p, "12345");
  EXPECT_EQ(read_file(p, 5), "12345");
  // Five bytes against a limit of 4 must give nothing, not the truncated "1234".
  EXPECT_EQ(read_file(p, 4), std::nullopt);
}

TEST(WriteFileAtomically, ReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path p = dir.path() / "cache";
  ASSERT_TRUE(write_file_atomically(p, "first\n"));
  EXPECT_EQ(read_file(p), "first\n");
  // The old content is longer than the 3 bytes written next. Overwriting in place without
  // truncating would leave "newuch longer old content...".
  put(p, "a much longer old content that must not show through");
  ASSERT_TRUE(write_file_atomically(p, "new"));
  EXPECT_EQ(read_file(p), "new");
  EXPECT_EQ(others_in(dir.path(), {"cache"}), std::vector<std::string>{});
}

TEST(WriteFileAtomically, FailsOnADirectoryAndLeavesItAndNoTemporaryFile) {
  TempDir dir;
  const fs::path p = dir.path() / "cache";
  fs::create_directory(p);
  // The file inside makes the directory non-empty, and shows afterwards whether its contents
  // survived the failed write.
  put(p / "inside", "kept");
  const auto r = write_file_atomically(p, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error());
  EXPECT_EQ(read_file(p / "inside"), "kept");
  EXPECT_EQ(others_in(dir.path(), {"cache"}), std::vector<std::string>{});
}

TEST(WriteFileAtomically, ReplacesALinkInsteadOfWritingThroughIt) {
  TempDir dir;
  TempDir outside;
  const fs::path target = outside.path() / "precious";
  put(target, "do not touch");
  const fs::path p = dir.path() / "cache";
  if (!make_file_link(target, p)) GTEST_SKIP() << "cannot make links here";
  ASSERT_TRUE(write_file_atomically(p, "mine"));
  // `symlink_status` looks at the name itself; `status` would follow the link and report on the
  // target instead.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(p)));
  EXPECT_EQ(read_file(p), "mine");
  EXPECT_EQ(read_file(target), "do not touch");
}

TEST(WriteMarker, CreatesEmptiesAndNeverTouchesWhatALinkLeadsTo) {
  TempDir dir;
  TempDir outside;
  const fs::path marker = dir.path() / ".has-messages";

  ASSERT_TRUE(write_marker(marker));
  EXPECT_EQ(read_file(marker), "");

  put(marker, "left over");
  ASSERT_TRUE(write_marker(marker));
  EXPECT_EQ(read_file(marker), "");

  const fs::path target = outside.path() / "precious";
  put(target, "do not truncate");
  // The name must be free first: creating a link over the existing marker would fail, and the test
  // would then skip itself.
  fs::remove(marker);
  if (!make_file_link(target, marker)) GTEST_SKIP() << "cannot make links here";
  ASSERT_TRUE(write_marker(marker));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(marker)));
  EXPECT_EQ(read_file(marker), "");
  EXPECT_EQ(read_file(target), "do not truncate");

  // A dangling link is replaced as well.
  fs::remove(marker);
  // Links were just shown to work here, so a failure now is a real one and not a reason to skip.
  ASSERT_TRUE(make_file_link(outside.path() / "nothing-here", marker));
  ASSERT_TRUE(write_marker(marker));
  EXPECT_EQ(read_file(marker), "");
  // Opening a dangling link for creation would make the file it points to, so the target's absence
  // shows the link was not followed.
  EXPECT_FALSE(fs::exists(outside.path() / "nothing-here"));
}

TEST(WriteMarker, MarksAnExistingMarkerAsWrittenNow) {
  TempDir dir;
  const fs::path marker = dir.path() / "poison";
  put(marker, "");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(marker, old);
  ASSERT_TRUE(write_marker(marker));
  // The marker was already empty, so only its time can change. Half an hour of margin on a
  // one-hour backdating tolerates coarse file timestamps.
  EXPECT_GT(fs::last_write_time(marker), old + std::chrono::minutes(30));
}

TEST(WriteMarker, LeavesADirectoryAlone) {
  TempDir dir;
  const fs::path marker = dir.path() / "ready";
  fs::create_directory(marker);
  put(marker / "inside", "kept");
  EXPECT_FALSE(write_marker(marker));
  EXPECT_EQ(read_file(marker / "inside"), "kept");
}

#ifndef _WIN32

// Sets the process's umask for one scope.
class ScopedUmask {
 public:
  // `umask` returns the previous mask as it sets the new one, and the destructor puts that back.
  // The mask belongs to the whole process, so other threads would see the change too.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Uses `lstat`, so a link is not followed, and masks off the file type bits. On failure it returns
// 07777, which matches none of the modes expected below.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Runs `body` in a child process; true when it exits with status 0 within
// five seconds. A child that hangs is killed, and that is a failure.
bool in_child_within_seconds(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  // `_exit` skips exit handlers and destructors, so the child neither runs the rest of the test
  // program nor releases objects copied from the parent. Only the body's true or false comes back,
  // as status 0 or 1; other changes it makes in memory are lost.
  if (pid == 0) ::_exit(body() ? 0 : 1);
  if (pid < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // With WNOHANG, `waitpid` returns 0 while the child is still running, so this polls every 5 ms
  // until it ends or the deadline passes.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // Recorded separately from the false result, so that a hang can be told from a wrong answer.
      ADD_FAILURE() << "the child hung and was killed";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child ended by a signal has no exit status, so it counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(OddFiles, NoHelperBlocksOnAFifoOrReadsADevice) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = dir.path() / "zero";
  ASSERT_TRUE(make_file_link("/dev/zero", zero));

  // Opening a FIFO to read normally waits for a writer, and /dev/zero never ends, so each call
  // runs in a child that can be killed.
  EXPECT_TRUE(in_child_within_seconds([&] { return !read_file(fifo); })) << "read_file on a FIFO";
  EXPECT_TRUE(in_child_within_seconds([&] { return !read_file(zero); })) << "read_file on /dev/zero";
  EXPECT_TRUE(in_child_within_seconds([&] { return !read_file("/dev/null"); })) << "read_file on /dev/null";
  EXPECT_TRUE(in_child_within_seconds([&] { return !write_marker(fifo); })) << "write_marker on a FIFO";
  // Unlike `write_marker`, which must refuse the FIFO, this call reports success for a name that
  // already exists and leaves it as it is.
  EXPECT_TRUE(in_child_within_seconds([&] { return create_private_file(fifo); })) << "create_private_file";
  EXPECT_TRUE(fs::is_fifo(fifo)) << "the FIFO is left as it was";
}

TEST(OddFiles, AMarkerHardLinkedOutsideIsReplacedNotCut) {
  TempDir dir;
  TempDir outside;
  const fs::path target = outside.path() / "precious";
  put(target, "do not truncate");
  const fs::path marker = dir.path() / ".has-messages";
  std::error_code ec;
  // A hard link is a second name for the same file and looks like any regular file, so a check for
  // symbolic links cannot notice it. Truncating the marker would empty `precious` too.
  fs::create_hard_link(target, marker, ec);
  if (ec) GTEST_SKIP() << "cannot make hard links here: " << ec.message();
  ASSERT_TRUE(write_marker(marker));
  EXPECT_EQ(read_file(marker), "");
  EXPECT_EQ(read_file(target), "do not truncate");
}

TEST(Permissions, WhatIsCreatedIsOwnerOnlyAndWhatExistsKeepsItsMode) {
  TempDir dir;
  // With no mask, the modes seen are those the helpers ask for. Under a mask of 077, a directory
  // requested as 0777 would also come out as 0700 and hide the mistake.
  const ScopedUmask open_umask(0);

  const fs::path deep = dir.path() / "a" / "b" / "c";
  // The result here is an error, so false means success, the reverse of the other helpers in this
  // test.
  ASSERT_FALSE(create_private_directories(deep));
  for (const fs::path& p : {dir.path() / "a", dir.path() / "a" / "b", deep}) EXPECT_EQ(mode_of(p), 0700u) << p;
  fs::create_directory(dir.path() / "open");
  fs::permissions(dir.path() / "open", fs::perms(0755));
  ASSERT_FALSE(create_private_directories(dir.path() / "open" / "new"));
  EXPECT_EQ(mode_of(dir.path() / "open"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "open" / "new"), 0700u);
  // An existing file in the way is reported, and left.
  put(dir.path() / "file", "f");
  EXPECT_TRUE(create_private_directories(dir.path() / "file" / "sub"));

  ASSERT_TRUE(create_private_file(deep / "spool.db"));
  EXPECT_EQ(mode_of(deep / "spool.db"), 0600u);
  // Rewriting through `put` keeps the file's mode and gives it content that a second creation
  // could destroy.
  put(deep / "spool.db", "data");
  ASSERT_TRUE(create_private_file(deep / "spool.db"));
  EXPECT_EQ(read_file(deep / "spool.db"), "data") << "an existing file is left untouched";

  ASSERT_TRUE(write_marker(deep / "ready"));
  EXPECT_EQ(mode_of(deep / "ready"), 0600u);

  ASSERT_TRUE(write_file_atomically(deep / "cache", "x"));
  EXPECT_EQ(mode_of(deep / "cache"), 0600u);
  // 0640 differs from the 0600 of a fresh file, so the check below can tell a kept mode from a
  // default one.
  fs::permissions(deep / "cache", fs::perms(0640));
  ASSERT_TRUE(write_file_atomically(deep / "cache", "y"));
  EXPECT_EQ(mode_of(deep / "cache"), 0640u) << "a replaced file keeps its mode";
}

TEST(DirectoryLock, ExcludesAnotherProcessAndGivesUpInBoundedTime) {
  TempDir dir;
  {
    // The lock lasts until the end of this block; the child started after it relies on that
    // release.
    const DirectoryLock held(dir.path());
    ASSERT_TRUE(held.held());
    // Another process cannot have it meanwhile, and does not wait forever.
    EXPECT_TRUE(in_child_within_seconds([&] {
      // The wait for the lock has to end well within the child's five seconds, or the child is
      // killed and the test fails.
      const DirectoryLock other(dir.path());
      return !other.held() && other.busy();
    }));
  }
  EXPECT_TRUE(in_child_within_seconds([&] {
    const DirectoryLock other(dir.path());
    return other.held() && !other.busy();
  }));
  // A directory that cannot be locked at all is not busy: nobody holds it.
  const DirectoryLock missing(dir.path() / "missing");
  EXPECT_FALSE(missing.held());
  EXPECT_FALSE(missing.busy());
}

#endif  // _WIN32

// Holders in one process (the threads of a server) take turns too: one that
// waits beyond the bound is told the lock is busy, and has it once freed.
TEST(DirectoryLock, AnotherThreadWaitsItsTurnAndIsToldWhenItIsBusy) {
  TempDir dir;
  // Tries the lock on a thread of its own and returns {held, busy}. The join comes before the
  // results are read, so they need no further synchronisation, and the lock is already released by
  // then.
  const auto other_holder = [&] {
    std::optional<bool> held;
    std::optional<bool> busy;
    std::thread([&] {
      const DirectoryLock other(dir.path());
      held = other.held();
      busy = other.busy();
    }).join();
    return std::pair(held.value_or(false), busy.value_or(false));
  };
  {
    const DirectoryLock first(dir.path());
    ASSERT_TRUE(first.held());
    EXPECT_FALSE(first.busy());
    // `first` is still held, so the other thread must give up by itself; if it waited for the
    // release, the join would never return.
    EXPECT_EQ(other_holder(), std::pair(false, true));
  }
  EXPECT_EQ(other_holder(), std::pair(true, false));
}

}  // namespace
}  // namespace kiv
