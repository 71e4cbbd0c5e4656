// Concurrent use of one store, as the window's event thread and the tools'
// output readers use it. Also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/storage/store.h"
#include "internal/storage/test_db.h"
#include "tests/support/test_support.h"

namespace storage {
namespace {

using testdb::QueryValue;

// Four saver threads each write 40 messages into one shared session while a fifth thread creates
// 30 sessions, all through a single store.
TEST(ConcurrencyTest, SaversAndACreatorLoseNothing) {
  constexpr int kSavers = 4;
  constexpr int kMessagesEach = 40;
  constexpr int kSessions = 30;

  testsupport::TempDir dir;
  const std::string dbPath = dir / "quillmere.db";
  auto opened = NewSQLiteStore(dir.path());
  ASSERT_TRUE(opened) << opened.error().message();
  SQLiteStore& store = **opened;
  const auto sessionCreated = Clock::now();
  ASSERT_TRUE(store.CreateSession(Session{.ID = "shared",
                                          .ToolType = "rozu",
                                          .Title = "shared",
                                          .CreatedAt = sessionCreated,
                                          .UpdatedAt = sessionCreated,
                                          .Messages = {},
                                          .Metadata = std::map<std::string, nlohmann::json>{}}));

  std::atomic<int> failures{0};
  // Every thread spins until go is set, so all of them start together and contend for the store.
  std::atomic<bool> go{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kSavers; ++t) {
    // t is captured by value because the loop variable changes; everything else is shared by
    // reference.
    threads.emplace_back([&, t] {
      while (!go.load()) {
        std::this_thread::yield();
      }
      for (int i = 0; i < kMessagesEach; ++i) {
        // Ids are unique per thread and index, and the content embeds the id, so the final query
        // can match each row to its own content.
        const std::string id = "m-" + std::to_string(t) + "-" + std::to_string(i);
        auto saved = store.SaveMessage(Message{.ID = id,
                                               .SessionID = "shared",
                                               .Role = i % 2 ? "assistant" : "user",
                                               .Content = "chunk " + id,
                                               .Timestamp = Clock::now()});
        if (!saved) {
          ADD_FAILURE() << id << ": " << saved.error().message();
          ++failures;
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!go.load()) {
      std::this_thread::yield();
    }
    for (int i = 0; i < kSessions; ++i) {
      const std::string id = "s-" + std::to_string(i);
      auto created = store.CreateSession(Session{.ID = id,
                                                 .ToolType = "rozu",
                                                 .Title = id,
                                                 .CreatedAt = Clock::now(),
                                                 .UpdatedAt = Clock::now(),
                                                 .Messages = {},
                                                 .Metadata = {}});
      if (!created) {
        ADD_FAILURE() << id << ": " << created.error().message();
        ++failures;
      }
    }
  });
  go = true;
  // Clearing the vector destroys the jthreads, which joins every thread before the results are
  // checked.
  threads.clear();

  EXPECT_EQ(failures.load(), 0);
  // The store is closed first, so the file is read with no writer connection still open.
  ASSERT_TRUE(store.Close());
  // Counts only the rows whose content matches their id; all 4 × 40 = 160 must be there.
  EXPECT_EQ(QueryValue(dbPath,
                       "SELECT count(DISTINCT id) FROM messages WHERE session_id = "
                       "'shared' AND content = 'chunk ' || id"),
            std::to_string(kSavers * kMessagesEach));
  // All 30 sessions from the creator thread must exist alongside the shared one.
  EXPECT_EQ(QueryValue(dbPath, "SELECT count(*) FROM sessions WHERE id LIKE 's-%'"),
            std::to_string(kSessions));
}

}  // namespace
}  // namespace storage
