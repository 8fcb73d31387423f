// The records' JSON form, byte for byte, and the UTF-8 repair behind it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/outcomes.hpp"
#include "common/utf8.hpp"

namespace kiv {
namespace {

// Compares whole literal strings, so a changed key order, added spacing or a left-out empty field
// fails as surely as a wrong value. The tests then go down a layer at a time: the enumeration
// names, the string escaping, and last the validation and repair of UTF-8. One test parses the
// output back to show that ill-formed text still gives readable JSON. No state is shared, so the
// tests can run in any order.
TEST(ToJson, ExactTextsOfEveryRecord) {
  EXPECT_EQ(to_json(SendOutcome{"test", SendStatus::NoPerch, false}),
            R"({"target":"test","status":"no_perch","queued":false})");
  // An absent reply is written as null, while the present but empty reply further down is written
  // as "", so a reader can tell the two apart.
  EXPECT_EQ(to_json(RingOutcome{"target", RingStatus::Queued, std::nullopt}),
            R"({"target":"target","status":"queued","reply":null})");
  EXPECT_EQ(to_json(RingOutcome{"b", RingStatus::SentAndReplied, "ok"}),
            R"({"target":"b","status":"sent_and_replied","reply":"ok"})");
  EXPECT_EQ(to_json(RingOutcome{"b", RingStatus::EmptyMessage, ""}),
            R"({"target":"b","status":"empty_message","reply":""})");
  EXPECT_EQ(to_json(WhoamiOutcome{"test-agent", true}), R"({"kiv_id":"test-agent","is_live":true})");
  EXPECT_EQ(to_json(ListOutcome{{PerchInfo{"agent1", 3, "listener", true, false}}, {}}),
            R"({"online":[{"id":"agent1","pending":3,"state":"listener","online":true,"is_live":false}],"offline":[]})");
  EXPECT_EQ(to_json(ListOutcome{}), R"({"online":[],"offline":[]})");
  EXPECT_EQ(to_json(StopOutcome{{"agent1"}, StopMode::Single}), R"({"stopped":["agent1"],"mode":"single"})");
  EXPECT_EQ(to_json(StopOutcome{{}, StopMode::All}), R"({"stopped":[],"mode":"all"})");
  EXPECT_EQ(to_json(StopOutcome{{"a", "b"}, StopMode::All}), R"({"stopped":["a","b"],"mode":"all"})");
  EXPECT_EQ(to_json(DoctorOutcome{{DoctorCheck{"test-check", "pass", "all good"}}, 1, 0, 0}),
            R"({"checks":[{"name":"test-check","status":"pass","detail":"all good"}],"pass_count":1,"warn_count":0,"fail_count":0})");
  EXPECT_EQ(to_json(DoctorOutcome{{}, 0, 0, 0}), R"({"checks":[],"pass_count":0,"warn_count":0,"fail_count":0})");
}

TEST(ToJson, EnumerationTexts) {
  EXPECT_EQ(json_name(SendStatus::Sent), "sent");
  EXPECT_EQ(json_name(SendStatus::Queued), "queued");
  EXPECT_EQ(json_name(SendStatus::EmptyMessage), "empty_message");
  EXPECT_EQ(json_name(RingStatus::NoPerch), "no_perch");
  EXPECT_EQ(json_name(RingStatus::NoReply), "no_reply");
  EXPECT_EQ(json_name(StopMode::All), "all");
}

TEST(ToJson, CountsAtTheirLimits) {
  // 4294967295 is 2^32 - 1, which a signed 32-bit conversion would turn into -1. The list of
  // checks is empty here, so the counts are written as stored, not derived from it.
  EXPECT_EQ(to_json(DoctorOutcome{{}, 4294967295u, 0, 7}),
            R"({"checks":[],"pass_count":4294967295,"warn_count":0,"fail_count":7})");
  // 2^64 - 1 fits neither a signed 64-bit integer nor a double exactly, so a detour through either
  // would change the digits.
  PerchInfo big{"x", 18446744073709551615ull, "unknown", false, false};
  EXPECT_EQ(to_json(big), R"({"id":"x","pending":18446744073709551615,"state":"unknown","online":false,"is_live":false})");
}

struct Escape {
  std::string text;
  std::string json;
  // GoogleTest finds this by argument-dependent lookup and names a failing case by its expected
  // JSON, where control characters are already escaped.
  friend void PrintTo(const Escape& e, std::ostream* os) { *os << e.json; }
};

class StringEscapes : public ::testing::TestWithParam<Escape> {};

TEST_P(StringEscapes, WrittenAsTheFormSays) { EXPECT_EQ(json_string(GetParam().text), GetParam().json); }

// Texts with control bytes pass an explicit length, since a leading \x00 would otherwise end the
// string at once. ED A0 80 gives three replacements because A0 may not follow ED, so each byte
// stands alone; E2 82 is a valid start cut short and gives one.
INSTANTIATE_TEST_SUITE_P(
    Texts, StringEscapes,
    ::testing::Values(Escape{"", R"("")"},
                      Escape{"q\"b\\n\nu\x1f", R"("q\"b\\n\nu\u001f")"},
                      Escape{std::string("\x08\x09\x0a\x0c\x0d", 5), R"("\b\t\n\f\r")"},
                      Escape{std::string("\x00\x01\x1b", 3), R"("\u0000\u0001\u001b")"},
                      Escape{"\xC3\xA9/\x7f", "\"\xC3\xA9/\x7f\""},
                      Escape{"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
                      // Ill-formed input: one U+FFFD per maximal ill-formed subpart.
                      Escape{"a\xFFz", "\"a\xEF\xBF\xBDz\""},
                      Escape{"\xE2\x82", "\"\xEF\xBF\xBD\""},
                      Escape{"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
                      Escape{"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}));

TEST(ToJson, IllFormedTextsStillGiveValidJson) {
  const std::string weird = "id\xFF\xFE\"\\\x01";
  const std::string json = to_json(StopOutcome{{weird}, StopMode::All});
  // parse throws on malformed JSON, which fails the test.
  const auto parsed = nlohmann::json::parse(json);
  EXPECT_EQ(parsed["stopped"][0].get<std::string>(), "id\xEF\xBF\xBD\xEF\xBF\xBD\"\\\x01");
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF4\x8F\xBF\xBF"));
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE0\x80\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xBF\xBF"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\x80"));
  EXPECT_EQ(sanitize_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
  // Three bytes of a four-byte sequence form one cut-off start, hence a single U+FFFD.
  EXPECT_EQ(sanitize_utf8("\xF0\x9F\x98"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kiv
