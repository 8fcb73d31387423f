// The tools that `kiv mcp` offers, each a call of one kiv command whose
// result text is the command's record as its exact JSON.
//
// The caller's agent id (the sender of send and ring, the owner of the
// inbox) is $KIV, read at each call.
#pragma once

#include <string>
#include <vector>

#include "agent/ring.hpp"
#include "claude/mcp_server.hpp"

namespace kiv::claude {

// inbox: how many messages one call gives without a limit, and the largest
// limit it takes.
inline constexpr int kDefaultInboxLimit = 20;
inline constexpr int kMaxInboxLimit = 1000;

// ring: how long one call waits for the reply without timeout_seconds, and
// the longest wait it takes. The server answers nothing else meanwhile.
inline constexpr int kDefaultRingTimeoutSeconds = static_cast<int>(agent::kDefaultRingTimeout.count());
inline constexpr int kMaxRingTimeoutSeconds = 300;

// send, list, inbox, ring, whoami, doctor: the tools in the order
// tools/list names them. inbox marks what it returned only once the
// response was written (ToolReply::after_sent); with peek it marks nothing.
// ring blocks the call (and so the server) until the reply comes or its
// time-out, at most kMaxRingTimeoutSeconds; a reply it returns is marked
// read once the response was written, as with inbox.
std::vector<Tool> kiv_tools();

// What the server tells the client at initialize: what kiv is for and that
// messages come from other agents, not from the user.
std::string kiv_instructions();

}  // namespace kiv::claude
