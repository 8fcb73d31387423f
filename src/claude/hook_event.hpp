// The Claude Code hook events kiv handles, and their two spellings: the one
// of kiv's command line ("user-prompt-submit") and the one Claude Code uses in
// its settings and its hook input ("UserPromptSubmit").
//
// Wait is not an event of Claude Code's own: it is kiv's background waiter,
// run on Claude Code's Stop event (its Claude Code name is "Stop") as an
// async hook that wakes the idle session when a message arrives.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace kiv::claude {

enum class HookEvent { SessionStart, UserPromptSubmit, PostToolUse, Stop, Wait, SessionEnd };

// Every event, in the order a session meets them.
inline constexpr std::array<HookEvent, 6> kHookEvents = {HookEvent::SessionStart, HookEvent::UserPromptSubmit,
                                                         HookEvent::PostToolUse,  HookEvent::Stop,
                                                         HookEvent::Wait,         HookEvent::SessionEnd};

// "session-start", "user-prompt-submit", "post-tool-use", "stop", "wait",
// "session-end".
std::string_view cli_name(HookEvent event) noexcept;

// "SessionStart", "UserPromptSubmit", "PostToolUse", "Stop", "SessionEnd";
// "Stop" for Wait, which runs on that event.
std::string_view claude_name(HookEvent event) noexcept;

// The event whose command-line name is `name`; nullopt for any other text.
std::optional<HookEvent> event_from_cli_name(std::string_view name) noexcept;

}  // namespace kiv::claude
