/*
 * Opens a connection to the hub and asks it about one workspace's stream and presence bucket.
 * connect_hub makes the NATS options, the connection and the JetStream context in that order
 * inside a HubConnection::State, whose destructor releases as much as was made, so an early return
 * needs no clean-up of its own. The later calls borrow the JetStream context from that object,
 * which must outlive them, and free what NATS hands them before returning. Failures travel as text
 * made by nats_error_text.
 */
#include "hub/connection.hpp"

#include <nats/nats.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/spool.hpp"

#include "hub/roster.hpp"
#include "hub/subjects.hpp"

namespace kiv::hub {

// Lives on the heap so that its address stays the same when the owning pointer is handed on: NATS
// keeps that address as the closure for the link callbacks.
struct HubConnection::State {
  natsOptions* options = nullptr;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  std::function<void(bool)> on_link_change;

  // Undoes connect_hub in reverse: the context goes before the connection it was made from. A
  // handle still null was never made and is skipped.
  ~State() {
    if (js != nullptr) jsCtx_Destroy(js);
    if (nc != nullptr) {
      natsConnection_Close(nc);
      natsConnection_Destroy(nc);
    }
    if (options != nullptr) natsOptions_Destroy(options);
  }
};

HubConnection::HubConnection() : state(std::make_unique<State>()) {}
HubConnection::~HubConnection() = default;
natsConnection* HubConnection::nats() const noexcept { return state->nc; }
jsCtx* HubConnection::jetstream() const noexcept { return state->js; }

void release_client() { nats_Close(); }

// nats_GetLastError overwrites `s` with the recorded status, so the text is looked up from
// `status` again. The recorded detail follows in brackets only when it differs from that text.
std::string nats_error_text(int status) {
  natsStatus s = static_cast<natsStatus>(status);
  const char* last = nats_GetLastError(&s);
  std::string text = natsStatus_GetText(static_cast<natsStatus>(status));
  if (last != nullptr && *last != '\0' && text != last) text += fmt::format(" ({})", last);
  return text;
}

namespace {

void disconnected(natsConnection*, void* closure) {
  auto* state = static_cast<HubConnection::State*>(closure);
  if (state->on_link_change) state->on_link_change(false);
}

void reconnected(natsConnection*, void* closure) {
  auto* state = static_cast<HubConnection::State*>(closure);
  if (state->on_link_change) state->on_link_change(true);
}

}  // namespace

Result<std::unique_ptr<HubConnection>, std::string> connect_hub(const HubSettings& settings,
                                                              const ConnectOptions& options,
                                                              bool* not_reached) {
  if (not_reached != nullptr) *not_reached = false;
  auto hub = std::make_unique<HubConnection>();
  auto& st = *hub->state;
  st.on_link_change = options.on_link_change;
  const auto failed = [&](std::string what, natsStatus s) {
    return unexpected(fmt::format("{}: {}", what, nats_error_text(s)));
  };
  natsStatus s = natsOptions_Create(&st.options);
  if (s != NATS_OK) return failed("cannot set up the NATS client", s);
  // A comma-separated list names the nodes of a cluster.
  std::vector<std::string> urls;
  // For "a, b" (size 4) the pieces are [0,1) and [2,4), the second trimmed to "b"; then start is 5
  // and the loop ends. Empty pieces, as after a trailing comma, are dropped.
  for (std::size_t start = 0; start <= settings.url.size();) {
    const std::size_t end = std::min(settings.url.find(',', start), settings.url.size());
    std::string one = settings.url.substr(start, end - start);
    one.erase(0, one.find_first_not_of(' '));
    one.erase(one.find_last_not_of(' ') + 1);
    if (!one.empty()) urls.push_back(std::move(one));
    start = end + 1;
  }
  std::vector<const char*> servers;
  for (const auto& u : urls) servers.push_back(u.c_str());
  if (servers.empty() ||
      (s = natsOptions_SetServers(st.options, servers.data(), static_cast<int>(servers.size()))) != NATS_OK) {
    // `s` is still NATS_OK when the list is empty, hence the status put in by hand.
    return failed(fmt::format("bad hub URL '{}'", settings.url), servers.empty() ? NATS_INVALID_ARG : s);
  }
  (void)natsOptions_SetName(st.options, fmt::format("kiv {}@{}", settings.workspace, settings.host).c_str());
  (void)natsOptions_SetTimeout(st.options, options.timeout_ms);
  // Replies come to the workspace's own inboxes (see subjects.hpp), so that
  // a hub may allow each user only its workspace's.
  if ((s = natsOptions_SetCustomInboxPrefix(st.options, inbox_prefix(settings.workspace).c_str())) != NATS_OK) {
    return failed("cannot set the reply subjects", s);
  }
  if (!settings.creds_file.empty()) {
    // With no separate seed file given, the credentials file must hold both the user token and the
    // seed.
    s = natsOptions_SetUserCredentialsFromFiles(st.options, settings.creds_file.c_str(), nullptr);
    if (s != NATS_OK) return failed(fmt::format("cannot use credentials file {}", settings.creds_file), s);
  }
  if (!settings.user.empty()) {
    auto password = read_password(settings);
    if (!password) return unexpected(password.error());
    s = natsOptions_SetUserInfo(st.options, settings.user.c_str(), password->c_str());
    if (s != NATS_OK) return failed("cannot set the hub user", s);
  }
  if (!settings.tls_ca.empty()) {
    if ((s = natsOptions_SetSecure(st.options, true)) != NATS_OK ||
        (s = natsOptions_LoadCATrustedCertificates(st.options, settings.tls_ca.c_str())) != NATS_OK) {
      return failed(fmt::format("cannot use TLS with CA file {}", settings.tls_ca), s);
    }
  }
  // The wait between attempts is in milliseconds, and -1 sets no limit on their number. Without
  // keep_trying a lost link is final for this connection, and no link callback is registered.
  if (options.keep_trying) {
    (void)natsOptions_SetMaxReconnect(st.options, -1);
    (void)natsOptions_SetReconnectWait(st.options, 500);
    (void)natsOptions_SetDisconnectedCB(st.options, disconnected, &st);
    (void)natsOptions_SetReconnectedCB(st.options, reconnected, &st);
  } else {
    (void)natsOptions_SetAllowReconnect(st.options, false);
  }
  s = natsConnection_Connect(&st.nc, st.options);
  // Refused credentials leave `not_reached` false, as trying again would not help; any other
  // failure to connect sets it.
  if (s == NATS_CONNECTION_AUTH_FAILED || s == NATS_NOT_PERMITTED) {
    return failed(fmt::format("the hub at {} refused the credentials", settings.url), s);
  } else if (s != NATS_OK) {
    if (not_reached != nullptr) *not_reached = true;
    return failed(fmt::format("the hub at {} was not reached", settings.url), s);
  }
  if ((s = natsConnection_JetStream(&st.js, st.nc, nullptr)) != NATS_OK) {
    return failed("cannot use JetStream on the hub", s);
  }
  return hub;
}

// Only a missing stream is created; one that exists keeps its own settings, so `replicas` has no
// effect on it.
Result<std::int64_t, std::string> ensure_stream(HubConnection& hub, const HubSettings& settings, int replicas) {
  const std::string name = stream_name(settings.workspace);
  jsStreamInfo* info = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&info, hub.jetstream(), name.c_str(), nullptr, &jerr);
  if (s == NATS_NOT_FOUND) {
    const std::string subject = all_agents_subject(settings.workspace);
    const char* subjects[] = {subject.c_str()};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = name.c_str();
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Retention = js_WorkQueuePolicy;
    config.Storage = js_FileStorage;
    config.Replicas = replicas;
    // This status is overwritten by the look-up below, which alone decides: if another bridge made
    // the stream first, the look-up finds it and the call succeeds.
    s = js_AddStream(&info, hub.jetstream(), &config, nullptr, &jerr);
    if (info != nullptr) {
      // The creation time is read back as every later look-up reads it
      // (the answer to the creation need not carry the stored one), and
      // another bridge may have made the stream meanwhile.
      jsStreamInfo_Destroy(info);
      info = nullptr;
    }
    s = js_GetStreamInfo(&info, hub.jetstream(), name.c_str(), nullptr, &jerr);
  }
  if (s != NATS_OK || info == nullptr) {
    return unexpected(fmt::format("cannot find or create the stream {} on the hub: {}", name, nats_error_text(s)));
  }
  const std::int64_t created = info->Created;
  jsStreamInfo_Destroy(info);
  return created;
}

