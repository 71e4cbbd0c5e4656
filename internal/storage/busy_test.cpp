// The store against another process that holds the database locked.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "internal/storage/store.h"
#include "internal/storage/store_internal.h"
#include "internal/storage/test_db.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace storage {
namespace {

using namespace std::chrono_literals;
using testdb::QueryValue;

// A child process that holds an exclusive lock on the database until it is
// released (or this object goes away).
class LockHolder {
 public:
  explicit LockHolder(const std::string& databasePath) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string program = ROZU_LOCK_HOLDER;
    char* argv[] = {program.data(), const_cast<char*>(databasePath.c_str()), nullptr};
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << program;
    }
  }

  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  ~LockHolder() {
    Release();
    if (stdout_ >= 0) {
      close(stdout_);
    }
  }

  // Waits (generously) until the child says it holds the lock.
  bool WaitLocked() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (line.find('\n') == std::string::npos) {
      pollfd p{stdout_, POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline || poll(&p, 1, 1000) < 0) {
        return false;
      }
      if (p.revents == 0) {
        continue;
      }
      char buffer[64];
      const ssize_t n = read(stdout_, buffer, sizeof buffer);
      if (n <= 0) {
        return false;
      }
      line.append(buffer, static_cast<std::size_t>(n));
    }
    return line == "locked\n";
  }

  // Ends the child's input, so that it commits and exits; returns whether it
  // exited cleanly.
  bool Release() {
    if (stdin_ >= 0) {
      close(stdin_);
      stdin_ = -1;
    }
    if (pid_ <= 0) {
      return false;
    }
    int status = 0;
    const pid_t reaped = waitpid(pid_, &status, 0);
    pid_ = -1;
    return reaped > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

class BusyTest : public ::testing::Test {
 protected:
  testdb::ScopedTimeZone zone{"UTC0"};
  testsupport::TempDir dir;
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

TEST_F(BusyTest, SaveWaitsForALockHeldForASecond) {
  LockHolder holder(dbPath);
  ASSERT_TRUE(holder.WaitLocked());

  auto pending = std::async(std::launch::async, [&] { return store->SaveMessage(message("m1")); });
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "the save did not wait";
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

TEST_F(BusyTest, SaveFailsWhenTheLockOutlastsTheBusyTimeout) {
  LockHolder holder(dbPath);
  ASSERT_TRUE(holder.WaitLocked());

  const auto start = std::chrono::steady_clock::now();
  auto saved = store->SaveMessage(message("m1"));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(holder.Release());

  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "database is locked");
  EXPECT_GE(waited, 4500ms) << "the save gave up before the busy timeout";
  EXPECT_EQ(QueryValue(dbPath, "SELECT count(*) FROM messages WHERE id = 'm1'"), "0");

  auto retried = store->SaveMessage(message("m1"));
  EXPECT_TRUE(retried) << retried.error().message();
}

}  // namespace
}  // namespace storage
