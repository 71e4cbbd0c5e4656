/*
 * Exercises the session store end to end: each test opens a fresh store in a temporary data
 * directory with the local zone pinned to UTC, drives it through its public calls, then reads
 * quillmere.db back through a separate read-only connection from test_db to check exact rows,
 * column texts and schema objects. Opening failures are checked by their error text, and the
 * permission cases drop root privileges in a forked child so that file modes apply. The private
 * schema step is reached through a friend peer, so a second run on an open store can be checked to
 * change nothing.
 */
#include "internal/storage/store.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/storage/store_internal.h"
#include "internal/storage/test_db.h"
#include "tests/support/test_support.h"

namespace storage {

// Reaches the store's private schema step.
struct SQLiteStoreTestPeer {
  // Declared a friend in store.h, so it may call the private member on a store that is already
  // open.
  static common::Result<> initializeSchema(SQLiteStore& store) { return store.initializeSchema(); }
};

namespace {

using testdb::Query;
using testdb::QueryValue;
using testdb::Row;
using testdb::ScopedTimeZone;
using testsupport::Exists;
using testsupport::ScopedChdir;
using testsupport::TempDir;
using testsupport::WriteAll;

using Map = std::map<std::string, nlohmann::json>;

// Nanoseconds are added before the cast to the clock's tick, and the cases expecting nine fraction
// digits, such as ".000000007", rely on that tick keeping them.
Clock::time_point at(long long epochSeconds, long long nanos = 0) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(epochSeconds) + std::chrono::nanoseconds(nanos)));
}

// Every session gets the same instant, read as "2024-05-01 12:03:07+00:00" in UTC by the
// expectations below, and an empty but present metadata map, stored as "{}".
Session makeSession(std::string id, std::string title = "Session") {
  return Session{.ID = std::move(id),
                 .ToolType = "rozu",
                 .Title = std::move(title),
                 .CreatedAt = at(1714564987),
                 .UpdatedAt = at(1714564987),
                 .Messages = {},
                 .Metadata = Map{}};
}

// The half second makes the stored timestamp carry a fraction: "2024-05-01 12:03:07.5+00:00" in
// UTC.
Message makeMessage(std::string id, std::string sessionID, std::string content = "hello") {
  return Message{.ID = std::move(id),
                 .SessionID = std::move(sessionID),
                 .Role = "user",
                 .Content = std::move(content),
                 .Timestamp = at(1714564987, 500'000'000)};
}

// Raw SQL that runs outside the store, for preparing odd files.
void execRaw(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  // ASSERT_EQ in a void helper returns only from the helper, so a failed open skips the statement
  // without stopping the calling test.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // Closed at once, so this connection holds nothing when the store later opens the same file.
  sqlite3_close(db);
}

// Members are built in order: the zone is pinned first, then the temporary directory, whose path
// gives dbPath; the file does not exist until open() runs.
class StoreTest : public ::testing::Test {
 protected:
  ScopedTimeZone zone{"UTC0"};
  TempDir dir;
  const std::string dbPath = dir / "quillmere.db";

  // Records a failure and returns nullptr instead of aborting, which is why every test follows it
  // with ASSERT_TRUE(store) before using the pointer.
  std::unique_ptr<SQLiteStore> open() {
    auto store = NewSQLiteStore(dir.path());
    EXPECT_TRUE(store) << store.error().message();
    return store ? std::move(*store) : nullptr;
  }
};

