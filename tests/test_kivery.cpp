// Workspace paths: where the home is, what is created, which ids are plain.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/fatal_error.hpp"
#include "common/kivery.hpp"
#include "common/system.hpp"
#include "support/temp_home.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::TempHomeTest;

class Kivery : public TempHomeTest {};

TEST_F(Kivery, HomeWinsOverUserProfile) {
  TempDir other;
  ScopedEnv profile("USERPROFILE", path_text(other.path()));
  EXPECT_EQ(vantle_dir(), home() / ".claude" / "vantle");
  EXPECT_TRUE(fs::is_directory(home() / ".claude" / "vantle"));
  EXPECT_FALSE(fs::exists(other.path() / ".claude"));
}

TEST_F(Kivery, UserProfileWhenHomeIsAbsentOrNotUnicode) {
  TempDir other;
  ScopedEnv profile("USERPROFILE", path_text(other.path()));
  {
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(kivery_dir(), other.path() / ".claude" / "vantle" / "kivery");
  }
#ifndef _WIN32
  {
    ScopedEnv bad_home("HOME", std::string("/tmp/\xFF"));
    EXPECT_EQ(status_dir(), other.path() / ".claude" / "vantle" / "status");
  }
#endif
}

TEST_F(Kivery, EmptyHomeMeansTheCurrentDirectory) {
  ScopedEnv empty("HOME", std::string());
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
    FAIL() << "expected FatalError";
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()), "HOME or USERPROFILE must be set: USERPROFILE is not set");
  }
#ifndef _WIN32
  ScopedEnv bad_profile("USERPROFILE", std::string("\xC3"));
  try {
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
  EXPECT_EQ(kivery_dir(), kivery());
  EXPECT_TRUE(fs::is_regular_file(kivery()));
}

TEST_F(Kivery, UncreatableDirectoryIsFatal) {
  write(vantle(), "a file where the root should be");
  try {
    kivery_dir();
    FAIL() << "expected FatalError";
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to create kivery directory: ", 0), 0u) << e.what();
  }
}

TEST(PlainId, Rule) {
  for (const char* id : {"", ".", "..", "a/b", "a\\b", "a:b", "/", ":"}) {
    EXPECT_FALSE(is_plain_id(id)) << id;
  }
  for (const char* id : {"a", "...", ".hidden", "agent 1", "a.b", "\xC3\xA9"}) {
    EXPECT_TRUE(is_plain_id(id)) << id;
  }
}

TEST_F(Kivery, NonPlainIdsNameNoPath) {
  for (const char* id : {"", ".", "..", "../x", "a:b"}) {
    EXPECT_FALSE(perch_dir(id)) << id;
    EXPECT_FALSE(ready_path(id)) << id;
  }
}

}  // namespace
}  // namespace kiv
