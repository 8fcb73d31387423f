// Names on the hub. One stream per workspace holds every message between
// its hosts, on the subject kiv.<workspace>.to.<agent>; each agent pulls its
// own from a durable consumer named after it; presence lives in the key-value
// bucket kiv_<workspace>_presence, one key per agent. A connection's reply
// subjects (JetStream's answers, pulled messages, the presence watch) start
// with _INBOX_<workspace>, so that permissions can keep each workspace's
// replies to its own users.
//
// An agent id may hold characters that NATS does not allow in a subject
// token, a consumer name or a key; such ids are written as a token: every
// byte outside A-Z a-z 0-9 _ - becomes '=' and two upper-case hex digits
// (so '=' itself is =3D). The encoding is one-to-one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::hub {

std::string agent_token(std::string_view id);
std::optional<std::string> agent_from_token(std::string_view token);

std::string stream_name(std::string_view workspace);
std::string bucket_name(std::string_view workspace);
// The subject of `id`'s messages, and the filter that covers every agent.
std::string agent_subject(std::string_view workspace, std::string_view id);
std::string all_agents_subject(std::string_view workspace);
// The durable consumer of `id`: to_<token> while that stays within
// kMaxConsumerName characters, else toh_<SHA-256 of the id, hex> (the hub
// refuses names over 255 characters, and a token can be three times as long
// as its id). The forms cannot meet: one starts "to_", the other "toh_".
inline constexpr std::size_t kMaxConsumerName = 200;
std::string consumer_name(std::string_view id);
std::string inbox_prefix(std::string_view workspace);

// SHA-256 of `data` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

}  // namespace kiv::hub
