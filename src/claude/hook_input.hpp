// The standard input of a Claude Code hook: one JSON object, of which kiv
// reads four fields.
#pragma once

#include <string>
#include <string_view>

namespace kiv::claude {

// The fields of a hook's input that kiv uses. Missing, empty or malformed
// input counts as the empty object; a field of another JSON type counts as
// absent.
struct HookInput {
  std::string hook_event_name;  // "UserPromptSubmit", ...; empty when absent
  std::string session_id;
  std::string cwd;
  bool stop_hook_active = false;  // true only for the JSON value true
};

// Never throws for any input bytes.
HookInput parse_hook_input(std::string_view text);

}  // namespace kiv::claude