TEST_F(StoreTest, OpeningCreatesTheFileWithTablesAndIndexes) {
  ASSERT_FALSE(Exists(dbPath));
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(Exists(dbPath));

  // Autoindex names are left out because the engine generates them; ordering by rowid checks the
  // order in which the schema creates its objects.
  EXPECT_EQ(Query(dbPath,
                  "SELECT type, name, tbl_name FROM sqlite_master "
                  "WHERE name NOT LIKE 'sqlite_autoindex_%' ORDER BY rowid"),
            (std::vector<Row>{{"table", "sessions", "sessions"},
                              {"table", "messages", "messages"},
                              {"index", "idx_sessions_created_at", "sessions"},
                              {"index", "idx_messages_session_id", "messages"},
                              {"index", "idx_messages_timestamp", "messages"}}));
  // name, declared type, NOT NULL, primary key
  EXPECT_EQ(Query(dbPath, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('sessions')"),
            (std::vector<Row>{{"id", "TEXT", "0", "1"},
                              {"tool_type", "TEXT", "1", "0"},
                              {"title", "TEXT", "1", "0"},
                              {"created_at", "DATETIME", "1", "0"},
                              {"updated_at", "DATETIME", "1", "0"},
                              {"metadata", "TEXT", "0", "0"}}));
  EXPECT_EQ(Query(dbPath, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('messages')"),
            (std::vector<Row>{{"id", "TEXT", "0", "1"},
                              {"session_id", "TEXT", "1", "0"},
                              {"role", "TEXT", "1", "0"},
                              {"content", "TEXT", "1", "0"},
                              {"timestamp", "DATETIME", "1", "0"}}));
  // The foreign key is declared with cascade, yet MessageForAnUnknownSessionIsStored shows that
  // inserts are not checked against it.
  EXPECT_EQ(Query(dbPath,
                  "SELECT \"table\", \"from\", \"to\", on_delete "
                  "FROM pragma_foreign_key_list('messages')"),
            (std::vector<Row>{{"sessions", "session_id", "id", "CASCADE"}}));
  // key = 1 keeps only the indexed column itself; desc = 1 means created_at is indexed in
  // descending order.
  EXPECT_EQ(Query(dbPath,
                  "SELECT name, desc FROM pragma_index_xinfo('idx_sessions_created_at') "
                  "WHERE key = 1"),
            (std::vector<Row>{{"created_at", "1"}}));
}

// The second open of the same directory must reuse the file, neither dropping nor recreating the
// tables that hold s1 and m1.
TEST_F(StoreTest, ReopeningKeepsEveryRow) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->CreateSession(makeSession("s1", "first")));
    ASSERT_TRUE(store->SaveMessage(makeMessage("m1", "s1")));
    ASSERT_TRUE(store->Close());
  }
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->CreateSession(makeSession("s2", "second")));
  EXPECT_EQ(Query(dbPath, "SELECT id, title FROM sessions ORDER BY id"),
            (std::vector<Row>{{"s1", "first"}, {"s2", "second"}}));
  EXPECT_EQ(Query(dbPath, "SELECT id, session_id FROM messages"), (std::vector<Row>{{"m1", "s1"}}));
}

TEST_F(StoreTest, RunningTheSchemaAgainChangesNothing) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->CreateSession(makeSession("s1")));
  auto again = SQLiteStoreTestPeer::initializeSchema(*store);
  EXPECT_TRUE(again) << again.error().message();
  EXPECT_EQ(QueryValue(dbPath, "SELECT count(*) FROM sessions"), "1");
  // 2 tables, 3 named indexes and the 2 primary-key autoindexes make 7, the same count as after
  // the first run.
  EXPECT_EQ(QueryValue(dbPath, "SELECT count(*) FROM sqlite_master"), "7");  // 2 autoindexes
}

TEST_F(StoreTest, OpeningFailuresReportTheEngineTextUnprefixed) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string dataDir;
    std::string expected;
  };
  const std::string plainFile = dir / "plain";
  const std::string garbage = dir / "garbage";
  const std::string dirAsFile = dir / "dirasfile";
  const std::string partial = dir / "partial";
  // Each case prepares the filesystem, then opens; the expected text is the engine's message
  // exactly, with nothing added by the store.
  const Case cases[] = {
      {"missing directory", [] {}, dir / "missing", "unable to open database file"},
      {"data directory is a file", [&] { WriteAll(plainFile, "x"); }, plainFile,
       "unable to open database file"},
      {"database is a directory",
       [&] {
         ASSERT_EQ(mkdir(dirAsFile.c_str(), 0700), 0);
         ASSERT_EQ(mkdir((dirAsFile + "/quillmere.db").c_str(), 0700), 0);
       },
       dirAsFile, "unable to open database file"},
      {"not a database",
       [&] {
         ASSERT_EQ(mkdir(garbage.c_str(), 0700), 0);
         WriteAll(garbage + "/quillmere.db", std::string(4096, 'x'));
       },
       garbage, "file is not a database"},
      // A schema statement that fails stops the script; those before it stay.
      {"schema statement fails",
       [&] {
         ASSERT_EQ(mkdir(partial.c_str(), 0700), 0);
         execRaw(partial + "/quillmere.db", "CREATE TABLE messages (id TEXT)");
       },
       partial, "no such column: session_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // prepare may use ASSERT_*, which returns only from its lambda, so a failed setup surfaces as
    // a mismatched message in the check below.
    c.prepare();
    auto store = NewSQLiteStore(c.dataDir);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), c.expected);
  }
  // Opening in a missing directory must not create it.
  EXPECT_FALSE(Exists(dir / "missing"));
  // The pre-made messages table lacks session_id, so creating the messages index fails; the
  // existing messages table is left as it was, and the sessions table, its autoindex and
  // idx_sessions_created_at made before the failure remain.
  EXPECT_EQ(Query(partial + "/quillmere.db", "SELECT name FROM sqlite_master ORDER BY rowid"),
            (std::vector<Row>{{"messages"},
                              {"sessions"},
                              {"sqlite_autoindex_sessions_1"},
                              {"idx_sessions_created_at"}}));
}

