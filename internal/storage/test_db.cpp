/*
 * Backs the storage tests with a read-only SQLite connection opened for each query, so a check
 * sees only what the store has written to the file, and with a TZ switch that calls tzset on entry
 * and exit so the C library's local time follows at once.
 */
#include "internal/storage/test_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <time.h>

namespace storage::testdb {

std::vector<Row> Query(const std::string& databasePath, const std::string& sql) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  // The read-only flag never creates a file; the handle may be set even on failure, so it is
  // closed either way.
  if (sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << databasePath << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  // Waits up to 5000 ms while the store holds a lock instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    Row row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      // NULL becomes nullopt, distinct from the text "null" and from an empty string.
      if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
        row.emplace_back(std::nullopt);
        continue;
      }
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      // The byte count keeps embedded NULs that a C-string copy would cut.
      row.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
    }
    rows.push_back(std::move(row));
  }
  // The rows read before an error are returned along with the recorded failure.
  if (rc != SQLITE_DONE) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

Value QueryValue(const std::string& databasePath, const std::string& sql) {
  auto rows = Query(databasePath, sql);
  if (rows.empty() || rows.front().empty()) {
    return std::nullopt;
  }
  return rows.front().front();
}

ScopedTimeZone::ScopedTimeZone(const std::string& zone) {
  env_.emplace("TZ", zone);
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  // The old TZ is restored before tzset so the library rereads it.
  env_.reset();
  tzset();
}

}  // namespace storage::testdb
