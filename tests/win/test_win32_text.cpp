// UTF-16 <-> UTF-8, environment values, path names and command-line quoting
// on Windows.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/system.hpp"
#include "common/win32.hpp"
#include "support/temp_home.hpp"

namespace kiv {
namespace {

using win32::is_valid_utf16;
using win32::quote_argument;
using win32::to_utf8;
using win32::to_wide;

// U+FFFD, the replacement character, in UTF-8.
const std::string kReplacement = "\xEF\xBF\xBD";

// One row of the table: utf8 is what wide must convert to, and valid also decides whether the way
// back is checked.
struct Utf16Case {
  const char* name;
  std::wstring wide;
  std::string utf8;
  bool valid;
};

TEST(Win32Text, Utf16ToUtf8ReplacesEveryUnpairedSurrogate) {
  // In "high high low", 0xD800 is followed by another high surrogate and so stands alone and
  // becomes one replacement, while 0xD83D 0xDE00 still pair up into a four-byte character. The
  // highest pair is U+10FFFF, the last code point.
  const std::vector<Utf16Case> cases = {
      {"ascii", L"agent-1", "agent-1", true},
      {"two byte", L"caf\u00e9", "caf\xC3\xA9", true},
      {"three byte", L"\u65e5\u672c", "\xE6\x97\xA5\xE6\x9C\xAC", true},
      {"surrogate pair", std::wstring{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80", true},
      {"highest pair", std::wstring{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF", true},
      {"lone high at end", std::wstring{L'a', 0xD800}, "a" + kReplacement, false},
      {"lone high before text", std::wstring{0xD800, L'b'}, kReplacement + "b", false},
      {"lone low", std::wstring{L'a', 0xDC00, L'b'}, "a" + kReplacement + "b", false},
      {"reversed pair", std::wstring{0xDE00, 0xD83D}, kReplacement + kReplacement, false},
      {"high high low", std::wstring{0xD800, 0xD83D, 0xDE00}, kReplacement + "\xF0\x9F\x98\x80", false},
      {"empty", L"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_utf8(c.wide), c.utf8);
    EXPECT_EQ(is_valid_utf16(c.wide), c.valid);
    // Only well-formed rows can round-trip: a replaced surrogate would come back as 0xFFFD, not as
    // the original unit.
    if (c.valid) {
      EXPECT_EQ(to_wide(c.utf8), c.wide);
    }
  }
}

TEST(Win32Text, Utf8ToUtf16RepairsIllFormedBytes) {
  // The literal is split because a hex escape takes every hex digit that follows, and "b" would be
  // read as part of it.
  EXPECT_EQ(to_wide("a\xFF" "b"), (std::wstring{L'a', 0xFFFD, L'b'}));
  // 0xED may not be followed by 0xA0, so it fails alone, and the two continuation bytes left over
  // fail one by one: three replacements.
  EXPECT_EQ(to_wide("\xED\xA0\x80"), (std::wstring{0xFFFD, 0xFFFD, 0xFFFD}));  // an encoded surrogate
  // These three bytes are a correct start that lacks only its last byte, so they count as one
  // error and give one replacement.
  EXPECT_EQ(to_wide("\xF0\x9F\x98"), (std::wstring{0xFFFD}));                 // truncated at the end
}

class Win32Env : public ::testing::Test {
 protected:
  static constexpr const char* kName = "KIV_WIN32_TEST_VALUE";
  // A null value deletes the variable. This runs after a failed ASSERT too, so no test sees what
  // an earlier one left behind.
  void TearDown() override { ::SetEnvironmentVariableW(L"KIV_WIN32_TEST_VALUE", nullptr); }
};

TEST_F(Win32Env, ValuesAreReadThroughTheWideApi) {
  ::SetEnvironmentVariableW(L"KIV_WIN32_TEST_VALUE", L"C:\\Users\\J\u00f6rg \u65e5\u672c");
  // SetEnvironmentVariableW does not update the C runtime's own copy of the environment, so a
  // reader based on getenv would miss this value.
  auto value = env_text(kName);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "C:\\Users\\J\xC3\xB6rg \xE6\x97\xA5\xE6\x9C\xAC");
}

TEST_F(Win32Env, IllFormedUtf16IsNotUnicodeWithTheRepairedText) {
  // The final 0 ends the string for the API; the lone high surrogate before L'y' makes the value
  // ill-formed.
  const wchar_t value[] = {L'x', 0xD800, L'y', 0};
  ::SetEnvironmentVariableW(L"KIV_WIN32_TEST_VALUE", value);
  auto result = env_text(kName);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, EnvError::Kind::NotUnicode);
  EXPECT_EQ(result.error().raw, "x" + kReplacement + "y");
}

TEST_F(Win32Env, EmptyIsAValueAndAbsentIsNot) {
  ::SetEnvironmentVariableW(L"KIV_WIN32_TEST_VALUE", L"");
  // GetEnvironmentVariableW returns 0 for an empty value as well as for an absent one, so the two
  // cases are checked side by side.
  auto empty = env_text(kName);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");

  ::SetEnvironmentVariableW(L"KIV_WIN32_TEST_VALUE", nullptr);
  auto absent = env_text(kName);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind, EnvError::Kind::Absent);
}

TEST_F(Win32Env, SetEnvRoundTripsLongNonAsciiValues) {
  std::string long_value;
  // Each round adds 6 bytes, which are 3 UTF-16 units (one for the accented letter, two for the
  // emoji): 2400 bytes and 1200 units in all.
  for (int i = 0; i < 400; ++i) long_value += "\xC3\xA9\xF0\x9F\x98\x80";  // past the first read buffer
  set_env(kName, long_value);
  EXPECT_EQ(env_text(kName).value(), long_value);
  // nullopt removes the variable instead of storing an empty value.
  set_env(kName, std::nullopt);
  EXPECT_FALSE(env_text(kName).has_value());
}

TEST(Win32Paths, PathTextIsUtf8WithBackslashes) {
  const std::filesystem::path path = std::wstring(L"C:/Users/J\u00f6rg/.claude/vantle");
  EXPECT_EQ(path_text(path), "C:\\Users\\J\xC3\xB6rg\\.claude\\vantle");
  // Windows accepts file names with unpaired surrogates, so such a path must still give valid
  // UTF-8 text.
  const std::filesystem::path lone = std::wstring{L'a', 0xDC01, L'b'};
  EXPECT_EQ(path_text(lone), "a" + kReplacement + "b");
}

TEST(Win32Paths, TextPathMakesWideNames) {
  // native() is a wide string on Windows, so this compares the UTF-16 units themselves.
  EXPECT_EQ(text_path("kivery\\agent-\xC3\xA9").native(), L"kivery\\agent-\u00e9");
  EXPECT_EQ(path_text(text_path("\xE6\x97\xA5\xE6\x9C\xAC")), "\xE6\x97\xA5\xE6\x9C\xAC");
}

TEST(Win32Paths, NonAsciiDirectoryNamesComeBackAsUtf8) {
  test::TempDir dir;
  const std::vector<std::string> names = {"agent-\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "emoji-\xF0\x9F\x98\x80"};
  for (const auto& name : names) std::filesystem::create_directory(dir.path() / text_path(name));
  std::vector<std::string> seen;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    seen.push_back(path_text(entry.path().filename()));
  }
  // directory_iterator gives no promised order, so both lists are sorted before they are compared.
  std::sort(seen.begin(), seen.end());
  auto expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
}

TEST(Win32Paths, OsErrorTextNamesTheError) {
  // ERROR_FILE_NOT_FOUND is 2, the number expected in the text.
  const std::string text = os_error_text(std::error_code(ERROR_FILE_NOT_FOUND, std::system_category()));
  EXPECT_NE(text.find("(os error 2)"), std::string::npos) << text;
  // The suffix has 12 characters, so the text must be longer than 13: more than the suffix and one
  // separator, meaning that a message comes with it.
  EXPECT_GT(text.size(), std::string("(os error 2)").size() + 1) << text;
}

// Every argument must come back whole through the C runtime's own splitting.
TEST(Win32CommandLine, ArgumentsSurviveTheRuntimeSplit) {
  // The hard cases are backslashes next to a quote. Before a quote each one must be doubled and
  // the quote itself escaped, so two backslashes and a quote need five backslashes and the quote.
  // In "a b\" the last backslash must be doubled as well, or it would escape the closing quote.
  const std::vector<std::wstring> arguments = {
      L"/FI", L"PID eq 4712", L"/NH", L"", L"plain", L"a\"b", L"\"", L"a\\b", L"a b\\", L"a\\\\\"b",
      L"tail\\\\", L"\\\\server\\share x", L"tab\there", L"J\u00f6rg", L"  ", L"\\\"",
  };
  // CommandLineToArgvW splits the first word by rules of its own, so a program name takes that
  // place and is skipped when the results are copied.
  std::wstring line = L"program.exe";
  for (const auto& a : arguments) line += L" " + quote_argument(a);
  int count = 0;
  wchar_t** parsed = ::CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(parsed, nullptr);
  // Copied into strings first, because the LocalFree below releases the pointers and the text
  // together.
  std::vector<std::wstring> back(parsed + 1, parsed + count);
  ::LocalFree(parsed);
  EXPECT_EQ(back, arguments);
}

TEST(Win32CommandLine, PlainArgumentsStayAsTheyAre) {
  EXPECT_EQ(quote_argument(L"/FI"), L"/FI");
  EXPECT_EQ(quote_argument(L"4712"), L"4712");
  // A space or an empty argument calls for quotes; without them the first would split into three
  // arguments and the second would vanish.
  EXPECT_EQ(quote_argument(L"PID eq 4712"), L"\"PID eq 4712\"");
  EXPECT_EQ(quote_argument(L""), L"\"\"");
  EXPECT_EQ(win32::command_line(L"C:\\Program Files\\x.exe", {"/F", "/PID", "12"}),
            L"\"C:\\Program Files\\x.exe\" /F /PID 12");
}

}  // namespace
}  // namespace kiv
