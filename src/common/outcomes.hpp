// Result records of the commands and their one compact JSON form.
//
// Records are plain values: every field is public and a record owns all of
// its texts and lists. to_json() never fails: texts that are not valid UTF-8
// are written with U+FFFD in place of each ill-formed sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

enum class SendStatus { Sent, Queued, NoPerch, EmptyMessage };
// NoReply: sent to an online target that did not answer in time.
enum class RingStatus { SentAndReplied, Queued, NoPerch, EmptyMessage, NoReply };
enum class StopMode { Single, All };

struct SendOutcome {
  std::string target;
  SendStatus status;
  bool queued;
};

struct RingOutcome {
  std::string target;
  RingStatus status;
  std::optional<std::string> reply;
};

struct WhoamiOutcome {
  std::string kiv_id;
  bool is_live;
};

struct PerchInfo {
  std::string id;
  std::uint64_t pending;
  std::string state;
  bool online;
  bool is_live;
};

struct ListOutcome {
  std::vector<PerchInfo> online;
  std::vector<PerchInfo> offline;
};

struct StopOutcome {
  std::vector<std::string> stopped;
  StopMode mode;
};

struct DoctorCheck {
  std::string name;
  std::string status;
  std::string detail;
};

struct DoctorOutcome {
  std::vector<DoctorCheck> checks;
  std::uint32_t pass_count;
  std::uint32_t warn_count;
  std::uint32_t fail_count;
};

// JSON texts of the enumeration values ("no_perch", "sent_and_replied", ...).
std::string_view json_name(SendStatus status) noexcept;
std::string_view json_name(RingStatus status) noexcept;
std::string_view json_name(StopMode mode) noexcept;

// The record's JSON text: keys in field order, no white space, no line break.
std::string to_json(const SendOutcome& outcome);
std::string to_json(const RingOutcome& outcome);
std::string to_json(const WhoamiOutcome& outcome);
std::string to_json(const PerchInfo& info);
std::string to_json(const ListOutcome& outcome);
std::string to_json(const StopOutcome& outcome);
std::string to_json(const DoctorCheck& check);
std::string to_json(const DoctorOutcome& outcome);

// A JSON string literal for `text`, with the quotes (exposed for tests and
// the fuzzer).
std::string json_string(std::string_view text);

}  // namespace kiv
