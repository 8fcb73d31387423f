// result_variants: the result-shape tests of the records and the command
// result tests. main() hands argv to GoogleTest, so --gtest_filter selects
// tests by name and --gtest_list_tests lists them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <filesystem>
#include <stdexcept>
#include <optional>

#include "common/kivery.hpp"
#include "common/outcomes.hpp"
#include "common/result.hpp"
#include "kiv/doctor.hpp"
#include "kiv/list.hpp"
#include "kiv/send.hpp"
#include "kiv/stop.hpp"

namespace {

// A truth check whose failure message is "assertion failed: " and the
// condition's source text.
#define KIV_ASSERT(cond) \
  if (cond) {            \
  } else                 \
    GTEST_FATAL_FAILURE_("assertion failed: " #cond)

// A truth check with a message of its own.
#define KIV_ASSERT_MSG(cond, message) \
  if (cond) {                         \
  } else                              \
    GTEST_FATAL_FAILURE_(message)

// An equality check; the message shows both sides.
#define KIV_ASSERT_EQ(left, right)                                                                  \
  if (const auto& kiv_l = (left), &kiv_r = (right); kiv_l == kiv_r) {                               \
  } else                                                                                            \
    GTEST_FATAL_FAILURE_(("assertion `left == right` failed\n  left: " + std::to_string(kiv_l) + \
                          "\n right: " + std::to_string(kiv_r))                                    \
                             .c_str())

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

// The record out of a command result; an error text ends the test.
template <class T>
T unwrap(Result<T, std::string> result) {
  if (!result) throw std::runtime_error("called `Result::unwrap()` on an `Err` value: \"" + result.error() + "\"");
  return std::move(result).value();
}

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

// The command result tests run against the workspace of the user who runs
// the program and check what the commands guarantee on any workspace.

KIV_TEST(test_send_result_no_perch) {
  SendOutcome outcome = unwrap(send_result("nonexistent-test-perch-xyz", "test-from", "hello"));
  KIV_ASSERT(outcome.status == SendStatus::NoPerch);
  KIV_ASSERT(!outcome.queued);
}

KIV_TEST(test_send_result_empty_body) {
  const std::filesystem::path perch = *perch_dir("test-empty-body-perch");
  std::error_code ec;
  std::filesystem::create_directories(perch, ec);
  auto result = send_result("test-empty-body-perch", "test-from", "   ");
  std::filesystem::remove_all(perch, ec);
  SendOutcome outcome = unwrap(std::move(result));
  KIV_ASSERT(outcome.status == SendStatus::EmptyMessage);
}

KIV_TEST(test_list_result_returns_outcome) {
  ListOutcome outcome = list_result(false, false, false);
  [[maybe_unused]] const std::size_t online = outcome.online.size();
  [[maybe_unused]] const std::size_t offline = outcome.offline.size();
}

KIV_TEST(test_list_result_online_only) {
  ListOutcome outcome = list_result(true, false, false);
  for (const PerchInfo& info : outcome.online) {
    KIV_ASSERT(info.online);
  }
  KIV_ASSERT(outcome.offline.empty());
}

KIV_TEST(test_doctor_result_has_checks) {
  DoctorOutcome outcome = doctor_result(false);
  KIV_ASSERT_MSG(!outcome.checks.empty(), "doctor should have at least 1 check");
  const std::uint64_t total = std::uint64_t{outcome.pass_count} + outcome.warn_count + outcome.fail_count;
  KIV_ASSERT_EQ(total, std::uint64_t{outcome.checks.size()});
}

KIV_TEST(test_doctor_result_valid_statuses) {
  DoctorOutcome outcome = doctor_result(false);
  for (const DoctorCheck& check : outcome.checks) {
    if (check.status != "pass" && check.status != "warn" && check.status != "fail") {
      GTEST_FATAL_FAILURE_(("unexpected status: " + check.status).c_str());
    }
  }
}

KIV_TEST(test_stop_result_no_args) {
  auto result = stop_result(std::nullopt, false);
  KIV_ASSERT(!result.has_value());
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
    {"test_doctor_result_has_checks", test_doctor_result_has_checks_line, test_doctor_result_has_checks},
    {"test_doctor_result_valid_statuses", test_doctor_result_valid_statuses_line, test_doctor_result_valid_statuses},
    {"test_list_outcome_serializes", test_list_outcome_serializes_line, test_list_outcome_serializes},
    {"test_list_result_online_only", test_list_result_online_only_line, test_list_result_online_only},
    {"test_list_result_returns_outcome", test_list_result_returns_outcome_line, test_list_result_returns_outcome},
    {"test_ring_outcome_serializes", test_ring_outcome_serializes_line, test_ring_outcome_serializes},
    {"test_send_outcome_serializes", test_send_outcome_serializes_line, test_send_outcome_serializes},
    {"test_send_result_empty_body", test_send_result_empty_body_line, test_send_result_empty_body},
    {"test_send_result_no_perch", test_send_result_no_perch_line, test_send_result_no_perch},
    {"test_stop_outcome_serializes", test_stop_outcome_serializes_line, test_stop_outcome_serializes},
    {"test_stop_result_no_args", test_stop_result_no_args_line, test_stop_result_no_args},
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