// Opens a store in dataDir as a user whom file modes bind, and returns the
// error text, or "" when it opened. Root is not bound by them, so as root the
// opening runs in a child that has handed the paths to "nobody" and become it.
std::string openUnprivileged(const std::string& dataDir, std::vector<std::string> ownPaths) {
  // Empty text means the open succeeded; the opened store is destroyed at once.
  auto openHere = [&] {
    auto store = NewSQLiteStore(dataDir);
    return store ? std::string() : store.error().message();
  };
  // Without root the modes already bind this process, so no child is needed.
  if (geteuid() != 0) {
    return openHere();
  }
  const passwd* nobody = getpwnam("nobody");
  // Fixed fallback ids are used when the account is missing from the password database.
  const uid_t uid = nobody ? nobody->pw_uid : 65534;
  const gid_t gid = nobody ? nobody->pw_gid : 65534;
  // The paths must belong to the new user so that owner mode bits, such as the caller's 0500, are
  // the ones checked.
  for (const auto& path : ownPaths) {
    if (chown(path.c_str(), uid, gid) != 0) {
      return "chown " + path + " failed";
    }
  }
  int fds[2];
  if (pipe(fds) != 0) {
    return "pipe failed";
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Supplementary groups are cleared and the gid set before the uid, because after setuid the
    // process can no longer change its groups.
    std::string result = setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0
                             ? openHere()
                             : "cannot become nobody";
    (void)!write(fds[1], result.data(), result.size());
    // An empty result writes no bytes, which the parent reads as success; _exit keeps the child
    // from running the parent test program's exit handlers.
    _exit(0);
  }
  // Closing its own write end lets read see end-of-file once the child's copy closes at exit.
  close(fds[1]);
  std::string result;
  char buffer[256];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
    result.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // Reaps the child; its exit status is not inspected, only the text it sent.
  waitpid(pid, &status, 0);
  return result;
}

TEST_F(StoreTest, UnwritableDirectoryFailsToOpen) {
  // 0500 takes write permission from the directory, so the database file cannot be created in it.
  ASSERT_EQ(chmod(dir.path().c_str(), 0500), 0);
  const std::string error = openUnprivileged(dir.path(), {dir.path()});
  // Write permission is given back so the temporary directory can be removed afterwards.
  chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(error, "unable to open database file");
  EXPECT_FALSE(Exists(dbPath));
}

TEST_F(StoreTest, WriteProtectedFileFailsToOpen) {
  // The engine would open such a file for reading only, and every save would
  // then fail without anyone seeing it.
  ASSERT_TRUE(open());
  // The directory stays writable, so only the file's own mode makes this open fail.
  ASSERT_EQ(chmod(dbPath.c_str(), 0400), 0);
  EXPECT_EQ(openUnprivileged(dir.path(), {dir.path(), dbPath}),
            "attempt to write a readonly database");
}

TEST_F(StoreTest, EmptyDataDirectoryUsesTheWorkingDirectory) {
  // An empty dataDir yields a relative file name, resolved against the working directory set here.
  ScopedChdir cwd(dir.path());
  auto store = NewSQLiteStore("");
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE(Exists(dbPath));
}

TEST_F(StoreTest, DataDirectoryIsAlwaysAPathNeverAURI) {
  // "file:data/quillmere.db" read as a URI would name data/quillmere.db.
  ScopedChdir cwd(dir.path());
  // Both directories exist, so either reading of the name would open; only which file appears
  // tells the readings apart.
  ASSERT_EQ(mkdir("file:data", 0700), 0);
  ASSERT_EQ(mkdir("data", 0700), 0);
  auto store = NewSQLiteStore("file:data");
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE(Exists(dir / "file:data/quillmere.db"));
  EXPECT_FALSE(Exists(dir / "data/quillmere.db"));
}

