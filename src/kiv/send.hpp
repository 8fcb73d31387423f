// The send command.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/outcomes.hpp"
#include "common/process.hpp"
#include "common/result.hpp"

namespace kiv {

// True when the perch of `id` has its `ready` marker and its recorded process
// (or, failing that, its recorded parent process) runs; a `ready` marker with
// no recorded process id counts as online.
bool perch_is_online(std::string_view id);

// Delivers `message` (trimmed) from `from` to `target`: directly over TCP when
// the target is registered, its registered process runs, the frame is within
// a listener's usual limit (kListenerMaxPayload), the listener takes the
// whole frame within the frame's time limit and confirms that it stored the
// message (protocol.hpp); otherwise into its spool.
// Returns the outcome, or an error text when the message could be neither
// handed over nor stored (it was not delivered).
// Throws FatalError when the workspace cannot be resolved.
Result<SendOutcome, std::string> send_result(std::string_view target, std::string_view from,
                                             std::string_view message);

// The way a message went, for people (the record does not tell it).
enum class SendRoute {
  None,           // not sent: a refusal
  Listener,       // handed to the target's listener
  Spool,          // stored in the target's spool
  SpoolTooLarge,  // stored in the spool of a target with a listener: too large for direct delivery
};

struct RoutedSend {
  SendOutcome outcome;
  SendRoute route = SendRoute::None;
};

// send_result, also telling the route.
Result<RoutedSend, std::string> send_routed(std::string_view target, std::string_view from,
                                            std::string_view message);

namespace detail {
// send_result with the probe of the registered process supplied by the
// caller (send_result passes is_process_alive). Asked before connecting and
// again after a failed connect; the online test of the perch does not use it.
Result<SendOutcome, std::string> send_result_with(std::string_view target, std::string_view from,
                                                  std::string_view message,
                                                  const std::function<bool(Pid)>& is_registered_alive);
Result<RoutedSend, std::string> send_routed_with(std::string_view target, std::string_view from,
                                                 std::string_view message,
                                                 const std::function<bool(Pid)>& is_registered_alive);
}  // namespace detail

// Another way to a target that has no perch here: an agent of another host,
// reached through the hub when the workspace joined one. The program sets it
// once at its start; without it, or when it does not know the target, such a
// target is no_perch. It answers Queued (the message is stored for the hub)
// or EmptyMessage, or an error text when it could not store the message.
struct RemoteSend {
  SendOutcome outcome;
  bool target_online = false;  // the other host shows the target's perch open
};
using RemoteSender = std::function<std::optional<Result<RemoteSend, std::string>>(
    std::string_view target, std::string_view from, std::string_view message)>;
void set_remote_sender(RemoteSender sender);
std::optional<Result<RemoteSend, std::string>> send_remote(std::string_view target, std::string_view from,
                                                           std::string_view message);

// `text` without leading and trailing Unicode White_Space.
std::string trim_white_space(std::string_view text);

}  // namespace kiv
