// What the page shows of one perch, read afresh from the workspace: the
// agent's record and its recent messages. Reads only: nothing is marked
// delivered, no perch or spool is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::web {

struct AgentView {
  std::string id;
  std::string state;      // as the perch records it (live, listener, ondrel, unknown, ...)
  std::string condition;  // live, listener, offline, dead (offline while its recorded process has ended)
  bool online = false;
  std::string process;  // running, ended, none
  bool listener = false;
  std::optional<std::uint32_t> pid;
  std::string session;
  std::string started;
  std::int64_t pending = 0;
  std::int64_t newest = 0;  // created_at of its newest message; 0 for none
  std::string host;         // another host's agent (through the hub); empty for this host's
};

struct MessageView {
  std::string to;
  std::int64_t id = 0;
  std::string from;
  std::int64_t created_at = 0;
  bool delivered = false;
  std::size_t bytes = 0;
  std::string body;  // empty when left out (past kShownBodyBytes)
  bool body_left_out = false;
};

// The longest body the page is given; a longer one is announced by its size.
inline constexpr std::size_t kShownBodyBytes = 16 * 1024;
// Messages kept per perch for the page, newest.
inline constexpr std::size_t kMessagesPerPerch = 50;

struct PerchView {
  AgentView agent;
  std::vector<MessageView> messages;  // oldest first
  std::string error;                  // why its messages could not be read; empty when they were
};

// The view of perch `id`, or nullopt when there is no such perch or its
// state is one `kiv list` never shows.
std::optional<PerchView> read_perch(std::string_view id);

// The JSON objects the page and the API read.
std::string to_json(const AgentView& agent);
std::string to_json(const MessageView& message);

}  // namespace kiv::web
