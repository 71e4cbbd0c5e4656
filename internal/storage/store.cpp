#include "internal/storage/store.h"

#include <sqlite3.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <string_view>
#include <utility>

#include "internal/common/paths.h"
#include "internal/storage/sqlite.h"
#include "internal/storage/store_internal.h"

namespace storage {

using common::Error;
using common::Fail;
using common::Result;

namespace {

constexpr char kFileName[] = "quillmere.db";
constexpr int kBusyTimeoutMs = 5000;
constexpr char kClosed[] = "database is closed";

// Five statements, run in this order by one call; on a file that has them
// already each one does nothing.
constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    tool_type TEXT NOT NULL,
    title TEXT NOT NULL,
    created_at DATETIME NOT NULL,
    updated_at DATETIME NOT NULL,
    metadata TEXT
);
CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    timestamp DATETIME NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_sessions_created_at ON sessions(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_messages_session_id ON messages(session_id);
CREATE INDEX IF NOT EXISTS idx_messages_timestamp ON messages(timestamp);
)sql";

constexpr std::string_view kInsertSession =
    "INSERT INTO sessions (id, tool_type, title, created_at, updated_at, metadata) "
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (id, session_id, role, content, timestamp) VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view kUpdateSession = "UPDATE sessions SET updated_at = ? WHERE id = ?";

Result<detail::Connection> openConnection(std::string path) {
  if (path.find('\0') != std::string::npos) {
    // The engine would stop reading at the NUL and open some other file.
    return Fail(Error("failed to open database: path contains a NUL byte"));
  }
  if (path.starts_with("file:")) {
    // This engine build reads names starting with "file:" as URIs, whose
    // query could switch off locking or open the database read-only. A
    // directory of that name is meant as a plain relative path.
    path.insert(0, "./");
  }
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (raw == nullptr) {
    return Fail(Error::Wrap("failed to open database: ", Error(sqlite3_errstr(rc))));
  }
  detail::Connection connection(raw);
  if (rc != SQLITE_OK) {
    return Fail(connection.LastError());
  }
  // The engine quietly falls back to reading only when the file is write
  // protected; every save would then fail unseen, so refuse such a file here.
  if (sqlite3_db_readonly(raw, "main") == 1) {
    return Fail(Error(sqlite3_errstr(SQLITE_READONLY)));
  }
  if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) {
    return Fail(connection.LastError());
  }
  if (auto settings = connection.Exec("PRAGMA locking_mode = NORMAL; PRAGMA synchronous = NORMAL;");
      !settings) {
    return Fail(settings.error());
  }
  return connection;
}

// Binds the texts to the parameters in order and runs the statement.
Result<> runWith(detail::Statement& statement, std::initializer_list<std::string_view> values) {
  int index = 1;
  for (std::string_view value : values) {
    if (auto bound = statement.BindText(index++, value); !bound) {
      return bound;
    }
  }
  return statement.Run();
}

}  // namespace

