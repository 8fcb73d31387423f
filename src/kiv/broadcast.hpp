// The broadcast command: one message to every perch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "kiv/send.hpp"

namespace kiv {

// One recipient of a broadcast and how its send went.
struct BroadcastSend {
  std::string target;
  Result<RoutedSend, std::string> sent;  // as send_routed returns it
};

// Sends `message` from `from` to every perch (perch_ids order), or with
// `online_only` to the online ones, through send_routed, one recipient after
// the other; the sender's own perch is left out. Empty when there is no one to
// send to. Throws FatalError when the workspace cannot be resolved.
std::vector<BroadcastSend> broadcast(std::string_view from, std::string_view message, bool online_only);

}  // namespace kiv
