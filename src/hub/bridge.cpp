#include "hub/bridge.hpp"

#include <nats/nats.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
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
constexpr std::int64_t kFetchWaitMs = 3000;
constexpr std::int64_t kAckWaitNs = 5'000'000'000;
constexpr int kOutboxBatch = 256;
constexpr std::int64_t kPublishWaitMs = 5000;

// What every thread of the bridge shares.
struct Shared {
  Shared(const BridgeOptions& o, HubConnection& h) : options(o), hub(h) {}
  const BridgeOptions& options;
  HubConnection& hub;
  std::int64_t stream_created = 0;
  std::atomic<bool> stopping{false};
  std::atomic<bool> connected{true};
  std::mutex log_mutex;

  void log(const std::string& text) {
    if (!options.log) return;
    std::lock_guard lock(log_mutex);
    options.log(text);
  }
};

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

void pull_agent(Shared& shared, std::string id, std::atomic<bool>& done) {
  const auto& settings = shared.options.settings;
  const std::string subject = agent_subject(settings.workspace, id);
  const std::string durable = consumer_name(id);
  const std::string stream = stream_name(settings.workspace);
  const fs::path kivery = kivery_dir();
  natsSubscription* sub = nullptr;
  while (!shared.stopping && !done) {
    if (sub == nullptr) {
      jsSubOptions so;
      jsSubOptions_Init(&so);
      so.Stream = stream.c_str();
      so.Config.AckWait = kAckWaitNs;
      so.Config.MaxAckPending = 4 * kFetchBatch;
      jsErrCode jerr = static_cast<jsErrCode>(0);
      const natsStatus s =
          js_PullSubscribe(&sub, shared.hub.jetstream(), subject.c_str(), durable.c_str(), nullptr, &so, &jerr);
      if (s != NATS_OK) {
        sub = nullptr;
        shared.log(fmt::format("cannot pull messages for {}: {}", id, nats_error_text(s)));
        pause(shared, std::chrono::milliseconds(1000));
        continue;
      }
    }
    natsMsgList list{};
    jsErrCode jerr = static_cast<jsErrCode>(0);
    const natsStatus s = natsSubscription_Fetch(&list, sub, kFetchBatch, kFetchWaitMs, &jerr);
    if (s == NATS_TIMEOUT) continue;
    if (s != NATS_OK) {
      natsMsgList_Destroy(&list);
      pause(shared, std::chrono::milliseconds(500));
      continue;
    }
    std::vector<InboundMessage> batch;
    for (int i = 0; i < list.Count; ++i) {
      if (auto in = inbound_of(list.Msgs[i], shared.stream_created)) {
        batch.push_back(std::move(*in));
      } else {
        shared.log(fmt::format("dropped a malformed message for {}", id));
      }
    }
    auto stored = store_inbound(id, batch, kivery);
    if (!stored) {
      // Not acknowledged: the hub delivers them again after the ack wait.
      shared.log(fmt::format("cannot store messages for {}: {}", id, stored.error().text()));
      natsMsgList_Destroy(&list);
      pause(shared, std::chrono::milliseconds(1000));
      continue;
    }
    for (int i = 0; i < list.Count; ++i) (void)natsMsg_Ack(list.Msgs[i], nullptr);
    natsMsgList_Destroy(&list);
  }
  if (sub != nullptr) natsSubscription_Destroy(sub);  // the durable consumer stays
}

struct Puller {
  std::atomic<bool> done{false};
  std::thread thread;
};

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
};

