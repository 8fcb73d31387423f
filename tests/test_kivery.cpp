// Workspace paths: where the home is, what is created, which ids are plain.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/fatal_error.hpp"
#include "common/kivery.hpp"
#include "common/system.hpp"
#include "kiv/send.hpp"
#include "kiv/stop.hpp"
#include "support/temp_home.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::TempHomeTest;

// Checks how the workspace root is found from HOME and USERPROFILE, which directories each lookup
// creates, and which agent ids may name a path. The path functions such as vantle_dir() and
// kivery_dir() create directories as they resolve them, so most tests call one and then inspect
// the disk. Expected paths come from the fixture's own home(), vantle(), kivery() and status(),
// and ScopedEnv overrides last to the end of their block. The id rule is tested as a table without
// a home, then through stop and send.
class Kivery : public TempHomeTest {};

TEST_F(Kivery, HomeWinsOverUserProfile) {
  TempDir other;
  ScopedEnv profile("USERPROFILE", path_text(other.path()));
  // This call creates the directory that the next check looks for, so the order matters.
  EXPECT_EQ(vantle_dir(), home() / ".claude" / "vantle");
  EXPECT_TRUE(fs::is_directory(home() / ".claude" / "vantle"));
  EXPECT_FALSE(fs::exists(other.path() / ".claude"));
}

TEST_F(Kivery, UserProfileWhenHomeIsAbsentOrNotUnicode) {
  TempDir other;
  ScopedEnv profile("USERPROFILE", path_text(other.path()));
  {
    // The inner block ends this override before the next case sets HOME its own way, while
    // USERPROFILE stays set for both.
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(kivery_dir(), other.path() / ".claude" / "vantle" / "kivery");
  }
#ifndef _WIN32
  {
    // The byte 0xFF occurs nowhere in UTF-8, so HOME is set here but still passed over.
    ScopedEnv bad_home("HOME", std::string("/tmp/\xFF"));
    EXPECT_EQ(status_dir(), other.path() / ".claude" / "vantle" / "status");
  }
#endif
}

TEST_F(Kivery, EmptyHomeMeansTheCurrentDirectory) {
  ScopedEnv empty("HOME", std::string());
  // The current directory belongs to the whole process, so it is put back before the checks run.
  // The root must be resolved in between, because an empty HOME gives a relative path.
  const auto old_cwd = fs::current_path();
  fs::current_path(home());
  const auto root = vantle_dir();
  fs::current_path(old_cwd);
  EXPECT_EQ(root, fs::path(".claude") / "vantle");
  EXPECT_TRUE(fs::is_directory(home() / ".claude" / "vantle"));
}

TEST_F(Kivery, NoUsableHomeIsFatalWithTheReason) {
  ScopedEnv no_home("HOME", std::nullopt);
  ScopedEnv no_profile("USERPROFILE", std::nullopt);
  try {
    kivery_dir();
    // Without this, a call that returned normally would let the test pass.
    FAIL() << "expected FatalError";
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()), "HOME or USERPROFILE must be set: USERPROFILE is not set");
  }
#ifndef _WIN32
  // 0xC3 opens a two-byte UTF-8 sequence that never continues. The message shows it as one U+FFFD,
  // the bytes EF BF BD.
  ScopedEnv bad_profile("USERPROFILE", std::string("\xC3"));
  try {
    // "a" is a plain id, so the error can only come from the home lookup; a bad id gives an empty
    // result instead of throwing.
    perch_dir("a");
    FAIL() << "expected FatalError";
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()), "HOME or USERPROFILE must be set: USERPROFILE is not valid Unicode: \"\xEF\xBF\xBD\"");
  }
#endif
}

TEST_F(Kivery, PerchDirCreatesKiveryButNeverThePerch) {
  const auto perch = perch_dir("agent1");
  ASSERT_TRUE(perch);
  EXPECT_EQ(*perch, kivery() / "agent1");
  EXPECT_TRUE(fs::is_directory(kivery()));
  EXPECT_FALSE(fs::exists(*perch));
  EXPECT_EQ(*ready_path("agent1"), kivery() / "agent1" / "ready");
  EXPECT_EQ(session_cache_path(), kivery() / ".session-cache");
}

TEST_F(Kivery, StatusDirCreatesRootAndStatusOnly) {
  EXPECT_EQ(status_dir(), status());
  EXPECT_TRUE(fs::is_directory(status()));
  EXPECT_FALSE(fs::exists(kivery()));
}

TEST_F(Kivery, AFileInPlaceOfKiveryCountsAsExisting) {
  write(kivery(), "not a directory");
  // An existing entry of any kind is accepted here, so the failure is left to whoever uses the
  // path as a directory.
  EXPECT_EQ(kivery_dir(), kivery());
  EXPECT_TRUE(fs::is_regular_file(kivery()));
}

TEST_F(Kivery, UncreatableDirectoryIsFatal) {
  write(vantle(), "a file where the root should be");
  try {
    kivery_dir();
    FAIL() << "expected FatalError";
  } catch (const FatalError& e) {
    // rfind with position 0 matches only at the start, so the text after the prefix may differ
    // between systems.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to create kivery directory: ", 0), 0u) << e.what();
  }
}

