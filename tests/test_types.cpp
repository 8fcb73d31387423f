// The perch descriptor: what parses, what does not, and the pid lookups.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/types.hpp"
#include "support/temp_home.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Checks parse_descriptor on JSON text, then the lookups that read such text from info.json in a
// perch directory. Two parameterised suites hold most cases: one lists texts that must parse with
// the values expected, the other texts that must fail, some with the exact error. The with helper
// supplies fixed fields, so a case mostly spells out what it varies. The Descriptor fixture puts
// text on disk, because its lookups take the perch path.
const std::string kFull =
    R"({"kiv_id":"a1","started":"2026-01-01","mode":"m","pid":4242,"session_id":"s",)"
    R"("state":"listener","parent_pid":17,"parent_id":"p","agent_id":"g"})";

// Leaves out pid and state, so a case meant to parse must name both. The fields are pasted in
// unchanged after a comma, which lets a case repeat a key or end with a stray comma.
std::string with(std::string_view fields) {
  return R"({"kiv_id":"a1","started":"t","mode":"m","session_id":"s",)" + std::string(fields) + "}";
}

TEST(ParseDescriptor, AllNineKeys) {
  auto info = parse_descriptor(kFull);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->kiv_id, "a1");
  EXPECT_EQ(info->started, "2026-01-01");
  EXPECT_EQ(std::get<std::uint32_t>(info->pid.value), 4242u);
  EXPECT_EQ(info->state, PerchState::Listener);
  EXPECT_EQ(info->parent_pid, 17u);
  EXPECT_EQ(info->parent_id, "p");
  EXPECT_EQ(info->agent_id, "g");
}

struct Accepted {
  std::string text;
  PerchState state;
  std::optional<std::uint32_t> pid;  // nullopt: pid held as text
  // nullopt covers both an absent parent_pid and one that is null.
  std::optional<std::uint32_t> parent;
  // gtest finds this by argument-dependent lookup and prints the JSON for a failing case instead
  // of the raw bytes of the struct.
  friend void PrintTo(const Accepted& c, std::ostream* os) { *os << c.text; }
};

class DescriptorAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(DescriptorAccepts, Parses) {
  const auto& c = GetParam();
  auto info = parse_descriptor(c.text);
  ASSERT_TRUE(info) << c.text << " -> " << info.error();
  EXPECT_EQ(info->state, c.state);
  if (c.pid) {
    // Must stop the test here: std::get throws if the pid is held as text.
    ASSERT_TRUE(info->pid.is_number());
    EXPECT_EQ(std::get<std::uint32_t>(info->pid.value), *c.pid);
  } else {
    EXPECT_FALSE(info->pid.is_number());
  }
  EXPECT_EQ(info->parent_pid, c.parent);
}

// The numeric pids include both ends of the uint32 range, 0 and 4294967295. An empty string is
// still a text pid, null in an optional key counts as absent, and unknown keys are skipped with
// all they nest, even an inner pid.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorAccepts,
    ::testing::Values(
        Accepted{with(R"("pid":"4242","state":"live")"), PerchState::Live, std::nullopt, std::nullopt},
        Accepted{with(R"("pid":"","state":"ondrel")"), PerchState::Ondrel, std::nullopt, std::nullopt},
        Accepted{with(R"("pid":4294967295,"state":"tolm")"), PerchState::Tolm, 4294967295u, std::nullopt},
        Accepted{with(R"("pid":0,"state":"ruvel","parent_pid":null)"), PerchState::Ruvel, 0u, std::nullopt},
        Accepted{with(R"("pid":1,"state":"working","parent_id":null,"agent_id":null)"), PerchState::Working, 1u,
                 std::nullopt},
        Accepted{with(R"("state":"listener","extra":{"a":[1,2,{"pid":null}]},"pid":7,"x":-1.5)"),
                 PerchState::Listener, 7u, std::nullopt},
        Accepted{"  \n" + with(R"("pid":5,"state":"live","parent_pid":4294967295)") + "\n\t ", PerchState::Live, 5u,
                 4294967295u}));

struct Rejected {
  std::string text;
  std::string error;  // exact error text, or "" when only failure matters
  friend void PrintTo(const Rejected& c, std::ostream* os) { *os << c.text; }
};

class DescriptorRejects : public ::testing::TestWithParam<Rejected> {};

TEST_P(DescriptorRejects, Fails) {
  const auto& c = GetParam();
  auto info = parse_descriptor(c.text);
  ASSERT_FALSE(info) << c.text;
  // An empty error accepts whatever wording the parser uses, so those messages can change without
  // touching the cases.
  if (!c.error.empty()) {
    EXPECT_EQ(info.error(), c.error);
  }
}

const char* kNoVariant = "data did not match any variant of untagged enum PidValue";

