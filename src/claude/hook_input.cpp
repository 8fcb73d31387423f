#include "claude/hook_input.hpp"

#include <nlohmann/json.hpp>

#include "common/json_depth.hpp"

namespace kiv::claude {

namespace {

using Json = nlohmann::json;

std::string text_field(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

HookInput parse_hook_input(std::string_view text) {
  HookInput input;
  // Too deep to parse safely: counts as no input, as text that is not JSON does.
  if (!json_depth_within(text)) return input;
  // No exceptions: a parse failure yields a discarded value.
  const Json json = Json::parse(text.begin(), text.end(), nullptr, false);
  if (!json.is_object()) return input;
  input.hook_event_name = text_field(json, "hook_event_name");
  input.session_id = text_field(json, "session_id");
  input.cwd = text_field(json, "cwd");
  const auto active = json.find("stop_hook_active");
  input.stop_hook_active = active != json.end() && active->is_boolean() && active->get<bool>();
  const auto prompt = json.find("prompt");
  if (prompt != json.end() && prompt->is_string()) {
    input.prompt_from_person = prompt->get_ref<const std::string&>().rfind(kWakePromptStart, 0) != 0;
  }
  return input;
}

}  // namespace kiv::claude
