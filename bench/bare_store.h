#pragma once

// The store's save, made straight on the SQLite C API with the store's
// connection settings: the floor that the store's own save and the recording
// of tool output are measured against.

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "internal/storage/store.h"

namespace benchsupport {

// The size in which tool output arrives and is recorded.
constexpr std::size_t kContentSize = 4096;

// Printable text of kContentSize bytes that does not compress to nothing.
std::string MakeContent();

// A 36-character identifier shaped like the program's UUIDs.
std::string MessageID(std::uint64_t n);

// The session that the messages of a benchmark belong to.
storage::Session BenchSession();

// Makes dir and a database in it, through the store, holding session. An
// empty text when all is well, else the error.
std::string MakeStoreFile(const std::string& dir, const storage::Session& session);

// The same insert and update as the store's, on the C API.
class BareWriter {
 public:
  BareWriter() = default;
  BareWriter(const BareWriter&) = delete;
  BareWriter& operator=(const BareWriter&) = delete;
  ~BareWriter();

  // An empty text when all is well, else the engine's error.
  std::string Open(const std::string& path);

  // Inserts one message and updates its session. Time texts of the usual
  // length differ with n, as the clock's do: the engine skips rewriting a
  // row to the value it already holds. An empty text when all is well.
  std::string Save(const std::string& id, const std::string& sessionID, const std::string& role,
                   const std::string& content, std::uint64_t n);

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
};

}  // namespace benchsupport
