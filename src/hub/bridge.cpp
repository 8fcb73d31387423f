#include "hub/bridge.hpp"

#include <nats/nats.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/inbox_watch.hpp"
#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/system.hpp"
#include "common/types.hpp"
#include "hub/connection.hpp"
#include "hub/inbound.hpp"
#include "hub/outbox.hpp"
#include "hub/roster.hpp"
#include "hub/subjects.hpp"
#include "kiv/list.hpp"
#include "kiv/send.hpp"

namespace kiv::hub {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFetchBatch = 256;
// A pull asks for one message and waits this long for it on the hub, so an
// idle bridge's pulls cost one request a minute per agent and a heartbeat
// from the hub every kFetchHeartbeatNs, and nothing polls. A pull request
// dies with the link; when the link comes back, or the stream was made
// anew, the main loop ends the waiting pulls at once (kick), so that they
// ask again. The heartbeat is what is left for the rest: a consumer lost
// otherwise is noticed within two of them.
constexpr std::int64_t kFetchExpiresNs = 60'000'000'000;
constexpr std::int64_t kFetchHeartbeatNs = 15'000'000'000;
// What follows the first message is taken without waiting (this bounds the
// hub's answer when nothing follows).
constexpr std::int64_t kDrainExpiresNs = 1'000'000'000;
constexpr std::int64_t kAckWaitNs = 5'000'000'000;
constexpr int kOutboxBatch = 256;
constexpr std::int64_t kPublishWaitMs = 5000;
constexpr std::int64_t kWatchWaitMs = 5000;
// How long each refresh waits for the hub's answer to a round trip.
constexpr std::int64_t kRoundTripMs = 2000;

// What every thread of the bridge shares.
struct Shared {
  Shared(const BridgeOptions& o, HubConnection& h, std::string i)
      : options(o), hub(h), instance(std::move(i)), started_unix(unix_now()) {}
  const BridgeOptions& options;
  HubConnection& hub;
  // This bridge's instance (random) and when it started: an entry of our
  // host name from another instance, written since, is another bridge
  // using our host name (an older one is a predecessor's leftover).
  const std::string instance;
  const std::int64_t started_unix;
  // When such an entry was last seen (unix seconds; 0: never).
  std::atomic<std::int64_t> host_conflict_seen{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> connected{true};
  // Whether the hub answered the last round trip: a hub that keeps the link
  // open but answers nothing (hung, or a link dead without a reset) is
  // connected and not answering.
  std::atomic<bool> answering{true};
  // Set once the presence watch has read every value the bucket held:
  // until then nobody knows which ids other hosts hold, so nothing is
  // pulled.
  std::atomic<bool> roster_read{false};
  // Bumped when the presence bucket was made anew: the watch starts over.
  std::atomic<int> bucket_generation{0};
  // Bumped when the stream was made anew: the pulls start over.
  std::atomic<int> stream_generation{0};
  std::mutex log_mutex;

  // The stream and the bucket, as last found or made (objects_mutex).
  std::mutex objects_mutex;
  std::int64_t stream_created = 0;
  std::int64_t bucket_created = 0;
  kvStore* kv = nullptr;

  ~Shared() {
    if (kv != nullptr) kvStore_Destroy(kv);
  }

  void log(const std::string& text) {
    if (!options.log) return;
    std::lock_guard lock(log_mutex);
    options.log(text);
  }

  // Makes sure the stream and the presence bucket are there, making them
  // again when the hub lost them (a hub restarted with an empty store), and
  // tells that once. Returns the stream's creation time, which names the
  // stream in each spool's record of what it received.
  Result<std::int64_t, std::string> ensure_objects();
};

Result<std::int64_t, std::string> Shared::ensure_objects() {
  std::lock_guard lock(objects_mutex);
  const auto& settings = options.settings;
  auto created = ensure_stream(hub, settings, options.replicas);
  if (!created) return unexpected(created.error());
  if (stream_created != 0 && *created != stream_created) {
    log(fmt::format("the hub no longer had the stream {} (restarted with an empty store?): made it again; "
                    "messages flow again",
                    stream_name(settings.workspace)));
    ++stream_generation;
  }
  stream_created = *created;

  const std::string bucket = bucket_name(settings.workspace);
  const std::string bucket_stream = "KV_" + bucket;
  jsStreamInfo* info = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&info, hub.jetstream(), bucket_stream.c_str(), nullptr, &jerr);
  if (s == NATS_NOT_FOUND) {
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = bucket.c_str();
    config.History = 1;
    config.TTL = static_cast<std::int64_t>(options.presence_age_seconds) * 1'000'000'000;  // ns
    config.Replicas = options.replicas;
    kvStore* made = nullptr;
    const natsStatus create = js_CreateKeyValue(&made, hub.jetstream(), &config);
    if (made != nullptr) kvStore_Destroy(made);
    // Another bridge may have made it meanwhile: it is looked up again.
    s = js_GetStreamInfo(&info, hub.jetstream(), bucket_stream.c_str(), nullptr, &jerr);
    if (s != NATS_OK && create != NATS_OK) s = create;
  }
  if (s != NATS_OK || info == nullptr) {
    return unexpected(fmt::format("cannot find or create the presence bucket {}: {}", bucket, nats_error_text(s)));
  }
  const std::int64_t made_at = info->Created;
  jsStreamInfo_Destroy(info);
  if (kv == nullptr && (s = js_KeyValue(&kv, hub.jetstream(), bucket.c_str())) != NATS_OK) {
    kv = nullptr;
    return unexpected(fmt::format("cannot use the presence bucket {}: {}", bucket, nats_error_text(s)));
  }
  if (bucket_created != 0 && made_at != bucket_created) {
    log(fmt::format("the hub no longer had the presence bucket {}: made it again", bucket));
    ++bucket_generation;
  }
  bucket_created = made_at;
  return stream_created;
}

// Notes an entry of our host name written by `instance` at `updated`: when
// it is another live bridge's, the conflict is told (once) and shown.
void note_host_entry(Shared& shared, const std::string& instance, std::int64_t updated) {
  if (instance.empty() || instance == shared.instance || updated < shared.started_unix) return;
  if (shared.host_conflict_seen.exchange(unix_now()) == 0) {
    shared.log(fmt::format("another bridge uses the host name {} on this hub: the two hosts cannot reach each "
                           "other's agents and would split ids open on both; give one of them another name "
                           "('kiv hub join ... --host NAME')",
                           shared.options.settings.host));
  }
}

// Sleeps up to `limit`, less when the bridge stops.
void pause(Shared& shared, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!shared.stopping && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// --- Pulling one agent's messages -------------------------------------------

std::optional<InboundMessage> inbound_of(natsMsg* msg, std::int64_t stream_created) {
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, msg) != NATS_OK || meta == nullptr) return std::nullopt;
  InboundMessage in;
  in.stream_created = stream_created;
  in.stream_seq = meta->Sequence.Stream;
  jsMsgMetaData_Destroy(meta);
  const std::string_view data(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  const json j = json::parse(data, nullptr, false);
  if (!j.is_object() || !j.contains("body") || !j["body"].is_string()) return std::nullopt;
  in.body = j["body"].get<std::string>();
  if (j.contains("from") && j["from"].is_string()) in.from_id = j["from"].get<std::string>();
  return in;
}

// The messages of two fetches, owned until the end of the scope.
struct MessageLists {
  MessageLists(natsMsgList& a, natsMsgList& b) : first(a), second(b) {
    for (const natsMsgList* l : {&first, &second}) {
      for (int i = 0; i < l->Count; ++i) messages.push_back(l->Msgs[i]);
    }
  }
  ~MessageLists() {
    natsMsgList_Destroy(&first);
    natsMsgList_Destroy(&second);
  }
  MessageLists(const MessageLists&) = delete;
  MessageLists& operator=(const MessageLists&) = delete;
  natsMsgList& first;
  natsMsgList& second;
  std::vector<natsMsg*> messages;
};

struct Puller {
  explicit Puller(std::string agent) : id(std::move(agent)) {}
  const std::string id;
  std::atomic<bool> done{false};      // asked to end
  std::atomic<bool> finished{false};  // ended: the thread may be joined
  std::thread thread;
  std::mutex mutex;
  natsSubscription* sub = nullptr;  // while it pulls (mutex)

