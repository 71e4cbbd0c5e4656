#pragma once

// Helpers of the store's tests: reading the database file through a
// connection of its own, and switching the local time zone for one scope.

#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace storage::testdb {

using Value = std::optional<std::string>;  // nullopt for NULL
using Row = std::vector<Value>;

// Every row of the query, each column as its text. Records a test failure and
// returns no rows when the query fails.
std::vector<Row> Query(const std::string& databasePath, const std::string& sql);

// The first column of the first row, or nullopt when there is none.
Value QueryValue(const std::string& databasePath, const std::string& sql);

// Sets TZ for one scope and makes the C library read it at once.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone);
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  ~ScopedTimeZone();

 private:
  std::optional<testsupport::ScopedEnv> env_;
};

}  // namespace storage::testdb
