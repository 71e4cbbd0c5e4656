#include "internal/storage/sqlite.h"

#include <limits>
#include <utility>

namespace storage::detail {

using common::Error;
using common::Fail;
using common::Result;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) {
      sqlite3_close_v2(db_);
    }
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
  }
}

Error Connection::LastError() const {
  return Error(sqlite3_errmsg(db_));
}

Result<> Connection::Exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(LastError());
  }
  return {};
}

Result<> Connection::Close() {
  if (db_ == nullptr) {
    return {};
  }
  if (sqlite3_close(db_) == SQLITE_OK) {
    db_ = nullptr;
    return {};
  }
  // Something still holds the connection; report that, and let the engine
  // free it when the last user lets go rather than leaking it.
  Error error = LastError();
  sqlite3_close_v2(std::exchange(db_, nullptr));
  return Fail(std::move(error));
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    Finalize();
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  Finalize();
}

void Statement::Finalize() {
  if (stmt_ != nullptr) {
    sqlite3_finalize(std::exchange(stmt_, nullptr));
  }
}

Result<Statement> Statement::Prepare(const Connection& connection, std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return Fail(Error(sqlite3_errstr(SQLITE_TOOBIG)));
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(connection.get(), sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Fail(connection.LastError());
  }
  return Statement(stmt);
}

Error Statement::lastError() const {
  return Error(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
}

Result<> Statement::BindText(int index, std::string_view text) {
  // data() of an empty view may be null, which the engine would store as
  // NULL; an empty text must stay an empty TEXT.
  const char* data = text.empty() ? "" : text.data();
  if (sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8) !=
      SQLITE_OK) {
    Error error = lastError();
    sqlite3_clear_bindings(stmt_);
    return Fail(std::move(error));
  }
  return {};
}

Result<> Statement::Run() {
  int rc = sqlite3_step(stmt_);
  while (rc == SQLITE_ROW) {
    rc = sqlite3_step(stmt_);
  }
  Result<> result;
  if (rc != SQLITE_DONE) {
    result = Fail(lastError());
  }
  sqlite3_reset(stmt_);
  // The bound texts belong to the caller and are about to go away.
  sqlite3_clear_bindings(stmt_);
  return result;
}

}  // namespace storage::detail
