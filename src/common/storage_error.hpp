// The failure value of the spool and the registry.
#pragma once

#include <string>
#include <system_error>

namespace kiv {

// Either SQLite's result code and message, or an operating-system error, plus
// what was being done ("open spool.db", "insert message", ...).
struct StorageError {
  std::string context;
  int sqlite_code = 0;         // 0 when the failure came from the OS
  std::string message;         // SQLite's message, or the OS error text
  std::error_code os_error;    // set when the failure came from the OS

  // "<context>: <message> (SQLite code N)" or "<context>: <os error>".
  std::string text() const;
  // True when SQLite gave up waiting for a lock that another connection held
  // (SQLITE_BUSY or SQLITE_LOCKED, any extended code).
  bool busy() const noexcept;
};

}  // namespace kiv
