#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/error.h"

namespace storage {

using Clock = std::chrono::system_clock;

// One recorded message: a line the user sent ("user") or a chunk of a tool's
// output ("assistant").
struct Message {
  std::string ID;
  std::string SessionID;
  std::string Role;
  std::string Content;
  Clock::time_point Timestamp;
};

// One recorded session.
struct Session {
  std::string ID;
  std::string ToolType;
  std::string Title;
  Clock::time_point CreatedAt;
  Clock::time_point UpdatedAt;
  std::vector<Message> Messages;  // never filled or stored by the program
  // Stored as JSON text: "{}" for an empty map, "null" for none.
  std::optional<std::map<std::string, nlohmann::json>> Metadata;
};

// The session database, "quillmere.db" in the data directory. It only writes;
// every operation is safe to call from several threads at once.
class SQLiteStore {
 public:
  ~SQLiteStore();
  SQLiteStore(const SQLiteStore&) = delete;
  SQLiteStore& operator=(const SQLiteStore&) = delete;

  common::Result<> CreateSession(const Session& session);
  // Inserts the message, then sets its session's updated_at to the time of
  // saving. Only the insert's failure is reported.
  common::Result<> SaveMessage(const Message& message);
  // Closes the database. Later calls of the other operations fail.
  common::Result<> Close();

 private:
  friend common::Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(const std::string& dataDir);
  friend struct SQLiteStoreTestPeer;
  SQLiteStore();
  common::Result<> initializeSchema();

  struct Database;
  std::unique_ptr<Database> db;
};

// Opens (creating when missing) dataDir/quillmere.db and its schema. The
// directory itself must exist.
common::Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(const std::string& dataDir);

}  // namespace storage
