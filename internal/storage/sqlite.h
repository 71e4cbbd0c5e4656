#pragma once

// Small owning wrappers over the SQLite C API. They are not synchronised:
// whoever shares a connection between threads guards it, and reads the error
// text under the same guard, so that the text belongs to the call that failed.

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace storage::detail {

// One open database connection.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

  // The connection's text for its most recent failure.
  common::Error LastError() const;

  // Runs a script of one or more statements without parameters.
  common::Result<> Exec(const char* sql);

  // Closes the connection. A failure is reported, and the connection is
  // released all the same once nothing uses it any more.
  common::Result<> Close();

 private:
  sqlite3* db_ = nullptr;
};

// One prepared statement, reset after every run so that it can be reused.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Prepares one statement that is meant to be kept and run many times.
  static common::Result<Statement> Prepare(const Connection& connection, std::string_view sql);

  explicit operator bool() const { return stmt_ != nullptr; }

  // Binds text to the positional parameter index (1-based). The text is not
  // copied: it must stay alive until Run has returned.
  common::Result<> BindText(int index, std::string_view text);

  // Runs the statement with the values bound, to its end, then resets it and
  // drops the bindings. Rows that the statement returns are skipped.
  common::Result<> Run();

  // Releases the statement ahead of destruction, e.g. before closing its
  // connection.
  void Finalize();

 private:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  common::Error lastError() const;

  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace storage::detail
