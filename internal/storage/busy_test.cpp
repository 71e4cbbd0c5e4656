// The store against another process that holds the database locked.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "internal/storage/store.h"
#include "internal/storage/store_internal.h"
#include "internal/storage/test_db.h"
#include "tests/support/lock_holder.h"
#include "tests/support/test_support.h"

namespace storage {
namespace {

using namespace std::chrono_literals;
using testdb::QueryValue;

// Each test starts with session s1 holding one message, m0. The time zone is fixed to UTC0, so
// formatted times end in +00:00 and compare correctly as strings.
class BusyTest : public ::testing::Test {
 protected:
  testdb::ScopedTimeZone zone{"UTC0"};
  testsupport::TempDir dir;
  // This works because dir is declared, and so initialised, before dbPath.
  const std::string dbPath = dir / "quillmere.db";
  std::unique_ptr<SQLiteStore> store;

  void SetUp() override {
    auto opened = NewSQLiteStore(dir.path());
    ASSERT_TRUE(opened) << opened.error().message();
    store = std::move(*opened);
    ASSERT_TRUE(store->CreateSession(Session{.ID = "s1",
                                             .ToolType = "rozu",
                                             .Title = "t",
                                             .CreatedAt = Clock::now(),
                                             .UpdatedAt = Clock::now(),
                                             .Messages = {},
                                             .Metadata = {}}));
    ASSERT_TRUE(store->SaveMessage(message("m0")));
  }

  static Message message(std::string id) {
    return Message{.ID = std::move(id),
                   .SessionID = "s1",
                   .Role = "assistant",
                   .Content = "output",
                   .Timestamp = Clock::now()};
  }
};

// Another process holds the file exclusively, so the save sits in the store's busy wait until the
// lock is released.
TEST_F(BusyTest, SaveWaitsForALockHeldForASecond) {
  testsupport::LockHolder holder(ROZU_LOCK_HOLDER, dbPath);
  ASSERT_TRUE(holder.WaitLocked());

  auto pending = std::async(std::launch::async, [&] { return store->SaveMessage(message("m1")); });
  std::this_thread::sleep_for(1s);
  // A zero-length wait that times out means the save is still blocked after a full second.
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "the save did not wait";
  // Taken before the release, so a time read after the insert got through can only be at or after
  // it.
  const std::string releasedAt = detail::formatTime(Clock::now());
  ASSERT_TRUE(holder.Release());

  auto saved = pending.get();
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(QueryValue(dbPath, "SELECT count(*) FROM messages WHERE id = 'm1'"), "1");
  // The update time is read once the insert got through, not before it waited.
  auto updatedAt = QueryValue(dbPath, "SELECT updated_at FROM sessions WHERE id = 's1'");
  ASSERT_TRUE(updatedAt);
  EXPECT_GE(*updatedAt, releasedAt);
}

// The lock is held for the whole save, which must give up only after the store's 5000 ms busy
// timeout. The 4500 ms bound leaves slack for timer granularity.
TEST_F(BusyTest, SaveFailsWhenTheLockOutlastsTheBusyTimeout) {
  testsupport::LockHolder holder(ROZU_LOCK_HOLDER, dbPath);
  ASSERT_TRUE(holder.WaitLocked());

  const auto start = std::chrono::steady_clock::now();
  auto saved = store->SaveMessage(message("m1"));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(holder.Release());

  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "database is locked");
  EXPECT_GE(waited, 4500ms) << "the save gave up before the busy timeout";
  EXPECT_EQ(QueryValue(dbPath, "SELECT count(*) FROM messages WHERE id = 'm1'"), "0");
  // What was stored before the lock stays.
  EXPECT_EQ(QueryValue(dbPath, "SELECT content FROM messages WHERE id = 'm0'"), "output");

  // Saving the same id again after the release succeeds, showing that the failed attempt left no
  // row and no stuck statement behind.
  auto retried = store->SaveMessage(message("m1"));
  EXPECT_TRUE(retried) << retried.error().message();
}

}  // namespace
}  // namespace storage