void watch_presence(Shared& shared, kvStore* kv, Roster& roster) {
  kvWatcher* watcher = nullptr;
  while (!shared.stopping) {
    if (watcher == nullptr) {
      if (kvStore_WatchAll(&watcher, kv, nullptr) != NATS_OK) {
        watcher = nullptr;
        pause(shared, std::chrono::milliseconds(1000));
        continue;
      }
    }
    kvEntry* entry = nullptr;
    const natsStatus s = kvWatcher_Next(&entry, watcher, 1000);
    if (s == NATS_TIMEOUT) continue;
    if (s != NATS_OK) {
      kvWatcher_Destroy(watcher);
      watcher = nullptr;
      pause(shared, std::chrono::milliseconds(500));
      continue;
    }
    if (entry == nullptr) continue;  // the end of the initial values
    const std::string key = kvEntry_Key(entry);
    std::lock_guard lock(roster.mutex);
    bool changed = false;
    if (kvEntry_Operation(entry) == kvOp_Put) {
      const std::string_view value(static_cast<const char*>(kvEntry_Value(entry)),
                                   static_cast<std::size_t>(kvEntry_ValueLen(entry)));
      auto p = parse_presence(value);
      if (p && p->host != shared.options.settings.host) {
        roster.entries[key] = RosterEntry{std::move(*p), Clock::now()};
        changed = true;
      }
    } else {
      changed = roster.entries.erase(key) > 0;
    }
    kvEntry_Destroy(entry);
    if (changed) roster.write(shared);
  }
  if (watcher != nullptr) kvWatcher_Destroy(watcher);
}