namespace detail {

std::string formatTime(Clock::time_point time) {
  using namespace std::chrono;
  const auto sinceEpoch = duration_cast<nanoseconds>(time.time_since_epoch());
  // floor, not truncation, so that instants before 1970 keep a positive
  // fraction within their own second.
  const auto wholeSeconds = floor<seconds>(sinceEpoch);
  const long long fraction = (sinceEpoch - wholeSeconds).count();
  const time_t seconds = static_cast<time_t>(wholeSeconds.count());

  tm local{};
  long offset = 0;
  if (localtime_r(&seconds, &local) != nullptr) {
    offset = local.tm_gmtoff;
  } else {
    gmtime_r(&seconds, &local);
  }

  char text[80];
  int length =
      std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out(text, static_cast<std::size_t>(length));
  if (fraction != 0) {
    length = std::snprintf(text, sizeof text, ".%09lld", fraction);
    std::string_view digits(text, static_cast<std::size_t>(length));
    while (digits.back() == '0') {
      digits.remove_suffix(1);
    }
    out += digits;
  }
  const char sign = offset < 0 ? '-' : '+';
  const long magnitude = offset < 0 ? -offset : offset;
  length = std::snprintf(text, sizeof text, "%c%02ld:%02ld", sign, magnitude / 3600,
                         magnitude % 3600 / 60);
  out.append(text, static_cast<std::size_t>(length));
  return out;
}

std::string encodeMetadata(const std::optional<std::map<std::string, nlohmann::json>>& metadata) {
  if (!metadata) {
    return "null";
  }
  try {
    // Bytes that are not UTF-8 become U+FFFD rather than costing the whole map.
    return nlohmann::json(*metadata).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace detail

// One connection, used by one caller at a time. Each call holds the lock
// across its statements and the reading of their error text, so the text
// reported is the one of the statement that failed.
struct SQLiteStore::Database {
  std::mutex mu;
  detail::Connection connection;  // empty once closed
  // Prepared on first use and kept; declared after the connection so that
  // they are finalized before it is closed.
  detail::Statement insertSession;
  detail::Statement insertMessage;
  detail::Statement updateSession;

  // The statement of the slot, prepared if it is not yet. Call with mu held.
  Result<detail::Statement*> statement(detail::Statement& slot, std::string_view sql) {
    if (!slot) {
      auto prepared = detail::Statement::Prepare(connection, sql);
      if (!prepared) {
        return Fail(prepared.error());
      }
      slot = std::move(*prepared);
    }
    return &slot;
  }
};

SQLiteStore::SQLiteStore() : db(std::make_unique<Database>()) {}

SQLiteStore::~SQLiteStore() = default;

Result<> SQLiteStore::initializeSchema() {
  std::lock_guard lock(db->mu);
  if (!db->connection) {
    return Fail(Error(kClosed));
  }
  return db->connection.Exec(kSchema);
}

Result<> SQLiteStore::CreateSession(const Session& session) {
  const std::string createdAt = detail::formatTime(session.CreatedAt);
  const std::string updatedAt = detail::formatTime(session.UpdatedAt);
  const std::string metadata = detail::encodeMetadata(session.Metadata);

  std::lock_guard lock(db->mu);
  if (!db->connection) {
    return Fail(Error(kClosed));
  }
  auto insert = db->statement(db->insertSession, kInsertSession);
  if (!insert) {
    return Fail(insert.error());
  }
  return runWith(**insert,
                 {session.ID, session.ToolType, session.Title, createdAt, updatedAt, metadata});
}

Result<> SQLiteStore::SaveMessage(const Message& message) {
  const std::string timestamp = detail::formatTime(message.Timestamp);

  // Held across the insert and the update, so that two saves for one session
  // cannot leave it with the earlier of their two times.
  std::lock_guard lock(db->mu);
  if (!db->connection) {
    return Fail(Error(kClosed));
  }
  auto insert = db->statement(db->insertMessage, kInsertMessage);
  if (!insert) {
    return Fail(insert.error());
  }
  if (auto inserted = runWith(
          **insert, {message.ID, message.SessionID, message.Role, message.Content, timestamp});
      !inserted) {
    return inserted;
  }

  // The session changed when the message landed, which may be well after the
  // message's own time when the file was locked; and a failed update costs
  // nothing that the caller could act on.
  const std::string savedAt = detail::formatTime(Clock::now());
  if (auto update = db->statement(db->updateSession, kUpdateSession)) {
    (void)runWith(**update, {savedAt, message.SessionID});
  }
  return {};
}

Result<> SQLiteStore::Close() {
  std::lock_guard lock(db->mu);
  db->insertSession.Finalize();
  db->insertMessage.Finalize();
  db->updateSession.Finalize();
  return db->connection.Close();
}

Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(const std::string& dataDir) {
  auto connection = openConnection(common::JoinPath({dataDir, kFileName}));
  if (!connection) {
    return Fail(connection.error());
  }
  std::unique_ptr<SQLiteStore> store(new SQLiteStore());
  store->db->connection = std::move(*connection);
  if (auto schema = store->initializeSchema(); !schema) {
    return Fail(schema.error());
  }
  return store;
}

}  // namespace storage
