// A listener's own entry in the registry (kivery/.registry, table `agents`).
//
// The commands of the sending side only read and prune the registry; a
// listener writes its entry when it starts and takes it away when it ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/process.hpp"
#include "common/result.hpp"
#include "common/storage_error.hpp"

namespace kiv::agent {

// Enters (id, address, pid, started) in the registry of `kivery`, replacing
// any entry of `id`; the file and its table are made when missing. `started`
// is the current time in RFC 3339 form (UTC, whole seconds).
Result<void, StorageError> register_listener(std::string_view id, std::string_view address, Pid pid,
                                             const std::filesystem::path& kivery);

// Deletes the entry of `id` only while it still names `pid`: an entry that a
// newer listener wrote for the same id meanwhile stays. No entry is no error.
Result<void, StorageError> unregister_listener(std::string_view id, Pid pid, const std::filesystem::path& kivery);

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_timestamp_now();

}  // namespace kiv::agent