// The literal's length of 11 is passed explicitly so the NUL is kept inside the string instead of
// ending it.
TEST_F(StoreTest, PathWithNulByteIsRefused) {
  // Cut at the NUL, the path would name a different file.
  auto store = NewSQLiteStore(dir.path() + std::string("\0/elsewhere", 11));
  ASSERT_FALSE(store);
  // Unlike the engine errors above, this message carries the store's own prefix.
  EXPECT_EQ(store.error().message(), "failed to open database: path contains a NUL byte");
  EXPECT_FALSE(Exists(dbPath));
}

TEST_F(StoreTest, SessionColumnsHoldTheirTexts) {
  // These rules give +01:00 in January and +02:00 in May, so both offsets appear; the fixture's
  // UTC returns when this object goes out of scope.
  ScopedTimeZone berlin("CET-1CEST,M3.5.0,M10.5.0/3");
  auto store = open();
  ASSERT_TRUE(store);
  Session empty = makeSession("empty-map");
  Session none = makeSession("no-map");
  none.Metadata.reset();
  Session filled = makeSession("filled-map");
  filled.Metadata = Map{{"model", "x"}, {"n", 2}};
  Session blank = makeSession("blank-texts", "");
  blank.ToolType = "";
  // 120 ms is written as ".12" with trailing zeros dropped; 7 ns needs all nine digits,
  // ".000000007".
  blank.CreatedAt = at(1705320000, 120'000'000);
  blank.UpdatedAt = at(1705320000, 7);
  // Insertion order gives the rowid order queried below.
  for (const auto& s : {empty, none, filled, blank}) {
    auto created = store->CreateSession(s);
    ASSERT_TRUE(created) << created.error().message();
  }
  // typeof shows that empty texts and times are stored as text, and that a missing map is the text
  // "null", not SQL NULL.
  EXPECT_EQ(
      Query(dbPath,
            "SELECT id, tool_type, title, created_at, updated_at, metadata, "
            "typeof(tool_type), typeof(title), typeof(created_at), typeof(metadata) "
            "FROM sessions ORDER BY rowid"),
      (std::vector<Row>{
          {"empty-map", "rozu", "Session", "2024-05-01 14:03:07+02:00", "2024-05-01 14:03:07+02:00",
           "{}", "text", "text", "text", "text"},
          {"no-map", "rozu", "Session", "2024-05-01 14:03:07+02:00", "2024-05-01 14:03:07+02:00",
           "null", "text", "text", "text", "text"},
          {"filled-map", "rozu", "Session", "2024-05-01 14:03:07+02:00",
           "2024-05-01 14:03:07+02:00", R"({"model":"x","n":2})", "text", "text", "text", "text"},
          {"blank-texts", "", "", "2024-01-15 13:00:00.12+01:00",
           "2024-01-15 13:00:00.000000007+01:00", "{}", "text", "text", "text", "text"},
      }));
}

TEST_F(StoreTest, MessageContentIsStoredVerbatim) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->CreateSession(makeSession("s1")));
  // The length of 40 keeps the embedded NUL and the 0xff byte after it; the session count checked
  // at the end shows the SQL text in the content was stored, not run.
  const std::string hostile("it's'); DROP TABLE sessions; --\0after\xff?", 40);
  // 1 << 20 gives a content of 1048576 bytes.
  const std::string contents[] = {hostile, "", std::string(1 << 20, 'z')};
  int n = 0;
  for (const auto& content : contents) {
    auto saved = store->SaveMessage(makeMessage("m" + std::to_string(n++), "s1", content));
    ASSERT_TRUE(saved) << saved.error().message();
  }
  auto rows = Query(dbPath,
                    "SELECT session_id, role, content, typeof(content), timestamp "
                    "FROM messages ORDER BY rowid");
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Query copies each column with its byte length, so the NUL and the bytes after it are
    // compared too.
    EXPECT_EQ(rows[i], (Row{"s1", "user", contents[i], "text", "2024-05-01 12:03:07.5+00:00"}));
  }
  EXPECT_EQ(QueryValue(dbPath, "SELECT count(*) FROM sessions"), "1");
}