  // Ends a waiting pull at once: the puller then subscribes again (its
  // durable consumer stays: the consumer is made before subscribing, so the
  // subscription does not own it).
  void kick() {
    std::lock_guard lock(mutex);
    if (sub != nullptr) (void)natsSubscription_Unsubscribe(sub);
  }
  void hold(natsSubscription* s) {
    std::lock_guard lock(mutex);
    sub = s;
  }
};

void pull_agent(Shared& shared, Puller& self) {
  const auto& settings = shared.options.settings;
  const std::string& id = self.id;
  const std::string subject = agent_subject(settings.workspace, id);
  const std::string durable = consumer_name(id);
  const std::string stream = stream_name(settings.workspace);
  const fs::path kivery = kivery_dir();
  natsSubscription* sub = nullptr;
  std::int64_t created = 0;
  std::string told;  // the last problem logged, so that a lasting one is told once
  const auto tell = [&](const std::string& problem) {
    if (problem != told) shared.log(problem);
    told = problem;
  };
  while (!shared.stopping && !self.done) {
    if (sub == nullptr) {
      if (!shared.connected) {
        pause(shared, std::chrono::milliseconds(500));
        continue;
      }
      // The stream may be new (a hub that lost its store): its creation
      // time is taken before pulling from it.
      auto c = shared.ensure_objects();
      if (!c) {
        tell(fmt::format("cannot pull messages for {}: {}", id, c.error()));
        pause(shared, std::chrono::milliseconds(1000));
        continue;
      }
      created = *c;
      jsSubOptions so;
      jsSubOptions_Init(&so);
      so.Stream = stream.c_str();
      so.Config.AckWait = kAckWaitNs;
      so.Config.MaxAckPending = 4 * kFetchBatch;
      jsErrCode jerr = static_cast<jsErrCode>(0);
      // The consumer first: a subscription that made it would delete it
      // when it is ended (kick).
      jsConsumerConfig config;
      jsConsumerConfig_Init(&config);
      config.Durable = durable.c_str();
      config.FilterSubject = subject.c_str();
      config.AckPolicy = js_AckExplicit;
      config.AckWait = kAckWaitNs;
      config.MaxAckPending = 4 * kFetchBatch;
      jsConsumerInfo* info = nullptr;
      (void)js_AddConsumer(&info, shared.hub.jetstream(), stream.c_str(), &config, nullptr, &jerr);
      if (info != nullptr) jsConsumerInfo_Destroy(info);
      const natsStatus s =
          js_PullSubscribe(&sub, shared.hub.jetstream(), subject.c_str(), durable.c_str(), nullptr, &so, &jerr);
      if (s != NATS_OK) {
        sub = nullptr;
        tell(fmt::format("cannot pull messages for {}: {}", id, nats_error_text(s)));
        pause(shared, std::chrono::milliseconds(1000));
        continue;
      }
      self.hold(sub);
      told.clear();
    }
    // One message, waited for; then what else is there, without waiting,
    // stored in the same transaction.
    natsMsgList first{};
    jsFetchRequest request;
    jsFetchRequest_Init(&request);
    request.Batch = 1;
    request.Expires = kFetchExpiresNs;
    request.Heartbeat = kFetchHeartbeatNs;
    const natsStatus s = natsSubscription_FetchRequest(&first, sub, &request);
    if (s == NATS_TIMEOUT) continue;
    if (s != NATS_OK) {
      // The consumer, its stream or the link went: pull anew, which makes
      // the consumer (and the stream) again where needed.
      natsMsgList_Destroy(&first);
      self.hold(nullptr);
      natsSubscription_Destroy(sub);
      sub = nullptr;
      if (!self.done && !shared.stopping) pause(shared, std::chrono::milliseconds(200));
      continue;
    }
    natsMsgList rest{};
    jsFetchRequest more;
    jsFetchRequest_Init(&more);
    more.Batch = kFetchBatch - 1;
    more.NoWait = true;
    more.Expires = kDrainExpiresNs;
    (void)natsSubscription_FetchRequest(&rest, sub, &more);  // none more: NATS_NOT_FOUND
    MessageLists list(first, rest);
    if (self.done || shared.stopping) {
      // Not acknowledged: the hub gives them to whoever pulls next.
      break;
    }
    std::vector<InboundMessage> batch;
    for (natsMsg* msg : list.messages) {
      if (auto in = inbound_of(msg, created)) {
        batch.push_back(std::move(*in));
      } else {
        shared.log(fmt::format("dropped a malformed message for {}", id));
      }
    }
    auto stored = store_inbound(id, batch, kivery);
    if (stored && stored->no_perch) {
      // Forgotten meanwhile: no perch is made for it. The messages stay on
      // the hub (not acknowledged) for a later perch of this id, here or on
      // another host; this puller ends.
      shared.log(fmt::format("{} has no perch here any more: {} message(s) for it stay on the hub for a later perch",
                             id, list.messages.size()));
      break;
    }
    if (!stored) {
      // Not acknowledged: the hub delivers them again after the ack wait.
      tell(fmt::format("cannot store messages for {}: {}", id, stored.error().text()));
      pause(shared, std::chrono::milliseconds(1000));
      continue;
    }
    for (natsMsg* msg : list.messages) (void)natsMsg_Ack(msg, nullptr);
  }
  self.hold(nullptr);
  if (sub != nullptr) natsSubscription_Destroy(sub);  // the durable consumer stays
  self.finished = true;
}

// --- Presence ---------------------------------------------------------------

struct RosterEntry {
  Presence presence;
  Clock::time_point seen;
};

struct Roster {
  std::mutex mutex;
  std::map<std::string, RosterEntry> entries;  // by key

