// A fresh temporary HOME for each test.
//
// The fixture creates an empty directory, points HOME and USERPROFILE at it
// for the duration of the test and restores the previous values afterwards,
// so no test ever touches the real workspace.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for one scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class TempHomeTest : public ::testing::Test {
 protected:
  TempHomeTest();
  ~TempHomeTest() override;

  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path vantle() const { return home() / ".claude" / "vantle"; }
  std::filesystem::path kivery() const { return vantle() / "kivery"; }
  std::filesystem::path status() const { return vantle() / "status"; }

  // Creates kivery/<id> (and parents) and returns it.
  std::filesystem::path make_perch(std::string_view id);
  // Writes a file (creating parents).
  static void write(const std::filesystem::path& path, std::string_view bytes);
  // A descriptor text with the given state and pid / parent_pid JSON values
  // (pass e.g. "4242", "\"4242\"", or "" to leave the key out).
  static std::string descriptor(std::string_view state, std::string_view pid_json,
                                std::string_view parent_pid_json = "");

 private:
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv profile_;
};

}  // namespace kiv::test