TEST_F(StoreTest, SavingSetsTheSessionUpdateTimeToTheTimeOfSaving) {
  auto store = open();
  ASSERT_TRUE(store);
  Session session = makeSession("s1");
  // Both instants lie far in the past, so the time of saving cannot be mistaken for either.
  session.UpdatedAt = at(946684800);  // 2000
  ASSERT_TRUE(store->CreateSession(session));
  Message message = makeMessage("m1", "s1");
  message.Timestamp = at(978307200);  // 2001

  // Formatted readings of the clock taken just before and after the save bound the value written
  // to updated_at.
  const std::string before = detail::formatTime(Clock::now());
  ASSERT_TRUE(store->SaveMessage(message));
  const std::string after = detail::formatTime(Clock::now());

  // In UTC the text form sorts as the times do.
  auto updatedAt = QueryValue(dbPath, "SELECT updated_at FROM sessions WHERE id = 's1'");
  ASSERT_TRUE(updatedAt);
  EXPECT_GE(*updatedAt, before);
  EXPECT_LE(*updatedAt, after);
  // The message keeps its own timestamp, and created_at stays; only updated_at moves.
  EXPECT_EQ(QueryValue(dbPath, "SELECT timestamp FROM messages"), "2001-01-01 00:00:00+00:00");
  EXPECT_EQ(QueryValue(dbPath, "SELECT created_at FROM sessions"), "2024-05-01 12:03:07+00:00");
}

TEST_F(StoreTest, MessageForAnUnknownSessionIsStored) {
  auto store = open();
  ASSERT_TRUE(store);
  // No session row exists and none is created; the insert is not stopped for it.
  auto saved = store->SaveMessage(makeMessage("m1", "no-such-session"));
  EXPECT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(Query(dbPath, "SELECT id, session_id FROM messages"),
            (std::vector<Row>{{"m1", "no-such-session"}}));
  EXPECT_EQ(QueryValue(dbPath, "SELECT count(*) FROM sessions"), "0");
}

TEST_F(StoreTest, DuplicateIdsFailAndLeaveTheStoredRows) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->CreateSession(makeSession("s1", "original")));
  ASSERT_TRUE(store->SaveMessage(makeMessage("m1", "s1", "first")));
  // A snapshot of the whole row, so that title, metadata and updated_at can all be shown unchanged
  // after the failures.
  const auto sessionBefore = Query(dbPath, "SELECT * FROM sessions");

  Session again = makeSession("s1", "replacement");
  again.Metadata = Map{{"k", 1}};
  auto created = store->CreateSession(again);
  ASSERT_FALSE(created);
  // The engine's constraint text is passed through as the error.
  EXPECT_EQ(created.error().message(), "UNIQUE constraint failed: sessions.id");

  // A failed insert ends the save: the session's update time stays too.
  auto saved = store->SaveMessage(makeMessage("m1", "s1", "second"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "UNIQUE constraint failed: messages.id");

  // Equal to the snapshot, so the failed save did not touch updated_at.
  EXPECT_EQ(Query(dbPath, "SELECT * FROM sessions"), sessionBefore);
  EXPECT_EQ(Query(dbPath, "SELECT id, content FROM messages"), (std::vector<Row>{{"m1", "first"}}));
  // The store carries on after a failure.
  EXPECT_TRUE(store->SaveMessage(makeMessage("m2", "s1")));
}

TEST_F(StoreTest, CloseEndsTheStore) {
  auto store = open();
  ASSERT_TRUE(store);
  // Saving for a session never created still succeeds, giving one row to look for after closing.
  ASSERT_TRUE(store->SaveMessage(makeMessage("m1", "s1")));
  auto closed = store->Close();
  ASSERT_TRUE(closed) << closed.error().message();
  // No rollback journal is left beside the file once it is closed.
  EXPECT_FALSE(Exists(dbPath + "-journal"));

  auto created = store->CreateSession(makeSession("s1"));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "database is closed");
  auto saved = store->SaveMessage(makeMessage("m2", "s1"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "database is closed");
  // A second Close also succeeds.
  EXPECT_TRUE(store->Close());

  // The row saved before closing is on disk.
  EXPECT_EQ(QueryValue(dbPath, "SELECT count(*) FROM messages"), "1");
}

}  // namespace
}  // namespace storage