// An empty result covers a missing bucket or key, a value that is not a JSON object and one that
// is out of date, so it does not prove that the hub answered.
std::optional<std::string> host_name_holder(HubConnection& hub, const HubSettings& settings) {
  kvStore* kv = nullptr;
  if (js_KeyValue(&kv, hub.jetstream(), bucket_name(settings.workspace).c_str()) != NATS_OK || kv == nullptr) {
    return std::nullopt;  // no bucket: no bridge ran in this workspace
  }
  kvEntry* entry = nullptr;
  std::optional<std::string> holder;
  if (kvStore_Get(&entry, kv, host_key(settings.host).c_str()) == NATS_OK && entry != nullptr) {
    // Parsing without exceptions turns bad JSON into a value that is no object. With updated =
    // 1000 and age = 30 the host is held up to 1030 and free from 1031; when both are missing they
    // count as 0, which is long out of date.
    const auto j = nlohmann::json::parse(std::string_view(static_cast<const char*>(kvEntry_Value(entry)),
                                                          static_cast<std::size_t>(kvEntry_ValueLen(entry))),
                                         nullptr, false);
    // Live: refreshed within its bridge's presence age (a killed bridge's
    // key lingers until the bucket ages it out).
    if (j.is_object() && j.value("host", "") == settings.host &&
        unix_now() - j.value("updated", std::int64_t{0}) <= j.value("age", std::int64_t{0})) {
      holder = j.value("instance", "");
    }
    kvEntry_Destroy(entry);
  }
  kvStore_Destroy(kv);
  return holder;
}

// Unlike ensure_stream, reports a missing stream as an error and creates nothing.
Result<StreamState, std::string> stream_state(HubConnection& hub, const HubSettings& settings) {
  const std::string name = stream_name(settings.workspace);
  jsStreamInfo* info = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  const natsStatus s = js_GetStreamInfo(&info, hub.jetstream(), name.c_str(), nullptr, &jerr);
  if (s != NATS_OK || info == nullptr) {
    return unexpected(fmt::format("stream {}: {}", name, nats_error_text(s)));
  }
  StreamState state{info->State.Msgs, info->State.Consumers};
  jsStreamInfo_Destroy(info);
  return state;
}

}  // namespace kiv::hub
