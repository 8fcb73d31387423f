// Ringing an agent: a send that waits for the answer.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/outcomes.hpp"
#include "common/result.hpp"

namespace kiv::agent {

// What a ring gives back: its outcome and, for a reply that is still
// pending, the means to mark it delivered once it has been shown.
struct RingReply {
  RingOutcome outcome;
  // Marks the reply delivered; call it only after the reply was shown (a
  // reply that was not shown stays pending for the inbox). Empty when there
  // is nothing to mark: no reply, or one another reader showed first. Until
  // it is called or destroyed it holds the ringer's inbox turn, so that no
  // other reader shows the reply meanwhile: show the reply, then call or
  // drop it at once.
  std::function<Result<void, std::string>()> mark_reply;
};

// How long a ring waits for the answer unless told otherwise, on the command
// line and in the MCP tool alike: well below the minute after which MCP
// clients commonly give up on a tool call.
inline constexpr std::chrono::seconds kDefaultRingTimeout{30};

// Sends `message` from `from` to `target` as send_result does (same
// refusals: NoPerch, EmptyMessage). When the target was online, calls
// `waiting` (when given) and waits up to `timeout` for the next message from
// `target` in the inbox of `from` (one that arrives after the ring started;
// older ones are left alone): SentAndReplied with its body, not yet marked
// (see RingReply), or NoReply when none came in time (the message was
// delivered all the same; a later reply stays in the inbox). When the target
// was offline the message is queued and Queued comes back at once, with no
// reply.
//
// Errors, as texts for people: `from` empty, not a plain id, or `target`
// itself (nothing is sent); the message could not be delivered; the
// ringer's spool cannot be read. The ringer's perch directory is made when
// missing, so that the reply has somewhere to go. Throws FatalError when the
// workspace cannot be resolved. Prints nothing.
//
// A reader of the ringer's inbox running at the same time (inbox --follow)
// may take the reply first; the ring then runs out of time.
Result<RingReply, std::string> ring_result(std::string_view target, std::string_view from, std::string_view message,
                                           std::chrono::seconds timeout,
                                           const std::function<void()>& waiting = nullptr);

}  // namespace kiv::agent