  void write(Shared& shared) {
    std::vector<Presence> agents;
    for (const auto& [key, e] : entries) agents.push_back(e.presence);
    if (auto r = write_roster(agents); !r) shared.log("cannot write the roster: " + r.error());
  }
  // The host other than ours that shows `id` open, if any.
  std::optional<std::string> holder_of(const std::string& id) {
    std::lock_guard lock(mutex);
    const auto it = entries.find(agent_token(id));
    if (it == entries.end()) return std::nullopt;
    return it->second.presence.host;
  }
};

void watch_presence(Shared& shared, Roster& roster) {
  kvWatcher* watcher = nullptr;
  int generation = shared.bucket_generation;
  while (!shared.stopping) {
    if (watcher != nullptr && generation != shared.bucket_generation) {
      kvWatcher_Destroy(watcher);
      watcher = nullptr;
    }
    if (watcher == nullptr) {
      generation = shared.bucket_generation;
      kvStore* kv = nullptr;
      {
        std::lock_guard lock(shared.objects_mutex);
        kv = shared.kv;
      }
      if (kv == nullptr || kvStore_WatchAll(&watcher, kv, nullptr) != NATS_OK) {
        watcher = nullptr;
        pause(shared, std::chrono::milliseconds(1000));
        continue;
      }
    }
    kvEntry* entry = nullptr;
    const natsStatus s = kvWatcher_Next(&entry, watcher, kWatchWaitMs);
    if (s == NATS_TIMEOUT) continue;
    if (s != NATS_OK) {
      kvWatcher_Destroy(watcher);
      watcher = nullptr;
      pause(shared, std::chrono::milliseconds(500));
      continue;
    }
    if (entry == nullptr) {  // the end of the initial values
      if (!shared.roster_read.exchange(true)) (void)write_marker(join(hub_dir(), kHasMessagesFile));
      continue;
    }
    const std::string key = kvEntry_Key(entry);
    if (key.rfind(kHostKeyPrefix, 0) == 0) {  // a bridge's host name, not an agent
      if (kvEntry_Operation(entry) == kvOp_Put) {
        const json j = json::parse(std::string_view(static_cast<const char*>(kvEntry_Value(entry)),
                                                    static_cast<std::size_t>(kvEntry_ValueLen(entry))),
                                   nullptr, false);
        if (j.is_object() && j.value("host", "") == shared.options.settings.host) {
          note_host_entry(shared, j.value("instance", ""), j.value("updated", std::int64_t{0}));
        }
      }
      kvEntry_Destroy(entry);
      continue;
    }
    std::lock_guard lock(roster.mutex);
    bool changed = false;
    if (kvEntry_Operation(entry) == kvOp_Put) {
      const std::string_view value(static_cast<const char*>(kvEntry_Value(entry)),
                                   static_cast<std::size_t>(kvEntry_ValueLen(entry)));
      auto p = parse_presence(value);
      if (p && p->host != shared.options.settings.host) {
        roster.entries[key] = RosterEntry{std::move(*p), Clock::now()};
        changed = true;
      } else if (p) {
        note_host_entry(shared, p->instance, p->updated);
        changed = roster.entries.erase(key) > 0;  // ours now
      }
    } else {
      changed = roster.entries.erase(key) > 0;
    }
    kvEntry_Destroy(entry);
    if (changed) roster.write(shared);
  }
  if (watcher != nullptr) kvWatcher_Destroy(watcher);
}

Presence presence_of(const std::string& id, const std::string& host, const std::string& instance) {
  Presence p;
  p.id = id;
  p.host = host;
  p.instance = instance;
  p.updated = unix_now();
  if (const auto perch = perch_dir(id)) {
    if (const auto info = read_descriptor(*perch)) {
      p.state = std::string(file_name(info->state));
      p.started = info->started;
      if (info->pid.is_number()) p.pid = std::get<std::uint32_t>(info->pid.value);
    }
  }
  return p;
}

// What publishing one open perch's presence found.
enum class Claim { Ours, HeldElsewhere, Failed };

// Publishes the presence of `id`, open here, unless another host holds the
// id: the first host to show an id open keeps it until its key goes (the
// perch closed there, or its bridge stopped refreshing it), so that two
// hosts never split one agent's messages. `holder` names the other host.
// `revision` is the key's revision this bridge last wrote (0: none): while
// nobody else wrote the key since, one update refreshes it.
Claim claim_presence(Shared& shared, kvStore* kv, const std::string& id, std::string& holder,
                     std::uint64_t& revision) {
  const auto& host = shared.options.settings.host;
  const std::string key = agent_token(id);
  const std::string value = presence_json(presence_of(id, host, shared.instance));
  if (revision != 0 && kvStore_UpdateString(&revision, kv, key.c_str(), value.c_str(), revision) == NATS_OK) {
    return Claim::Ours;
  }
  revision = 0;
  kvEntry* entry = nullptr;
  const natsStatus got = kvStore_Get(&entry, kv, key.c_str());
  if (got == NATS_NOT_FOUND) {
    return kvStore_CreateString(&revision, kv, key.c_str(), value.c_str()) == NATS_OK ? Claim::Ours : Claim::Failed;
  }
  if (got != NATS_OK || entry == nullptr) return Claim::Failed;
  const std::string_view current(static_cast<const char*>(kvEntry_Value(entry)),
                                 static_cast<std::size_t>(kvEntry_ValueLen(entry)));
  const auto p = parse_presence(current);
  const std::uint64_t current_revision = kvEntry_Revision(entry);
  kvEntry_Destroy(entry);
  if (p && p->host != host) {
    holder = p->host;
    return Claim::HeldElsewhere;
  }
  // Our host name, written since we started by another bridge that uses it.
  if (p && !p->instance.empty() && p->instance != shared.instance && p->updated >= shared.started_unix) {
    holder = host + " (another bridge of this host name)";
    return Claim::HeldElsewhere;
  }
  if (kvStore_UpdateString(&revision, kv, key.c_str(), value.c_str(), current_revision) == NATS_OK) return Claim::Ours;
  revision = 0;
  return Claim::Failed;
}

// --- The outbox ---------------------------------------------------------------

// Whether the hub refuses a publish for good: the message is over the
// hub's max_payload (the client refuses it before sending) or the stream's
// largest message. Sent again, it would be refused again.
bool refused_for_good(natsStatus s, jsErrCode jerr) {
  return s == NATS_MAX_PAYLOAD || jerr == JSStreamMessageExceedsMaximumErr;
}

// Forwards what the outbox holds for this workspace; stops at the first
// message the hub did not acknowledge (it stays for the next round). A
// message the hub refuses for good is set aside (outbox_set_aside), told
// once, and the rest flows.
void forward_outbox(Shared& shared) {
  const auto& settings = shared.options.settings;
  bool checked = false;
  for (;;) {
    auto rows = outbox_oldest(kOutboxBatch, settings.workspace);
    if (!rows) {
      shared.log("cannot read the outbox: " + rows.error().text());
      return;
    }
    if (rows->empty()) return;
    for (const auto& row : *rows) {
      if (shared.stopping) return;
      const std::string subject = agent_subject(settings.workspace, row.target);
      // Text that is not UTF-8 cannot travel as JSON text: such bytes are
      // replaced (U+FFFD), as kiv send counted them.
      const std::string payload = json{{"from", row.from_id}, {"body", row.body}, {"host", settings.host}}.dump(
          -1, ' ', false, json::error_handler_t::replace);
      natsMsg* msg = nullptr;
      if (natsMsg_Create(&msg, subject.c_str(), nullptr, payload.data(), static_cast<int>(payload.size())) !=
          NATS_OK) {
        return;
      }
      const std::string msg_id = "kiv-" + row.uid;
      jsPubOptions po;
      jsPubOptions_Init(&po);
      po.MsgId = msg_id.c_str();
      po.MaxWait = kPublishWaitMs;
      jsPubAck* ack = nullptr;
      jsErrCode jerr = static_cast<jsErrCode>(0);
      const natsStatus s = js_PublishMsg(&ack, shared.hub.jetstream(), msg, &po, &jerr);
      natsMsg_Destroy(msg);
      if (ack != nullptr) jsPubAck_Destroy(ack);
      if (s == NATS_NO_RESPONDERS && !checked) {
        // No stream takes the subject: the hub lost it. Made again, then
        // this message is tried once more.
        checked = true;
        if (shared.ensure_objects()) break;
      }
      if (s != NATS_OK && refused_for_good(s, jerr)) {
        const std::string reason =
            fmt::format("the hub refuses it for good ({} bytes; the hub takes at most {}): {}", payload.size(),
                        natsConnection_GetMaxPayload(shared.hub.nats()), nats_error_text(s));
        if (auto r = outbox_set_aside(row.id, reason); !r) {
          shared.log("cannot set aside a message the hub refuses: " + r.error().text());
          return;
        }
        shared.log(fmt::format("the message from {} to {} was set aside, not sent: {} (kiv hub status shows it)",
                               row.from_id, row.target, reason));
        continue;
      }
      if (s != NATS_OK) {
        shared.log(fmt::format("hub did not take the message for {} (it stays queued): {}", row.target,
                               nats_error_text(s)));
        return;
      }
      if (auto r = outbox_remove(row.id); !r) {
        // Sent again next round; the hub drops the copy by its message id.
        shared.log("cannot remove a forwarded message from the outbox: " + r.error().text());
        return;
      }
    }
  }
}

std::string random_instance() {
  std::random_device device;
  return fmt::format("{:08x}{:08x}{:08x}{:08x}", device(), device(), device(), device());
}

// The bridge's state file. `state`: "connecting" (the hub not reached yet),
// "running", "lost" (the link is down; reconnecting) or "silent" (the link
// is up but the hub did not answer the last round trip).
// `max_payload`: the largest message the hub takes (0: not known yet).
void write_state_file(const std::string& host, const std::string& started, const std::string& state,
                      const std::map<std::string, std::string>& held_elsewhere, std::int64_t max_payload = 0,
                      const std::string& instance = {}, bool host_conflict = false) {
  json held = json::array();
  for (const auto& [id, h] : held_elsewhere) held.push_back({{"id", id}, {"host", h}});
  const json j = {{"pid", static_cast<std::int64_t>(::getpid())},
                  {"host", host},
                  {"started", started},
                  {"last_run", unix_now()},
                  {"connected", state == "running"},
                  {"state", state},
                  {"max_payload", max_payload},
                  {"instance", instance},
                  {"host_conflict", host_conflict},
                  {"held_elsewhere", std::move(held)}};
  (void)write_file_atomically(bridge_state_path(), j.dump() + "\n");
}

void write_bridge_state(const Shared& shared, const std::string& started,
                        const std::map<std::string, std::string>& held_elsewhere) {
  const char* state = !shared.connected ? "lost" : !shared.answering ? "silent" : "running";
  // Another bridge of our host name seen within the presence age.
  const std::int64_t seen = shared.host_conflict_seen;
  const bool conflict = seen != 0 && unix_now() - seen <= shared.options.presence_age_seconds;
  write_state_file(shared.options.settings.host, started, state, held_elsewhere,
                   natsConnection_GetMaxPayload(shared.hub.nats()), shared.instance, conflict);
}

}  // namespace