// 4294967296 is one above the uint32 maximum. 4242.0 and 1e3 are whole values, yet a fraction or
// exponent in the spelling rules them out. State names must match in case and spacing, and a
// repeated pid or state is an error rather than the last one winning. A byte order mark in front
// or anything but whitespace behind the object also fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorRejects,
    ::testing::Values(
        Rejected{with(R"("pid":null,"state":"live")"), kNoVariant},
        Rejected{with(R"("pid":-1,"state":"live")"), kNoVariant},
        Rejected{with(R"("pid":4294967296,"state":"live")"), kNoVariant},
        Rejected{with(R"("pid":12.5,"state":"live")"), kNoVariant},
        Rejected{with(R"("pid":4242.0,"state":"live")"), kNoVariant},
        Rejected{with(R"("pid":1e3,"state":"live")"), kNoVariant},
        Rejected{with(R"("pid":true,"state":"live")"), kNoVariant},
        Rejected{with(R"("pid":[1],"state":"live")"), kNoVariant},
        Rejected{with(R"("pid":1,"state":"Working")"),
                 "unknown variant `Working`, expected one of `listener`, `live`, `ondrel`, `tolm`, `ruvel`, `working`"},
        Rejected{with(R"("pid":1,"state":" live")"), ""},
        Rejected{with(R"("pid":1,"state":3)"), ""},
        Rejected{with(R"("pid":1,"state":"live","state":"live")"), "duplicate field `state`"},
        Rejected{with(R"("pid":1,"pid":2,"state":"live")"), "duplicate field `pid`"},
        Rejected{R"({"kiv_id":"a","started":"t","mode":"m","pid":1,"state":"live"})", "missing field `session_id`"},
        Rejected{R"({"kiv_id":"a","started":5,"mode":"m","pid":1,"session_id":"s","state":"live"})", ""},
        Rejected{with(R"("state":"live")"), "missing field `pid`"},
        Rejected{with(R"("pid":1,"state":"live","parent_pid":-1)"), ""},
        Rejected{with(R"("pid":1,"state":"live","parent_pid":4294967296)"), ""},
        Rejected{with(R"("pid":1,"state":"live","parent_pid":"17")"), ""},
        Rejected{with(R"("pid":1,"state":"live","parent_pid":1.0)"), ""},
        Rejected{with(R"("pid":1,"state":"live","agent_id":5)"), ""},
        Rejected{"\xEF\xBB\xBF" + with(R"("pid":1,"state":"live")"), ""},
        Rejected{with(R"("pid":1,"state":"live")") + " {}", ""},
        Rejected{with(R"("pid":1,"state":"live")") + ",", ""},
        Rejected{"", ""},
        Rejected{"[\"a\",\"t\",\"m\",1,\"s\",\"live\"]", ""},
        Rejected{"null", ""},
        Rejected{with(R"("pid":1,"state":"live",)"), ""}));

class Descriptor : public test::TempHomeTest {
 protected:
  // Runs while the fixture is constructed, before SetUp, so make_perch has to work by then.
  fs::path perch_ = make_perch("p");
  void put(std::string_view text) { write(perch_ / "info.json", text); }
};

TEST_F(Descriptor, LookupsOfBothIds) {
  put(kFull);
  EXPECT_EQ(recorded_pid(perch_), 4242u);
  EXPECT_EQ(recorded_parent_pid(perch_), 17u);
  ASSERT_TRUE(read_descriptor(perch_));
}

// Digits in quotes are not converted: the descriptor reads well, recorded_pid gives nullopt, and
// the parent lookup still finds 9.
TEST_F(Descriptor, TextPidIsNeverANumber) {
  put(with(R"("pid":"4242","state":"live","parent_pid":9)"));
  EXPECT_TRUE(read_descriptor(perch_));
  EXPECT_EQ(recorded_pid(perch_), std::nullopt);
  EXPECT_EQ(recorded_parent_pid(perch_), 9u);
}

TEST_F(Descriptor, NoParentButPidStillWorks) {
  put(with(R"("pid":12,"state":"live")"));
  EXPECT_EQ(recorded_pid(perch_), 12u);
  EXPECT_EQ(recorded_parent_pid(perch_), std::nullopt);
}

TEST_F(Descriptor, UnreadableFilesGiveNone) {
  // Parses on its own, so the copy with a byte order mark in front fails because of the mark.
  const std::string valid = with(R"("pid":12,"state":"live","parent_pid":3)");
  for (const std::string& text : {std::string(), std::string("{"), "\xEF\xBB\xBF" + valid,
                                  with(R"("pid":12,"state":"live","mode":"\xFF")")}) {
    put(text);
    EXPECT_FALSE(read_descriptor(perch_)) << text;
    EXPECT_EQ(recorded_pid(perch_), std::nullopt);
    EXPECT_EQ(recorded_parent_pid(perch_), std::nullopt);
  }
  fs::remove(perch_ / "info.json");
  EXPECT_FALSE(read_descriptor(perch_));
  // A directory now exists under the file's name; reading it must give a failure, as the missing
  // file did.
  fs::create_directory(perch_ / "info.json");
  EXPECT_FALSE(read_descriptor(perch_));
}

TEST(PerchStateNames, DisplayAndFile) {
  EXPECT_EQ(display_name(PerchState::Listener), "Listener");
  EXPECT_EQ(display_name(PerchState::Working), "Working");
  EXPECT_EQ(file_name(PerchState::Ondrel), "ondrel");
}

}  // namespace
}  // namespace kiv
