// The standard input of a Claude Code hook: one JSON object, of which kiv
// reads five fields.
#pragma once

#include <string>
#include <string_view>

namespace kiv::claude {

// How Claude Code 2.1.351 begins the prompt of a turn that a background
// (asyncRewake) hook started.
inline constexpr std::string_view kWakePromptStart = "<task-notification>";

// The fields of a hook's input that kiv uses. Missing, empty or malformed
// input counts as the empty object; a field of another JSON type counts as
// absent.
struct HookInput {
  std::string hook_event_name;  // "UserPromptSubmit", ...; empty when absent
  std::string session_id;
  std::string cwd;
  bool stop_hook_active = false;  // true only for the JSON value true
  // UserPromptSubmit: true when "prompt" is a string that is not a
  // background hook's wake (Claude Code starts the prompt of a wake with
  // kWakePromptStart): a prompt a person gave. False when absent.
  bool prompt_from_person = false;
};

// Never throws for any input bytes.
HookInput parse_hook_input(std::string_view text);

}  // namespace kiv::claude