TEST(PlainId, RuleOnEachPlatform) {
  struct Case {
    // A view keeps its length: "a\0b"sv is three bytes, whereas a C string would end at "a", which
    // is plain, and the row would test nothing.
    std::string_view id;
    bool posix;
    bool windows;
  };
  using namespace std::string_view_literals;
  // No row is plain on Windows but not on POSIX. Device names need exactly one digit: COM1 is
  // refused and COM10 passes, but the superscript digit in "COM\xC2\xB9" counts as one too.
  const Case cases[] = {
      // Not plain anywhere.
      {""sv, false, false},
      {"."sv, false, false},
      {".."sv, false, false},
      {"a/b"sv, false, false},
      {"a\\b"sv, false, false},
      {"a:b"sv, false, false},
      {"/"sv, false, false},
      {":"sv, false, false},
      {"a\0b"sv, false, false},
      // Plain everywhere.
      {"a"sv, true, true},
      {".hidden"sv, true, true},
      {"agent 1"sv, true, true},
      {"a.b"sv, true, true},
      {"\xC3\xA9"sv, true, true},
      {"~agent"sv, true, true},
      {"con-agent"sv, true, true},
      {"CONSOLE"sv, true, true},
      {"COM10"sv, true, true},
      {"LPT"sv, true, true},
      {"nul-x.txt"sv, true, true},
      {" lead"sv, true, true},
      // Windows would strip the end: another directory, or kivery itself.
      {"alpha."sv, true, false},
      {"alpha "sv, true, false},
      {"..."sv, true, false},
      {" "sv, true, false},
      {"a. ."sv, true, false},
      // Device names, any case, with or without an extension.
      {"CON"sv, true, false},
      {"con"sv, true, false},
      {"Prn"sv, true, false},
      {"AUX"sv, true, false},
      {"nul"sv, true, false},
      {"NUL.txt"sv, true, false},
      {"nul .txt"sv, true, false},
      {"COM1"sv, true, false},
      {"com9.log"sv, true, false},
      {"COM0"sv, true, false},
      {"LPT1"sv, true, false},
      {"lpt9"sv, true, false},
      {"COM\xC2\xB9"sv, true, false},
      {"LPT\xC2\xB3.x"sv, true, false},
      {"CONIN$"sv, true, false},
      {"conout$"sv, true, false},
      // Characters Windows forbids.
      {"a<b"sv, true, false},
      {"a>b"sv, true, false},
      {"a\"b"sv, true, false},
      {"a|b"sv, true, false},
      {"a?b"sv, true, false},
      {"a*b"sv, true, false},
      {"a\tb"sv, true, false},
      {"a\x1F"sv, true, false},
      // A short name another directory may answer to.
      {"AGENTL~1"sv, true, false},
      // Not UTF-8: would become U+FFFD and merge with other ids.
      {"a\xFF"sv, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    // Both rules are called on every platform, so the Windows column is checked on POSIX builds as
    // well; only is_plain_id depends on the platform.
    EXPECT_EQ(detail::is_plain_posix_id(c.id), c.posix);
    EXPECT_EQ(detail::is_plain_windows_id(c.id), c.windows);
#ifdef _WIN32
    EXPECT_EQ(is_plain_id(c.id), c.windows);
#else
    EXPECT_EQ(is_plain_id(c.id), c.posix);
#endif
    // The checked type holds exactly the ids the rule lets through, unchanged.
    const auto checked = PlainId::check(c.id);
    ASSERT_EQ(checked.has_value(), is_plain_id(c.id));
    if (checked) {
      EXPECT_EQ(checked->str(), c.id);
    }
  }
}

// Text never becomes a PlainId without the check: a function that takes
// one can rely on it.
static_assert(!std::is_constructible_v<PlainId, std::string_view>);
static_assert(!std::is_constructible_v<PlainId, std::string>);
// Covers implicit conversion, such as passing a string literal where a PlainId is expected.
static_assert(!std::is_convertible_v<const char*, PlainId>);

// Ids that Windows would turn into another perch's name, or into the
// kivery directory itself: a stop of any of them leaves every perch alone.
TEST_F(Kivery, StopOfAnAliasIdLeavesTheOtherPerchAlone) {
  const auto alpha = make_perch("alpha");
  // Survives only if stop neither removes nor empties alpha's directory.
  write(alpha / "own.txt", "mine");
  write(alpha / "ready", "");
  write(kivery() / ".session-cache", "s\talpha\n");
  // Each id passes the POSIX rule and fails the Windows one. On POSIX it names a separate perch
  // that does not exist, on Windows it is refused, and the same expectations hold either way.
  for (const char* id : {"alpha.", "alpha ", "alpha. .", "...", " ", "ALPHA~1"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(stop_result(std::string(id), false));
    EXPECT_TRUE(fs::exists(alpha / "own.txt"));
    EXPECT_TRUE(fs::exists(alpha / "ready"));
    EXPECT_FALSE(fs::exists(alpha / "poison"));
    EXPECT_TRUE(fs::is_directory(kivery()));
  }
  const auto sent = send_result("alpha.", "me", "hello");
  ASSERT_TRUE(sent);
  // A missing perch is reported as a status inside a successful result, not as an error.
  EXPECT_EQ(sent->status, SendStatus::NoPerch);
  EXPECT_FALSE(fs::exists(alpha / "spool.db"));
}

TEST_F(Kivery, NonPlainIdsNameNoPath) {
  // These ids fail both platforms' rules, so the test needs no platform branch. Joined to the
  // kivery path, "../x" would climb out of it.
  for (const char* id : {"", ".", "..", "../x", "a:b"}) {
    EXPECT_FALSE(perch_dir(id)) << id;
    EXPECT_FALSE(ready_path(id)) << id;
  }
}

}  // namespace
}  // namespace kiv
