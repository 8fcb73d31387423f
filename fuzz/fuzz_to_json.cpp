// to_json on arbitrary bytes: the output always parses as JSON, and the text
// read back is the input with U+FFFD exactly where it was ill-formed.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/outcomes.hpp"
#include "common/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string expected = kiv::sanitize_utf8(text);
  if (!kiv::is_valid_utf8(expected)) std::abort();
  if (kiv::is_valid_utf8(text) && expected != text) std::abort();

  const kiv::StopOutcome stop{{text, text}, kiv::StopMode::All};
  const kiv::DoctorOutcome doctor{{kiv::DoctorCheck{text, "warn", text}}, 0, 1, 0};
  // The compact form: the record's fixed frame around the written texts.
  const std::string written = kiv::json_string(text);
  if (kiv::to_json(stop) != "{\"stopped\":[" + written + "," + written + "],\"mode\":\"all\"}") std::abort();
  for (const unsigned char c : written) {
    if (c < 0x20) std::abort();  // control characters are always escaped
  }
  const auto stop_back = nlohmann::json::parse(kiv::to_json(stop));
  if (stop_back["stopped"][0].get<std::string>() != expected) std::abort();
  const auto doctor_back = nlohmann::json::parse(kiv::to_json(doctor));
  if (doctor_back["checks"][0]["detail"].get<std::string>() != expected) std::abort();
  return 0;
}
