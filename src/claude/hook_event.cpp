/*
 * Turns a hook event into its two spellings and the command-line spelling back into the event. The
 * way back walks kHookEvents and compares with cli_name, so an event missing from either one
 * cannot be found by its name.
 */
#include "claude/hook_event.hpp"

namespace kiv::claude {

std::string_view cli_name(HookEvent event) noexcept {
  switch (event) {
    case HookEvent::SessionStart: return "session-start";
    case HookEvent::UserPromptSubmit: return "user-prompt-submit";
    case HookEvent::PostToolUse: return "post-tool-use";
    case HookEvent::Stop: return "stop";
    case HookEvent::Wait: return "wait";
    case HookEvent::SessionEnd: return "session-end";
  }
  return "";
}

std::string_view claude_name(HookEvent event) noexcept {
  switch (event) {
    case HookEvent::SessionStart: return "SessionStart";
    case HookEvent::UserPromptSubmit: return "UserPromptSubmit";
    case HookEvent::PostToolUse: return "PostToolUse";
    case HookEvent::Stop:
    // Wait shares Stop's name, so this mapping cannot be turned round: "Stop" alone does not tell
    // which of the two is meant.
    case HookEvent::Wait: return "Stop";
    case HookEvent::SessionEnd: return "SessionEnd";
  }
  return "";
}

std::optional<HookEvent> event_from_cli_name(std::string_view name) noexcept {
  for (auto event : kHookEvents) {
    if (cli_name(event) == name) return event;
  }
  return std::nullopt;
}

}  // namespace kiv::claude
