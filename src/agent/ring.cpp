#include "agent/ring.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "agent/inbox.hpp"
#include "agent/inbox_watch.hpp"
#include "agent/perch.hpp"
#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/system.hpp"
#include "kiv/send.hpp"

namespace kiv::agent {

namespace fs = std::filesystem;

namespace {

// The longest wait between two looks at the ringer's spool.
constexpr std::chrono::milliseconds kReplyPoll{1000};

}  // namespace

Result<RingReply, std::string> ring_result(std::string_view target, std::string_view from, std::string_view message,
                                           std::chrono::seconds timeout, const std::function<void()>& waiting) {
  if (from.empty()) return unexpected(std::string("a ring needs the ringer's id, for the reply"));
  const auto ringer = PlainId::check(from);
  if (!ringer) return unexpected(not_plain_id_text(from));
  // The ring itself would come back as the reply.
  if (target == from) return unexpected(std::string("a ring to oneself has no one to answer it"));

  const fs::path kivery = kivery_dir();
  if (auto ec = create_private_directories(join(kivery, *ringer))) {
    return unexpected(fmt::format("cannot create perch {}: {}", path_text(join(kivery, *ringer)), os_error_text(ec)));
  }
  // The ringer's perch, resolved once: the reply is looked for, and marked,
  // in this one directory. Ids are per spool, so marking through a perch
  // link re-pointed since the read would mark another spool's message.
  const fs::path own_perch = resolved_perch(kivery, *ringer);
  // Only what arrives after this point can be the reply.
  auto newest = newest_message_id_in(own_perch);
  if (!newest) return unexpected(newest.error().text());
  // Watching starts before the send, so a quick reply is not missed.
  InboxWatch watch(own_perch, false);

  auto sent = send_result(target, from, message);
  if (!sent) return unexpected(std::move(sent).error());
  const std::string name(target);
  // No perch here: an agent of another host, through the hub. Open there,
  // it answers like a local one: its reply comes into the ringer's spool.
  bool remote_online = false;
  if (sent->status == SendStatus::NoPerch) {
    if (auto remote = send_remote(target, from, message)) {
      if (!*remote) return unexpected(std::move(*remote).error());
      sent = (*remote)->outcome;
      remote_online = (*remote)->target_online;
    }
  }
  if (remote_online && sent->status == SendStatus::Queued) sent->status = SendStatus::Sent;
  switch (sent->status) {
    case SendStatus::NoPerch:
      return RingReply{RingOutcome{name, RingStatus::NoPerch, std::nullopt}, {}};
    case SendStatus::EmptyMessage:
      return RingReply{RingOutcome{name, RingStatus::EmptyMessage, std::nullopt}, {}};
    case SendStatus::Queued:
      return RingReply{RingOutcome{name, RingStatus::Queued, std::nullopt}, {}};
    case SendStatus::Sent:
      break;
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (waiting) waiting();
  for (;;) {
    // In turn with the other readers of the ringer's inbox (kiv inbox, its
    // follower, the hooks), so that the reply taken here is not shown there
    // too; one that one of them showed first is the reply all the same (it
    // is delivered already). While another reader keeps the turn beyond the
    // bound, this poll reads nothing. A reply found keeps the turn until
    // it was shown and marked (RingReply).
    if (auto turn = std::make_shared<DirectoryLock>(own_perch); !turn->busy()) {
      auto reply = message_from_in(own_perch, target, *newest);
      if (!reply) return unexpected(reply.error().text());
      if (*reply) {
        RingReply ring{RingOutcome{name, RingStatus::SentAndReplied, std::move((*reply)->message.body)}, {}};
        if (!(*reply)->delivered) {
          ring.mark_reply = [turn, own_perch, id = (*reply)->message.id]() -> Result<void, std::string> {
            if (auto marked = mark_delivered_in(own_perch, {id}); !marked) return unexpected(marked.error().text());
            return {};
          };
        }
        return ring;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return RingReply{RingOutcome{name, RingStatus::NoReply, std::nullopt}, {}};
    (void)watch.wait(std::min(left, kReplyPoll));
  }
}

}  // namespace kiv::agent
