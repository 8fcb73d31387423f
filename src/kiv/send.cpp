// The send command: online test, refusals, then direct delivery (to a
// registered agent whose process runs) with the spool as the fallback.
#include "kiv/send.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/kivery.hpp"
#include "common/process.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"

namespace kiv {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{2000};

// The UTF-8 form of every code point with the Unicode White_Space property.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\x09", "\x0A", "\x0B", "\x0C", "\x0D",  // U+0009..U+000D
    "\x20",                                   // U+0020 SPACE
    "\xC2\x85",                               // U+0085 NEXT LINE
    "\xC2\xA0",                               // U+00A0 NO-BREAK SPACE
    "\xE1\x9A\x80",                           // U+1680 OGHAM SPACE MARK
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8",                                  // U+2028 LINE SEPARATOR
    "\xE2\x80\xA9",                                  // U+2029 PARAGRAPH SEPARATOR
    "\xE2\x80\xAF",                                  // U+202F NARROW NO-BREAK SPACE
    "\xE2\x81\x9F",                                  // U+205F MEDIUM MATHEMATICAL SPACE
    "\xE3\x80\x80",                                  // U+3000 IDEOGRAPHIC SPACE
};

// Byte length of the white-space character that `text` starts with, or 0.
std::size_t leading_white_space(std::string_view text) noexcept {
  for (auto ws : kWhiteSpace) {
    if (text.substr(0, ws.size()) == ws) return ws.size();
  }
  return 0;
}

// Byte length of the white-space character that `text` ends with, or 0.
// A lead byte never occurs as a continuation byte, so a match at the end is a
// whole character.
std::size_t trailing_white_space(std::string_view text) noexcept {
  for (auto ws : kWhiteSpace) {
    if (text.size() >= ws.size() && text.substr(text.size() - ws.size()) == ws) return ws.size();
  }
  return 0;
}

enum class Direct { Taken, NotTaken, Unconfirmed, TooLarge };

// Hands `body` to the target's registered listener. Taken when the listener
// confirmed that it stored the message; Unconfirmed when the whole frame was
// written but no receipt came (the listener may have stored it before it
// was killed or stalled); TooLarge, without connecting, when the frame is
// over what a listener takes unless told otherwise: the spool is then the
// message's only route.
//
// The registered process is probed before any connection is made: a dead
// agent's port may since have been taken by an unrelated program, which must
// not receive the message. A dead agent's entry is then removed, as it is
// when connecting fails and its process has ended meanwhile; either delete
// requires the pid that was read, so an agent that registered again in the
// meantime keeps its new entry. An entry without a readable pid cannot be
// checked and gets no direct delivery either.
Direct deliver_directly(std::string_view target, std::string_view from, std::string_view body,
                        const fs::path& kivery, const std::function<bool(Pid)>& is_alive) {
  const auto agent = registered_agent(target, kivery);
  if (!agent) return Direct::NotTaken;
  const auto address = parse_address(agent->address);
  if (!address || !agent->pid) return Direct::NotTaken;
  const Pid pid = *agent->pid;
  // A process that started after the entry was written only reuses the id
  // of the listener that wrote it.
  if (!is_alive(pid) || (agent->started && started_after(pid, *agent->started))) {
    (void)unregister_pid(target, pid, kivery);  // best effort
    return Direct::NotTaken;
  }
  if (payload_size(from, body) > kListenerMaxPayload) return Direct::TooLarge;

  auto stream = connect_with_timeout(*address, kConnectTimeout);
  if (!stream) {
    if (!is_alive(pid)) (void)unregister_pid(target, pid, kivery);  // best effort
    return Direct::NotTaken;
  }
  // A frame not taken in full within its time limit counts as not handed
  // over: the listener cannot hold the whole message, so the spool copy is
  // its only one. A frame taken in full counts only once the listener has
  // confirmed that it stored the message: a listener that refused the
  // connection, could not store, or was killed before its commit leaves the
  // message to the spool.
  if (!write_message(*stream, from, body, kFrameWriteTimeout)) return Direct::NotTaken;
  switch (await_receipt_answer(*stream)) {
    case Receipt::Confirmed: return Direct::Taken;
    case Receipt::Refused: return Direct::NotTaken;
    case Receipt::Unknown: break;
  }
  return Direct::Unconfirmed;
}

