// The baselines: each operation done the straightforward way, in the same
// binary and against the same kind of files, so that the ratios compare like
// with like. Storage: the system's libsqlite3 with SQLite's defaults
// throughout (system_sqlite.hpp); open, the two pragmas (journal_mode=WAL,
// busy_timeout=5000), the schema statements, the work, close (the last
// connection to close checkpoints and deletes -wal/-shm).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::bench {

// One INSERT into the spool file `spool`; false on any error.
bool straightforward_enqueue(const std::filesystem::path& spool, std::string_view from, std::string_view body);

// The pending count of the spool file `spool`; -1 on any error.
std::int64_t straightforward_pending_count(const std::filesystem::path& spool);

// The address stored for `id` in the registry file `registry`.
std::optional<std::string> straightforward_registered_address(const std::filesystem::path& registry,
                                                              std::string_view id);

// A bare direct delivery: socket, blocking connect to 127.0.0.1:`port`, one
// write of the length-prefixed frame, the end of sending, the one-byte
// receipt, close. False on any error or without the receipt.
bool bare_deliver(std::uint16_t port, std::string_view from, std::string_view body);

}  // namespace kiv::bench