Result<void, std::string> run_bridge(const BridgeOptions& options) {
  const auto& settings = options.settings;
  if (auto ec = create_private_directories(hub_dir()); ec && !fs::is_directory(hub_dir())) {
    return unexpected(fmt::format("cannot create {}: {}", path_text(hub_dir()), ec.message()));
  }
  // One bridge per workspace: the hub directory stays locked while it runs.
  const DirectoryLock only_bridge(hub_dir(), std::chrono::milliseconds(0));
  if (!only_bridge.held()) {
    return unexpected(only_bridge.busy()
                          ? std::string("another bridge already runs for this workspace (kiv hub status); not started")
                          : fmt::format("cannot lock {}; not started", path_text(hub_dir())));
  }
  // Termination requests are taken before anything is set up.
  agent::InboxWatch watch(hub_dir(), true);
  if (options.until_pid) watch.end_with(*options.until_pid);

  std::atomic<bool>* connected_flag = nullptr;
  ConnectOptions connect_options;
  connect_options.keep_trying = true;
  connect_options.on_link_change = [&](bool up) {
    if (connected_flag != nullptr) *connected_flag = up;
    // Wakes the main loop: to forward, and to tell the state file.
    (void)write_marker(join(hub_dir(), kHasMessagesFile));
  };
  const std::string started = fmt::format("{}", unix_now());
  // Stopping before the hub was had: the state file goes with the bridge.
  const auto stopped_waiting = [&] {
    (void)remove_file(bridge_state_path());
    return Result<void, std::string>{};
  };
  // The first connection: tried again every second, each try bounded, until
  // the hub answers or the bridge is asked to stop. Told once per change.
  std::unique_ptr<HubConnection> connection;
  bool told_waiting = false;
  for (;;) {
    bool not_reached = false;
    auto hub = connect_hub(settings, connect_options, &not_reached);
    if (hub) {
      connection = std::move(*hub);
      if (told_waiting) options.log(fmt::format("hub at {} reached", settings.url));
      break;
    }
    if (!not_reached) {
      (void)remove_file(bridge_state_path());
      return unexpected(hub.error());
    }
    if (!told_waiting) options.log(hub.error() + "; connecting (trying again every second)");
    told_waiting = true;
    write_state_file(settings.host, started, "connecting", {});
    const auto wake = watch.wait(std::chrono::milliseconds(1000));
    if (wake == agent::InboxWatch::Wake::Stopped || wake == agent::InboxWatch::Wake::Ended) return stopped_waiting();
  }

  Shared shared(options, *connection, random_instance());
  connected_flag = &shared.connected;
  shared.connected = natsConnection_Status(connection->nats()) == NATS_CONN_STATUS_CONNECTED;

  // The stream and the bucket: waited for while the hub is not reached.
  std::string last_problem;
  for (;;) {
    auto ready = shared.ensure_objects();
    if (ready) break;
    if (ready.error() != last_problem) options.log(ready.error() + " (trying again)");
    last_problem = ready.error();
    write_state_file(settings.host, started, "connecting", {});
    const auto wake = watch.wait(std::chrono::milliseconds(1000));
    if (wake == agent::InboxWatch::Wake::Stopped || wake == agent::InboxWatch::Wake::Ended) return stopped_waiting();
  }
  kvStore* const kv = shared.kv;
  options.log(fmt::format("bridge of host {} on {} (workspace {}, stream made at {})", settings.host, settings.url,
                          settings.workspace, shared.stream_created));

  // The roster a previous bridge left stands until the watch has the
  // bucket's values: entries not refreshed within the age then go.
  Roster roster;
  for (auto& p : read_roster()) {
    std::string key = agent_token(p.id);
    roster.entries[key] = RosterEntry{std::move(p), Clock::now()};
  }
  std::thread watcher([&] { watch_presence(shared, roster); });
  std::map<std::string, std::unique_ptr<Puller>> pullers;
  std::vector<std::unique_ptr<Puller>> retiring;  // asked to end, not yet joined
  std::set<std::string> published;
  std::map<std::string, std::uint64_t> revisions;     // of the keys published
  std::map<std::string, std::string> held_elsewhere;  // open here, held by another host
  std::set<std::string> untravelled;                  // perch names not UTF-8, told once
  const auto age = std::chrono::seconds(options.presence_age_seconds);
  const auto tick = std::chrono::milliseconds(std::max<std::int64_t>(
      250, std::chrono::duration_cast<std::chrono::milliseconds>(age).count() / 3));
  auto next_refresh = Clock::now();
  bool told_connected = shared.connected;
  bool lost_hub = false;

  const auto tell_link = [&](bool up) {
    options.log(up ? fmt::format("hub at {} reached again", settings.url)
                   : fmt::format("lost the hub at {}; reconnecting", settings.url));
  };
  const auto retire = [&](std::map<std::string, std::unique_ptr<Puller>>::iterator it) {
    it->second->done = true;
    it->second->kick();
    retiring.push_back(std::move(it->second));
    return pullers.erase(it);
  };

  bool pulls_connected = shared.connected;
  int pulls_generation = shared.stream_generation;
  bool roster_was_read = false;
  for (;;) {
    // The watch has read the bucket: the pulls start now, not a tick later.
    if (!roster_was_read && shared.roster_read) {
      roster_was_read = true;
      next_refresh = Clock::now();
    }
    // Pull requests died with the link, or with the stream: asked again.
    if (const bool up = shared.connected; (up && !pulls_connected) || pulls_generation != shared.stream_generation) {
      pulls_generation = shared.stream_generation;
      for (auto& [id, p] : pullers) p->kick();
    }
    pulls_connected = shared.connected;
    const auto now = Clock::now();
    if (now >= next_refresh) {
      next_refresh = now + tick;
      // A round trip first: only a hub that answers is talked to, and only
      // then do other hosts' agents age out of the roster.
      const bool linked = shared.connected;
      const bool connected =
          linked && natsConnection_FlushTimeout(shared.hub.nats(), kRoundTripMs) == NATS_OK;
      if (linked && connected != shared.answering) {
        options.log(connected ? fmt::format("the hub at {} answers again", settings.url)
                              : fmt::format("the hub at {} does not answer (no round trip within {} ms); the "
                                            "roster is kept until it does",
                                            settings.url, kRoundTripMs));
      }
      shared.answering = connected || !linked;
      // A stream or bucket the hub lost is made again.
      if (connected) (void)shared.ensure_objects();
      // Our host name, with our instance (another bridge of that name sees it).
      if (connected) {
        const json self = {{"host", settings.host},
                           {"instance", shared.instance},
                           {"updated", unix_now()},
                           {"age", options.presence_age_seconds}};
        std::uint64_t revision = 0;
        (void)kvStore_PutString(&revision, kv, host_key(settings.host).c_str(), self.dump().c_str());
      }
      // Pullers for every local perch that no other host holds; presence
      // for the open ones.
      std::set<std::string> local;
      std::map<std::string, std::string> held;
      for (const auto& id : perch_ids()) {
        // A perch name that is not UTF-8 comes here with its bad bytes
        // replaced (U+FFFD), an id no perch has: it cannot travel (ids go
        // as JSON text), stays local, and the log says so once.
        if (id.find("\xEF\xBF\xBD") != std::string::npos) {
          const auto dir = perch_dir(id);
          if (!dir || !fs::is_directory(*dir)) {
            if (untravelled.insert(id).second) {
              options.log(fmt::format("the perch {} has an id that is not UTF-8: it is not published on the hub and "
                                      "other hosts cannot reach it; give the agent a UTF-8 id",
                                      id));
            }
            continue;
          }
        }
        local.insert(id);
        const std::string key = agent_token(id);
        if (perch_is_online(id)) {
          if (connected) {
            std::string holder;
            switch (claim_presence(shared, kv, id, holder, revisions[id])) {
              case Claim::Ours:
                published.insert(id);
                break;
              case Claim::HeldElsewhere:
                held[id] = holder;
                published.erase(id);
                break;
              case Claim::Failed:
                if (const auto it = held_elsewhere.find(id); it != held_elsewhere.end()) held.insert(*it);
                break;
            }
          } else if (const auto it = held_elsewhere.find(id); it != held_elsewhere.end()) {
            held.insert(*it);
          }
        } else {
          if (published.count(id) && kvStore_Delete(kv, key.c_str()) == NATS_OK) published.erase(id);
          revisions.erase(id);
        }
        // Only a perch open here, and held by no other host, is pulled for;
        // the messages of a closed one stay on the hub for whichever host
        // opens the id next. Nothing is pulled before the presence watch
        // has read the whole bucket.
        const bool elsewhere = held.count(id) > 0 || (!published.count(id) && roster.holder_of(id).has_value());
        const bool wanted = shared.roster_read && perch_is_online(id) && !elsewhere;
        auto puller = pullers.find(id);
        if (puller != pullers.end() && (!wanted || puller->second->finished)) {
          // Closed here or held by another host now, or ended by itself
          // (its perch went for a moment): a new one starts when wanted.
          retire(puller);
          puller = pullers.end();
        }
        if (wanted && puller == pullers.end()) {
          auto p = std::make_unique<Puller>(id);
          auto* raw = p.get();
          raw->thread = std::thread([&shared, raw] { pull_agent(shared, *raw); });
          pullers.emplace(id, std::move(p));
        }
      }
      for (const auto& [id, host] : held) {
        if (!held_elsewhere.count(id)) {
          shared.log(fmt::format("{} is open here and on host {}, which had it first: {} receives its messages, "
                                 "this host does not pull them; close one of the two perches",
                                 id, host, host));
        }
      }
      held_elsewhere = std::move(held);
      for (auto it = pullers.begin(); it != pullers.end();) {
        it = local.count(it->first) ? std::next(it) : retire(it);
      }
      for (auto it = retiring.begin(); it != retiring.end();) {
        if ((*it)->finished) {
          (*it)->thread.join();
          it = retiring.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = published.begin(); it != published.end();) {
        if (!local.count(*it) && kvStore_Delete(kv, agent_token(*it).c_str()) == NATS_OK) {
          revisions.erase(*it);
          it = published.erase(it);
        } else {
          ++it;
        }
      }
      // Other hosts' agents not refreshed within the age are gone (their
      // bridge or host died; the bucket's TTL ages out their keys). Only
      // while the hub answers: through an outage the roster keeps
      // what it last saw, so that sends to those agents still queue, and the
      // age counts again from when the hub is back.
      {
        std::lock_guard lock(roster.mutex);
        if (!connected) {
          lost_hub = true;
        } else if (lost_hub) {
          lost_hub = false;
          for (auto& [key, e] : roster.entries) e.seen = now;
        }
        bool changed = false;
        for (auto it = roster.entries.begin(); connected && it != roster.entries.end();) {
          if (now - it->second.seen > age) {
            it = roster.entries.erase(it);
            changed = true;
          } else {
            ++it;
          }
        }
        if (changed) roster.write(shared);
      }
      if (told_connected != linked) tell_link(linked);
      write_bridge_state(shared, started, held_elsewhere);
      told_connected = linked;
    } else if (const bool up = shared.connected; told_connected != up) {
      tell_link(up);
      write_bridge_state(shared, started, held_elsewhere);
      told_connected = up;
    }
    forward_outbox(shared);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_refresh - Clock::now());
    const auto wake = watch.wait(std::max(wait, std::chrono::milliseconds(1)));
    if (wake == agent::InboxWatch::Wake::Stopped || wake == agent::InboxWatch::Wake::Ended) break;
  }

  // Closing: this host's agents leave the hub's presence at once.
  for (const auto& id : published) (void)kvStore_Delete(kv, agent_token(id).c_str());
  // Our host key goes, unless another bridge of our name holds it now.
  if (kvEntry* entry = nullptr; kvStore_Get(&entry, kv, host_key(settings.host).c_str()) == NATS_OK) {
    const json j = json::parse(std::string_view(static_cast<const char*>(kvEntry_Value(entry)),
                                                static_cast<std::size_t>(kvEntry_ValueLen(entry))),
                               nullptr, false);
    kvEntry_Destroy(entry);
    if (j.is_object() && j.value("instance", "") == shared.instance) {
      (void)kvStore_Delete(kv, host_key(settings.host).c_str());
    }
  }
  shared.stopping = true;
  // Ends the pulls and the watch that wait on the hub.
  natsConnection_Close(connection->nats());
  for (auto& [id, p] : pullers) p->thread.join();
  for (auto& p : retiring) p->thread.join();
  watcher.join();
  (void)write_roster({});
  (void)remove_file(bridge_state_path());
  return {};
}

}  // namespace kiv::hub
