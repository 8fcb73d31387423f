// The perch descriptor `info.json` and the process ids it records.
//
// Read only, and afresh on every call. The readers give nullopt for a missing,
// unreadable, non-UTF-8 or malformed file and never say why.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"

namespace kiv {

// A process id as the file holds it: a JSON integer 0..4294967295 (Number),
// or any JSON string (Text, never converted).
struct PidValue {
  std::variant<std::uint32_t, std::string> value;
  bool is_number() const noexcept { return value.index() == 0; }
};

enum class PerchState { Listener, Live, Ondrel, Tolm, Ruvel, Working };

// "Listener", "Live", ... as displayed.
std::string_view display_name(PerchState state) noexcept;
// "listener", "live", ... as written in the file.
std::string_view file_name(PerchState state) noexcept;

struct InfoJson {
  std::string kiv_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
};

// Parses the text of one descriptor: a JSON object meeting the format, with
// white space around it allowed. On failure returns the error text ("missing
// field `pid`", "duplicate field `state`", ...).
Result<InfoJson, std::string> parse_descriptor(std::string_view text);

// Reads and parses <perch>/info.json.
std::optional<InfoJson> read_descriptor(const std::filesystem::path& perch);

// The descriptor's pid when it is a Number.
std::optional<std::uint32_t> recorded_pid(const std::filesystem::path& perch);

// The descriptor's parent_pid.
std::optional<std::uint32_t> recorded_parent_pid(const std::filesystem::path& perch);

// When <perch>/info.json was last written, by the system clock; nullopt when
// it cannot be told. The process ids it records name the processes that ran
// then: a process that started later only reuses an id.
std::optional<std::chrono::system_clock::time_point> descriptor_written_at(const std::filesystem::path& perch);

}  // namespace kiv
