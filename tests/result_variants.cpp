// result_variants: the result-shape tests of the records and the command
// result tests. main() hands argv to GoogleTest, so --gtest_filter selects
// tests by name and --gtest_list_tests lists them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/outcomes.hpp"

namespace {

// A truth check whose failure message is "assertion failed: " and the
// condition's source text.
#define KIV_ASSERT(cond) \
  if (cond) {            \
  } else                 \
    GTEST_FATAL_FAILURE_("assertion failed: " #cond)

// Defines a test body and records the line it starts on.
#define KIV_TEST(name)                    \
  constexpr int name##_line = __LINE__; \
  void name()

// JSON text with the one query the checks need.
struct JsonText {
  std::string text;
  bool contains(std::string_view fragment) const { return text.find(fragment) != std::string::npos; }
};

using namespace kiv;

KIV_TEST(test_send_outcome_serializes) {
  SendOutcome outcome{"test", SendStatus::NoPerch, false};
  JsonText json{to_json(outcome)};
  KIV_ASSERT(json.contains("\"target\":\"test\""));
  KIV_ASSERT(json.contains("\"status\":\"no_perch\""));
  KIV_ASSERT(json.contains("\"queued\":false"));
}

KIV_TEST(test_ring_outcome_serializes) {
  RingOutcome outcome{"target", RingStatus::Queued, std::nullopt};
  JsonText json{to_json(outcome)};
  KIV_ASSERT(json.contains("\"status\":\"queued\""));
  KIV_ASSERT(json.contains("\"reply\":null"));
}

KIV_TEST(test_whoami_outcome_serializes) {
  WhoamiOutcome outcome{"test-agent", true};
  JsonText json{to_json(outcome)};
  KIV_ASSERT(json.contains("\"kiv_id\":\"test-agent\""));
  KIV_ASSERT(json.contains("\"is_live\":true"));
}

KIV_TEST(test_list_outcome_serializes) {
  PerchInfo info{"agent1", 3, "listener", true, false};
  ListOutcome outcome{{info}, {}};
  JsonText json{to_json(outcome)};
  KIV_ASSERT(json.contains("\"id\":\"agent1\""));
  KIV_ASSERT(json.contains("\"pending\":3"));
}

KIV_TEST(test_stop_outcome_serializes) {
  StopOutcome outcome{{"agent1"}, StopMode::Single};
  JsonText json{to_json(outcome)};
  KIV_ASSERT(json.contains("\"stopped\":[\"agent1\"]"));
  KIV_ASSERT(json.contains("\"mode\":\"single\""));
}

KIV_TEST(test_doctor_outcome_serializes) {
  DoctorCheck check{"test-check", "pass", "all good"};
  DoctorOutcome outcome{{check}, 1, 0, 0};
  JsonText json{to_json(outcome)};
  KIV_ASSERT(json.contains("\"name\":\"test-check\""));
  KIV_ASSERT(json.contains("\"pass_count\":1"));
}

// The fixed test table, ascending by name. Each test is registered under its
// own name, so a filter such as --gtest_filter='test_send*' selects by name.
struct Entry {
  const char* name;
  int line;
  void (*body)();
};

const Entry kTests[] = {
    {"test_doctor_outcome_serializes", test_doctor_outcome_serializes_line, test_doctor_outcome_serializes},
    {"test_list_outcome_serializes", test_list_outcome_serializes_line, test_list_outcome_serializes},
    {"test_ring_outcome_serializes", test_ring_outcome_serializes_line, test_ring_outcome_serializes},
    {"test_send_outcome_serializes", test_send_outcome_serializes_line, test_send_outcome_serializes},
    {"test_stop_outcome_serializes", test_stop_outcome_serializes_line, test_stop_outcome_serializes},
    {"test_whoami_outcome_serializes", test_whoami_outcome_serializes_line, test_whoami_outcome_serializes},
};

class TableTest : public ::testing::Test {
 public:
  explicit TableTest(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (const Entry& entry : kTests) {
    ::testing::RegisterTest(entry.name, "run", nullptr, nullptr, __FILE__, entry.line,
                            [body = entry.body]() -> ::testing::Test* { return new TableTest(body); });
  }
  return RUN_ALL_TESTS();
}
