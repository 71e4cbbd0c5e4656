/*
 * Provides fixed inputs for the benchmarks and a minimal writer on the SQLite C API. MakeStoreFile
 * must run first, so that the file has the store's tables and the session row. BareWriter::Open
 * then opens that file and prepares an insert and an update, and each Save binds one message,
 * inserts it, and then sets the session's updated_at.
 */
#include "bench/bare_store.h"

#include <cinttypes>
#include <cstdio>
#include <map>

#include "internal/common/fs.h"

namespace benchsupport {

namespace {

constexpr char kInsert[] =
    "INSERT INTO messages (id, session_id, role, content, timestamp) VALUES (?, ?, ?, ?, ?)";
constexpr char kUpdate[] = "UPDATE sessions SET updated_at = ? WHERE id = ?";

// SQLITE_STATIC tells SQLite not to copy the bytes, so each buffer must outlive the step and reset
// that follow; Save keeps that order.
void bindText(sqlite3_stmt* stmt, int index, const char* data, std::size_t size) {
  sqlite3_bind_text(stmt, index, data, static_cast<int>(size), SQLITE_STATIC);
}

}  // namespace

std::string MakeContent() {
  std::string content(kContentSize, ' ');
  // A fixed seed makes every call return the same text; x % 95 added to ' ' keeps each byte in the
  // printable range 32 to 126.
  std::uint32_t x = 2463534242u;
  for (char& c : content) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(' ' + x % 95);
  }
  return content;
}

std::string MessageID(std::uint64_t n) {
  char text[40];
  // The last group is n in hex and keeps the identifiers distinct; n = 0 gives
  // 00000000-0000-4000-8000-000000000000.
  std::snprintf(text, sizeof text, "%08" PRIx32 "-0000-4000-8000-%012" PRIx64,
                static_cast<std::uint32_t>(n * 2654435761u), n);
  return text;
}

storage::Session BenchSession() {
  return storage::Session{.ID = "9b2f6c1e-4d7a-4e8b-9c3d-2a1b0f5e6d7c",
                          .ToolType = "rozu",
                          .Title = "bench",
                          .CreatedAt = storage::Clock::now(),
                          .UpdatedAt = storage::Clock::now(),
                          .Messages = {},
                          .Metadata = std::map<std::string, nlohmann::json>{}};
}

// Stops at the first failure and returns its message; closing the store afterwards lets BareWriter
// reopen the file on its own.
std::string MakeStoreFile(const std::string& dir, const storage::Session& session) {
  if (auto made = common::MkdirAll(dir, 0700); !made) {
    return made.error().message();
  }
  auto store = storage::NewSQLiteStore(dir);
  if (!store) {
    return store.error().message();
  }
  if (auto created = (*store)->CreateSession(session); !created) {
    return created.error().message();
  }
  auto closed = (*store)->Close();
  return closed ? "" : closed.error().message();
}

BareWriter::~BareWriter() {
  sqlite3_finalize(insert_);
  sqlite3_finalize(update_);
  sqlite3_close(db_);
}

std::string BareWriter::Open(const std::string& path) {
  // The chain stops at the first failing call; whatever was already opened or prepared stays set
  // for the destructor to release.
  if (sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK ||
      sqlite3_busy_timeout(db_, 5000) != SQLITE_OK ||
      sqlite3_exec(db_, "PRAGMA locking_mode = NORMAL; PRAGMA synchronous = NORMAL;", nullptr,
                   nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(db_, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &insert_, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v3(db_, kUpdate, -1, SQLITE_PREPARE_PERSISTENT, &update_, nullptr) !=
          SQLITE_OK) {
    // sqlite3_open_v2 leaves db_ null only when it cannot allocate a connection.
    return db_ ? sqlite3_errmsg(db_) : "out of memory";
  }
  return "";
}

std::string BareWriter::Save(const std::string& id, const std::string& sessionID,
                             const std::string& role, const std::string& content, std::uint64_t n) {
  char timestamp[48];
  char savedAt[48];
  // Only the nine-digit fraction varies: n = 7 gives .000000007, so each update writes a new
  // value.
  const int timestampSize =
      std::snprintf(timestamp, sizeof timestamp, "2024-05-01 14:03:07.%09" PRIu64 "+02:00", n);
  const int savedAtSize =
      std::snprintf(savedAt, sizeof savedAt, "2024-05-01 14:03:08.%09" PRIu64 "+02:00", n);
  bindText(insert_, 1, id.data(), id.size());
  bindText(insert_, 2, sessionID.data(), sessionID.size());
  bindText(insert_, 3, role.data(), role.size());
  bindText(insert_, 4, content.data(), content.size());
  bindText(insert_, 5, timestamp, static_cast<std::size_t>(timestampSize));
  const int inserted = sqlite3_step(insert_);
  // The message is read before the reset, and the reset runs on failure too, so the statement can
  // be reused on the next call.
  std::string error = inserted == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
  sqlite3_reset(insert_);
  if (!error.empty()) {
    return error;
  }
  bindText(update_, 1, savedAt, static_cast<std::size_t>(savedAtSize));
  bindText(update_, 2, sessionID.data(), sessionID.size());
  sqlite3_step(update_);
  sqlite3_reset(update_);
  return "";
}

}  // namespace benchsupport
