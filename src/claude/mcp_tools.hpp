// The tools that `kiv mcp` offers, each a call of one kiv command whose
// result text is the command's record as its exact JSON.
//
// The caller's agent id (the sender of send and ring, the owner of the
// inbox) is $KIV, read at each call.
#pragma once

#include <string>
#include <vector>

#include "claude/mcp_server.hpp"

namespace kiv::claude {

// inbox: how many messages one call gives without a limit, and the largest
// limit it takes.
inline constexpr int kDefaultInboxLimit = 20;
inline constexpr int kMaxInboxLimit = 1000;

// send, list, inbox, whoami, doctor: the tools in the order tools/list
// names them. inbox marks what it returned only once the response was
// written (ToolReply::after_sent); with peek it marks nothing.
std::vector<Tool> kiv_tools();

// What the server tells the client at initialize: what kiv is for and that
// messages come from other agents, not from the user.
std::string kiv_instructions();

}  // namespace kiv::claude
