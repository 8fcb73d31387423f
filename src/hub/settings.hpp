// The hub settings of a workspace: <workspace>/hub/settings.json, written by
// `kiv hub join`, owner-only. They name the NATS server, how to log in, this
// host's name on the hub and the workspace name that namespaces the
// subjects. Credentials themselves stay in the files they name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace kiv::hub {

struct HubSettings {
  std::string url;
  std::string host;
  std::string workspace;
  std::string creds_file;     // a NATS credentials file, or empty
  std::string user;           // with password_file, or empty
  std::string password_file;  // the password is the file's first line
  std::string tls_ca;         // CA certificates to trust (TLS), or empty
};

// The hub directory (<workspace>/hub) and the files inside it.
std::filesystem::path hub_dir();
std::filesystem::path settings_path();
std::filesystem::path outbox_path();
std::filesystem::path roster_path();
std::filesystem::path bridge_state_path();

// Whether a settings file is there (it may still be unusable).
bool hub_configured();

// Host and workspace names stand in NATS subjects and bucket names: 1..64
// characters of A-Z a-z 0-9 _ -.
bool is_hub_name(std::string_view name) noexcept;

// The settings as JSON text, and back. Unknown members are ignored.
std::string settings_json(const HubSettings& settings);
Result<HubSettings, std::string> parse_settings(std::string_view text);

// Reads the settings. Refused (with a text saying why and what to do) when
// the file is missing, unreadable, readable or writable by group or others,
// not owned by this user, or malformed.
Result<HubSettings, std::string> load_settings();

// Writes the settings atomically, owner-only (mode 0600, in a 0700 hub
// directory).
Result<void, std::string> save_settings(const HubSettings& settings);

// Removes the settings (the outbox and the roster stay). True when there
// were settings.
bool remove_settings();

// The password of `settings` (first line of its password file).
Result<std::string, std::string> read_password(const HubSettings& settings);

}  // namespace kiv::hub