Presence presence_of(const std::string& id, const std::string& host) {
  Presence p;
  p.id = id;
  p.host = host;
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

// --- The outbox ---------------------------------------------------------------

// Forwards what the outbox holds; stops at the first message the hub did
// not acknowledge (it stays for the next round).
void forward_outbox(Shared& shared) {
  const auto& settings = shared.options.settings;
  for (;;) {
    auto rows = outbox_oldest(kOutboxBatch);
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

void write_bridge_state(const Shared& shared, const std::string& started) {
  const json j = {{"pid", static_cast<std::int64_t>(::getpid())},
                  {"host", shared.options.settings.host},
                  {"started", started},
                  {"last_run", unix_now()},
                  {"connected", shared.connected.load()}};
  (void)write_file_atomically(bridge_state_path(), j.dump() + "\n");
}

}  // namespace

Result<void, std::string> run_bridge(const BridgeOptions& options) {
  const auto& settings = options.settings;
  if (auto ec = create_private_directories(hub_dir()); ec && !fs::is_directory(hub_dir())) {
    return unexpected(fmt::format("cannot create {}: {}", path_text(hub_dir()), ec.message()));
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
  auto hub = connect_hub(settings, connect_options);
  if (!hub) return unexpected(hub.error());

  Shared shared(options, **hub);
  connected_flag = &shared.connected;
  shared.connected = natsConnection_Status((*hub)->nats()) == NATS_CONN_STATUS_CONNECTED;

  // The stream and the bucket: waited for while the hub is not reached.
  std::optional<std::int64_t> created;
  kvStore* kv = nullptr;
  const std::string bucket = bucket_name(settings.workspace);
  std::string last_problem;
  for (;;) {
    std::string problem;
    if (!created) {
      auto c = ensure_stream(**hub, settings, options.replicas);
      if (c) {
        created = *c;
      } else {
        problem = c.error();
      }
    }
    if (created && kv == nullptr && js_KeyValue(&kv, (*hub)->jetstream(), bucket.c_str()) != NATS_OK) {
      kv = nullptr;
      kvConfig config;
      kvConfig_Init(&config);
      config.Bucket = bucket.c_str();
      config.History = 1;
      config.TTL = static_cast<std::int64_t>(options.presence_age_seconds) * 1'000'000'000;  // ns
      config.Replicas = options.replicas;
      if (const natsStatus s = js_CreateKeyValue(&kv, (*hub)->jetstream(), &config); s != NATS_OK) {
        kv = nullptr;
        problem = fmt::format("cannot find or create the presence bucket {}: {}", bucket, nats_error_text(s));
      }
    }
    if (created && kv != nullptr) break;
    if (problem != last_problem) options.log(problem + " (trying again)");
    last_problem = problem;
    const auto wake = watch.wait(std::chrono::milliseconds(1000));
    if (wake == agent::InboxWatch::Wake::Stopped || wake == agent::InboxWatch::Wake::Ended) {
      if (kv != nullptr) kvStore_Destroy(kv);
      return {};
    }
  }
  shared.stream_created = *created;
  options.log(fmt::format("bridge of host {} on {} (workspace {}, stream made at {})", settings.host, settings.url,
                          settings.workspace, shared.stream_created));

  // The roster a previous bridge left stands until the watch has the
  // bucket's values: entries not refreshed within the age then go.
  Roster roster;
  for (auto& p : read_roster()) {
    std::string key = agent_token(p.id);
    roster.entries[key] = RosterEntry{std::move(p), Clock::now()};
  }
  std::thread watcher([&] { watch_presence(shared, kv, roster); });
  std::map<std::string, std::unique_ptr<Puller>> pullers;
  std::set<std::string> published;
  const std::string started = fmt::format("{}", unix_now());
  const auto age = std::chrono::seconds(options.presence_age_seconds);
  const auto tick = std::chrono::milliseconds(std::max<std::int64_t>(
      250, std::chrono::duration_cast<std::chrono::milliseconds>(age).count() / 3));
  auto next_refresh = Clock::now();
  bool told_connected = shared.connected;

  for (;;) {
    const auto now = Clock::now();
    if (now >= next_refresh) {
      next_refresh = now + tick;
      // Pullers for every local perch; presence for the open ones.
      std::set<std::string> local;
      for (const auto& id : perch_ids()) {
        local.insert(id);
        if (!pullers.count(id)) {
          auto p = std::make_unique<Puller>();
          auto* raw = p.get();
          raw->thread = std::thread([&shared, id, raw] { pull_agent(shared, id, raw->done); });
          pullers.emplace(id, std::move(p));
        }
        const std::string key = agent_token(id);
        if (perch_is_online(id)) {
          const std::string value = presence_json(presence_of(id, settings.host));
          if (kvStore_PutString(nullptr, kv, key.c_str(), value.c_str()) == NATS_OK) published.insert(id);
        } else if (published.count(id) && kvStore_Delete(kv, key.c_str()) == NATS_OK) {
          published.erase(id);
        }
      }
      for (auto it = pullers.begin(); it != pullers.end();) {
        if (local.count(it->first)) {
          ++it;
          continue;
        }
        it->second->done = true;
        it->second->thread.join();
        it = pullers.erase(it);
      }
      for (auto it = published.begin(); it != published.end();) {
        if (!local.count(*it) && kvStore_Delete(kv, agent_token(*it).c_str()) == NATS_OK) {
          it = published.erase(it);
        } else {
          ++it;
        }
      }
      // Other hosts' agents not refreshed within the age are gone (their
      // bridge or host died; the bucket's TTL ages out their keys).
      {
        std::lock_guard lock(roster.mutex);
        bool changed = false;
        for (auto it = roster.entries.begin(); it != roster.entries.end();) {
          if (now - it->second.seen > age) {
            it = roster.entries.erase(it);
            changed = true;
          } else {
            ++it;
          }
        }
        if (changed) roster.write(shared);
      }
      write_bridge_state(shared, started);
      told_connected = shared.connected;
    } else if (told_connected != shared.connected) {
      write_bridge_state(shared, started);
      told_connected = shared.connected;
    }
    forward_outbox(shared);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_refresh - Clock::now());
    const auto wake = watch.wait(std::max(wait, std::chrono::milliseconds(1)));
    if (wake == agent::InboxWatch::Wake::Stopped || wake == agent::InboxWatch::Wake::Ended) break;
  }

  // Closing: this host's agents leave the hub's presence at once.
  for (const auto& id : published) (void)kvStore_Delete(kv, agent_token(id).c_str());
  shared.stopping = true;
  for (auto& [id, p] : pullers) p->thread.join();
  watcher.join();
  kvStore_Destroy(kv);
  (void)write_roster({});
  (void)remove_file(bridge_state_path());
  return {};
}

}  // namespace kiv::hub
