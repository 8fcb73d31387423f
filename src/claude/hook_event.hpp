// The Claude Code hook events kiv handles, and their two spellings: the one
// of kiv's command line ("user-prompt-submit") and the one Claude Code uses in
// its settings and its hook input ("UserPromptSubmit").
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace kiv::claude {

enum class HookEvent { SessionStart, UserPromptSubmit, PostToolUse, Stop, SessionEnd };

// Every event, in the order a session meets them.
inline constexpr std::array<HookEvent, 5> kHookEvents = {HookEvent::SessionStart, HookEvent::UserPromptSubmit,
                                                         HookEvent::PostToolUse, HookEvent::Stop,
                                                         HookEvent::SessionEnd};

// "session-start", "user-prompt-submit", "post-tool-use", "stop", "session-end".
std::string_view cli_name(HookEvent event) noexcept;

// "SessionStart", "UserPromptSubmit", "PostToolUse", "Stop", "SessionEnd".
std::string_view claude_name(HookEvent event) noexcept;

// The event whose command-line name is `name`; nullopt for any other text.
std::optional<HookEvent> event_from_cli_name(std::string_view name) noexcept;

}  // namespace kiv::claude
