// SaveMessage against a bare loop of the same insert and update through the
// C API, on the same kind of file. Both write 4096-byte "assistant" chunks,
// the size in which tool output arrives; the store must keep at least 0.9 of
// the bare loop's rate.
//
// Each save commits twice and so waits for the disk twice, and on a shared
// machine the disk's pace changes by a factor of ten from one second to the
// next. So the two are not measured one after the other: every iteration
// makes one save of each kind, in alternating order, on two files side by
// side, and times each on its own. Both then see the same disk.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "internal/common/fs.h"
#include "internal/storage/store.h"
#include "tests/support/test_support.h"

namespace {

using storage::Clock;
using Stopwatch = std::chrono::steady_clock;

constexpr std::size_t kContentSize = 4096;
// One long run: its shorter trial runs warm the disk up, and the ratio needs
// thousands of saves to settle, since a single commit's wait varies widely.
constexpr double kMinSeconds = 20.0;
constexpr double kTargetRatio = 0.9;

constexpr char kInsert[] =
    "INSERT INTO messages (id, session_id, role, content, timestamp) VALUES (?, ?, ?, ?, ?)";
constexpr char kUpdate[] = "UPDATE sessions SET updated_at = ? WHERE id = ?";

// Printable text that does not compress to nothing.
std::string makeContent() {
  std::string content(kContentSize, ' ');
  std::uint32_t x = 2463534242u;
  for (char& c : content) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(' ' + x % 95);
  }
  return content;
}

// A 36-character identifier shaped like the program's UUIDs.
std::string messageID(std::uint64_t n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08" PRIx32 "-0000-4000-8000-%012" PRIx64,
                static_cast<std::uint32_t>(n * 2654435761u), n);
  return text;
}

storage::Session benchSession() {
  return storage::Session{.ID = "9b2f6c1e-4d7a-4e8b-9c3d-2a1b0f5e6d7c",
                          .ToolType = "rozu",
                          .Title = "bench",
                          .CreatedAt = Clock::now(),
                          .UpdatedAt = Clock::now(),
                          .Messages = {},
                          .Metadata = std::map<std::string, nlohmann::json>{}};
}

// The same insert and update as the store's, straight on the C API, with the
// connection settings the store uses.
class BareWriter {
 public:
  BareWriter() = default;
  BareWriter(const BareWriter&) = delete;
  BareWriter& operator=(const BareWriter&) = delete;
  ~BareWriter() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(update_);
    sqlite3_close(db_);
  }

  // An empty text when all is well, else the engine's error.
  std::string Open(const std::string& path) {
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
      return db_ ? sqlite3_errmsg(db_) : "out of memory";
    }
    return "";
  }

  // Time texts of the usual length, different every time as the clock's
  // are: the engine skips rewriting a row to the value it already holds.
  std::string Save(const std::string& id, const std::string& sessionID, const std::string& role,
                   const std::string& content, std::uint64_t n) {
    char timestamp[48];
    char savedAt[48];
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

 private:
  static void bindText(sqlite3_stmt* stmt, int index, const char* data, std::size_t size) {
    sqlite3_bind_text(stmt, index, data, static_cast<int>(size), SQLITE_STATIC);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
};

// A database in a new directory, with the session in it. An empty text when
// all is well, else the error.
std::string makeFile(const std::string& dir, const storage::Session& session) {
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

void saveMessageAgainstBareLoop(benchmark::State& state) {
  testsupport::TempDir dir;
  const std::string storeDir = dir / "store";
  const std::string bareDir = dir / "bare";
  const storage::Session session = benchSession();

  // Both files are made by the store, so they are of the same kind; the
  // second one is then written without it.
  for (const std::string& path : {storeDir, bareDir}) {
    if (auto error = makeFile(path, session); !error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  auto store = storage::NewSQLiteStore(storeDir);
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  BareWriter bare;
  if (auto error = bare.Open(bareDir + "/quillmere.db"); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }

  storage::Message message{.ID = "",
                           .SessionID = session.ID,
                           .Role = "assistant",
                           .Content = makeContent(),
                           .Timestamp = Clock::now()};
  Stopwatch::duration storeTime{};
  Stopwatch::duration bareTime{};
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string id = messageID(n);
    const auto saveWithStore = [&] {
      const auto start = Stopwatch::now();
      message.ID = id;
      message.Timestamp = Clock::now();
      auto saved = (*store)->SaveMessage(message);
      storeTime += Stopwatch::now() - start;
      return saved ? std::string() : saved.error().message();
    };
    const auto saveBare = [&] {
      const auto start = Stopwatch::now();
      std::string error = bare.Save(id, message.SessionID, message.Role, message.Content, n);
      bareTime += Stopwatch::now() - start;
      return error;
    };
    std::string error;
    if (n % 2 == 0) {
      error = saveWithStore();
      error = error.empty() ? saveBare() : error;
    } else {
      error = saveBare();
      error = error.empty() ? saveWithStore() : error;
    }
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    ++n;
  }
  const double storeSeconds = std::chrono::duration<double>(storeTime).count();
  const double bareSeconds = std::chrono::duration<double>(bareTime).count();
  if (n > 0 && storeSeconds > 0 && bareSeconds > 0) {
    state.counters["store_msg/s"] = static_cast<double>(n) / storeSeconds;
    state.counters["bare_msg/s"] = static_cast<double>(n) / bareSeconds;
    state.counters["ratio"] = bareSeconds / storeSeconds;
  }
}

// Shows the usual table and adds up the time that each kind took over all
// reported runs (more than one with --benchmark_repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) {
        continue;
      }
      const auto storeRate = run.counters.find("store_msg/s");
      const auto bareRate = run.counters.find("bare_msg/s");
      if (storeRate == run.counters.end() || bareRate == run.counters.end()) {
        continue;
      }
      const auto count = static_cast<double>(run.iterations);
      messages += count;
      storeSeconds += count / storeRate->second.value;
      bareSeconds += count / bareRate->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  double messages = 0;
  double storeSeconds = 0;
  double bareSeconds = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 2;
  }
  benchmark::RegisterBenchmark("SaveMessage_vs_bare_C_API/4096B_assistant",
                               saveMessageAgainstBareLoop)
      ->UseRealTime()
      ->MinTime(kMinSeconds);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  if (reporter.messages == 0) {
    std::printf("\nstore_bench: no run completed\n");
    return 2;
  }
  const double storeRate = reporter.messages / reporter.storeSeconds;
  const double bareRate = reporter.messages / reporter.bareSeconds;
  const double ratio = storeRate / bareRate;
  std::printf("\nover %.0f messages of each kind:\n", reporter.messages);
  std::printf("  SaveMessage, 4096-byte assistant messages: %9.1f messages/s\n", storeRate);
  std::printf("  bare C API insert + update, same file:     %9.1f messages/s\n", bareRate);
  std::printf("  ratio: %.3f (target >= %.2f): %s\n", ratio, kTargetRatio,
              ratio >= kTargetRatio ? "ok" : "BELOW TARGET");
  return ratio >= kTargetRatio ? 0 : 1;
}
