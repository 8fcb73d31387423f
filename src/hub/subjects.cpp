#include "hub/subjects.hpp"

#include <fmt/format.h>

namespace kiv::hub {

namespace {

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string agent_token(std::string_view id) {
  std::string token;
  token.reserve(id.size());
  for (const char c : id) {
    if (token_char(c)) {
      token += c;
    } else {
      token += fmt::format("={:02X}", static_cast<unsigned char>(c));
    }
  }
  return token;
}

std::optional<std::string> agent_from_token(std::string_view token) {
  std::string id;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    if (token_char(c)) {
      id += c;
      continue;
    }
    if (c != '=' || i + 2 >= token.size()) return std::nullopt;
    const int high = hex_value(token[i + 1]);
    const int low = hex_value(token[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    id += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return id;
}

std::string stream_name(std::string_view workspace) { return fmt::format("kiv_{}", workspace); }
std::string bucket_name(std::string_view workspace) { return fmt::format("kiv_{}_presence", workspace); }
std::string agent_subject(std::string_view workspace, std::string_view id) {
  return fmt::format("kiv.{}.to.{}", workspace, agent_token(id));
}
std::string all_agents_subject(std::string_view workspace) { return fmt::format("kiv.{}.to.*", workspace); }
std::string consumer_name(std::string_view id) { return fmt::format("to_{}", agent_token(id)); }

}  // namespace kiv::hub
