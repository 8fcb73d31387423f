// RAII ownership of SQLite connections and statements.
//
// Every statement binds its parameters; no SQL text is ever assembled from
// outside input. Failures come back as StorageError carrying SQLite's result
// code and message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/storage_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kiv {

class Statement;

// An open connection; closed by the destructor.
class Database {
 public:
  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens `path` for reading and writing, creating it when absent, and sets
  // SQLite's busy handler to wait up to `busy_timeout_ms`.
  static Result<Database, StorageError> open(const std::filesystem::path& path, int busy_timeout_ms);

  // Runs SQL without parameters (pragmas, schema). `context` names the step.
  Result<void, StorageError> exec(const char* sql, std::string_view context);

  Result<Statement, StorageError> prepare(const char* sql, std::string_view context);

  // Takes ownership of a statement compiled on this connection.
  Statement adopt_statement(sqlite3_stmt* stmt, std::string_view context) const;

  // Takes ownership of a handle from sqlite3_open_v2 (also of one whose open
  // failed, which must be closed all the same).
  static Database adopt(sqlite3* db) noexcept { return Database(db); }

  sqlite3* get() const noexcept { return db_; }
  StorageError error(std::string_view context, int code) const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A write transaction on a connection: begin() runs BEGIN IMMEDIATE, which
// takes the write lock at once (so what is read inside cannot change before
// the commit); a transaction that was begun and not committed is rolled back
// when the guard ends, on every path. The contexts name the step in errors.
class WriteTransaction {
 public:
  explicit WriteTransaction(Database& db) noexcept : db_(db) {}
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction();

  Result<void, StorageError> begin(std::string_view context);
  // On failure the transaction is rolled back at once.
  Result<void, StorageError> commit(std::string_view context);

 private:
  Database& db_;
  bool open_ = false;
};

// A prepared statement; finalized by the destructor. Parameters are 1-based.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);

  enum class Step { Row, Done };
  Result<Step, StorageError> step();
  // Steps to completion (statements without result rows).
  Result<void, StorageError> run();
  // Makes the statement ready to run again; its parameters keep their values
  // until bound anew.
  void reset() noexcept;

  int column_count() const noexcept;
  int column_type(int column) const noexcept;  // SQLITE_INTEGER, SQLITE_TEXT, ...
  std::int64_t column_int64(int column) const noexcept;
  // A TEXT column's bytes; nullopt when the value is not TEXT.
  std::optional<std::string> column_text(int column) const;
  // An INTEGER column in 0..4294967295; nullopt otherwise.
  std::optional<std::uint32_t> column_u32(int column) const noexcept;

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db, std::string context)
      : stmt_(stmt), db_(db), context_(std::move(context)) {}
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::string context_;
};

}  // namespace kiv
