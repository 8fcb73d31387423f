// Names on the hub. One stream per workspace holds every message between
// its hosts, on the subject kiv.<workspace>.to.<agent>; each agent pulls its
// own from a durable consumer named after it; presence lives in the key-value
// bucket kiv_<workspace>_presence, one key per agent.
//
// An agent id may hold characters that NATS does not allow in a subject
// token, a consumer name or a key; such ids are written as a token: every
// byte outside A-Z a-z 0-9 _ - becomes '=' and two upper-case hex digits
// (so '=' itself is =3D). The encoding is one-to-one.
#pragma once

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
std::string consumer_name(std::string_view id);

}  // namespace kiv::hub