// The online test of the perch at `perch`.
bool online_at(const fs::path& perch) {
  if (!path_exists(join(perch, kReadyFile))) return false;
  const auto pid = recorded_pid(perch);
  if (!pid) return true;  // the marker alone counts
  const auto written = descriptor_written_at(perch);
  if (is_recorded_process_alive(*pid, written)) return true;
  const auto parent = recorded_parent_pid(perch);
  return parent && is_recorded_process_alive(*parent, written);
}

}  // namespace

namespace {
RemoteSender& remote_sender() {
  static RemoteSender sender;
  return sender;
}
}  // namespace

void set_remote_sender(RemoteSender sender) { remote_sender() = std::move(sender); }

std::optional<Result<RemoteSend, std::string>> send_remote(std::string_view target, std::string_view from,
                                                           std::string_view message) {
  if (!remote_sender()) return std::nullopt;
  return remote_sender()(target, from, message);
}

std::string trim_white_space(std::string_view text) {
  while (const auto n = leading_white_space(text)) text.remove_prefix(n);
  while (const auto n = trailing_white_space(text)) text.remove_suffix(n);
  return std::string(text);
}

bool perch_is_online(std::string_view id) {
  const auto perch = perch_dir(id);
  return perch && online_at(*perch);
}

Result<SendOutcome, std::string> send_result(std::string_view target, std::string_view from,
                                             std::string_view message) {
  return detail::send_result_with(target, from, message, [](Pid pid) { return is_process_alive(pid); });
}

Result<RoutedSend, std::string> send_routed(std::string_view target, std::string_view from,
                                            std::string_view message) {
  return detail::send_routed_with(target, from, message, [](Pid pid) { return is_process_alive(pid); });
}

namespace detail {

Result<SendOutcome, std::string> send_result_with(std::string_view target, std::string_view from,
                                                  std::string_view message,
                                                  const std::function<bool(Pid)>& is_registered_alive) {
  auto sent = send_routed_with(target, from, message, is_registered_alive);
  if (!sent) return unexpected(std::move(sent).error());
  return std::move(sent->outcome);
}

Result<RoutedSend, std::string> send_routed_with(std::string_view target, std::string_view from,
                                                 std::string_view message,
                                                 const std::function<bool(Pid)>& is_registered_alive) {
  const RoutedSend no_perch{SendOutcome{std::string(target), SendStatus::NoPerch, false}, SendRoute::None};

  // The workspace is resolved once for the whole send (resolving it makes
  // the workspace and kivery directories when missing); every path of the
  // online test and of the delivery is taken from it.
  const fs::path kivery = kivery_dir();
  const auto id = PlainId::check(target);
  if (!id) return no_perch;
  const fs::path perch = join(kivery, *id);

  const bool online = online_at(perch);
  if (!online && !path_exists(perch)) return no_perch;
  // Closed here and open on another host (the remote sender knows only
  // agents whose perch is open on their host): it goes there, where it is
  // read, rather than into this host's closed perch.
  if (!online) {
    if (auto remote = send_remote(target, from, message)) {
      if (!*remote) return unexpected(std::move(*remote).error());
      return RoutedSend{std::move((*remote)->outcome), SendRoute::None};
    }
  }

  const std::string body = trim_white_space(message);
  if (body.empty()) return RoutedSend{SendOutcome{std::string(target), SendStatus::EmptyMessage, false}, SendRoute::None};

  SendRoute route = SendRoute::Listener;
  if (const auto direct = deliver_directly(target, from, body, kivery, is_registered_alive); direct != Direct::Taken) {
    // Fallback: the spool, with no expiry. A message that reaches neither the
    // listener nor the spool is lost, and the caller must hear so.
    auto stored = enqueue(*id, from, body, kivery);
    if (!stored) {
      // A listener that took the whole frame without confirming it may hold
      // the message: "not delivered" would invite a second copy.
      if (direct == Direct::Unconfirmed) {
        return unexpected("message not confirmed: the listener took it without confirming that it stored it, and "
                          "the spool could not store it (the listener may still hold it): " +
                          stored.error().text());
      }
      return unexpected("message not delivered: " + stored.error().text());
    }
    route = direct == Direct::TooLarge ? SendRoute::SpoolTooLarge : SendRoute::Spool;
  }

  if (online) return RoutedSend{SendOutcome{std::string(target), SendStatus::Sent, false}, route};
  return RoutedSend{SendOutcome{std::string(target), SendStatus::Queued, true}, route};
}

}  // namespace detail

}  // namespace kiv
