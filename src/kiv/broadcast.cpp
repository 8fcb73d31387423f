#include "kiv/broadcast.hpp"

#include "kiv/list.hpp"

namespace kiv {

std::vector<BroadcastSend> broadcast(std::string_view from, std::string_view message, bool online_only) {
  std::vector<BroadcastSend> sends;
  for (auto& id : perch_ids()) {
    if (id == from) continue;
    if (online_only && !perch_is_online(id)) continue;
    auto sent = send_routed(id, from, message);
    sends.push_back(BroadcastSend{std::move(id), std::move(sent)});
  }
  return sends;
}

}  // namespace kiv
