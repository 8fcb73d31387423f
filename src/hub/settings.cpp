/*
 * Locates the hub directory's files, and loads, checks and saves the settings that one of them
 * holds. Saving and loading depend on each other: save_settings leaves the file at mode 0600, and
 * load_settings refuses one with a group or other permission bit before it reads the text. The
 * text then goes through parse_settings, which demands url, host and workspace and lets the other
 * members be missing. The password is read apart, by read_password, from the file the settings
 * name.
 */
#include "hub/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/system.hpp"

namespace kiv::hub {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path hub_dir() { return vantle_path() / "hub"; }
fs::path settings_path() { return hub_dir() / "settings.json"; }
fs::path outbox_path() { return hub_dir() / "outbox.db"; }
fs::path roster_path() { return hub_dir() / "remote-agents.json"; }
fs::path bridge_state_path() { return hub_dir() / "bridge.json"; }

bool hub_configured() { return path_exists(settings_path()); }

bool is_hub_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    // Spelled-out ranges keep the answer independent of the locale. A '.' fails, which matters
    // because it separates the tokens of a NATS subject.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string settings_json(const HubSettings& s) {
  json j = {{"url", s.url}, {"host", s.host}, {"workspace", s.workspace}};
  // Optional members are written only when set, so an empty one is missing from the file and
  // parse_settings leaves it empty again.
  if (!s.creds_file.empty()) j["creds"] = s.creds_file;
  if (!s.user.empty()) j["user"] = s.user;
  if (!s.password_file.empty()) j["password_file"] = s.password_file;
  if (!s.tls_ca.empty()) j["tls_ca"] = s.tls_ca;
  return j.dump(2) + "\n";
}

Result<HubSettings, std::string> parse_settings(std::string_view text) {
  const json j = json::parse(text, nullptr, false);
  // Covers unparsable text too: with exceptions off it becomes a discarded value, which is no
  // object.
  if (!j.is_object()) return unexpected(std::string("not a JSON object"));
  HubSettings s;
  // Tells whether the member is acceptable: a missing one passes unless required, and one that is
  // not a string fails either way. `out` changes only when the member is there and is text.
  const auto text_of = [&](const char* key, std::string& out, bool required) -> bool {
    const auto it = j.find(key);
    if (it == j.end()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text_of("url", s.url, true) || s.url.empty()) return unexpected(std::string("\"url\" missing or not text"));
  if (!text_of("host", s.host, true) || !is_hub_name(s.host)) {
    return unexpected(std::string("\"host\" missing or not a name of A-Z a-z 0-9 _ -"));
  }
  if (!text_of("workspace", s.workspace, true) || !is_hub_name(s.workspace)) {
    return unexpected(std::string("\"workspace\" missing or not a name of A-Z a-z 0-9 _ -"));
  }
  if (!text_of("creds", s.creds_file, false) || !text_of("user", s.user, false) ||
      !text_of("password_file", s.password_file, false) || !text_of("tls_ca", s.tls_ca, false)) {
    return unexpected(std::string("a member is not text"));
  }
  return s;
}

Result<HubSettings, std::string> load_settings() {
  const fs::path file = settings_path();
  const std::string where = path_text(file);
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return unexpected(fmt::format("no hub settings ({}): run 'kiv hub join URL' first", where));
    return unexpected(fmt::format("hub settings {} cannot be read: {}", where, std::strerror(errno)));
  }
  // The mask picks the group and other bits: 0640 & 077 is 040, so refused; 0600 & 077 is 0, so
  // accepted.
  if ((st.st_mode & 077) != 0) {
    return unexpected(fmt::format(
        "hub settings {} are open to group or others (mode {:o}); refused: run 'chmod 600 {}' or 'kiv hub join' again",
        where, st.st_mode & 0777, where));
  }
  if (st.st_uid != ::geteuid()) {
    return unexpected(fmt::format("hub settings {} belong to another user; refused", where));
  }
  if (::access(file.c_str(), R_OK) != 0) {
    return unexpected(fmt::format("hub settings {} cannot be read: {}", where, std::strerror(errno)));
  }
  const auto text = read_file(file);
  if (!text) return unexpected(fmt::format("hub settings {} cannot be read", where));
  auto parsed = parse_settings(*text);
  if (!parsed) return unexpected(fmt::format("hub settings {} are malformed: {}", where, parsed.error()));
  return parsed;
}

Result<void, std::string> save_settings(const HubSettings& settings) {
  const fs::path dir = hub_dir();
  // An error counts only when the directory is not there afterwards, so one that already exists is
  // good enough.
  if (auto ec = create_private_directories(dir); ec && !fs::is_directory(dir)) {
    return unexpected(fmt::format("cannot create {}: {}", path_text(dir), ec.message()));
  }
  const fs::path file = settings_path();
  // A file left open to others keeps its mode through the atomic
  // replacement: remove it first.
  (void)remove_file(file);
  if (auto r = write_file_atomically(file, settings_json(settings)); !r) {
    return unexpected(fmt::format("cannot write {}: {}", path_text(file), r.error().message()));
  }
  // Sets the mode whatever the write left, since load_settings refuses a file with group or other
  // bits.
  if (::chmod(file.c_str(), 0600) != 0) {
    return unexpected(fmt::format("cannot make {} owner-only: {}", path_text(file), std::strerror(errno)));
  }
  return {};
}

bool remove_settings() { return remove_file(settings_path()); }

Result<std::string, std::string> read_password(const HubSettings& settings) {
  const auto text = read_file(settings.password_file);
  if (!text) return unexpected(fmt::format("password file {} cannot be read", settings.password_file));
  // Without a newline, find gives npos and substr takes the whole text. "abc\r\n" yields "abc",
  // and an empty file yields an empty password, not an error.
  std::string line = text->substr(0, text->find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace kiv::hub
