// Hundreds of cycles of a session begun, a tool started, a line exchanged and
// the tool stopped, on the real workstation with real tool processes and a
// real session database. Afterwards nothing is left behind: no child, no
// descriptor, no thread, no memory that grows with the cycles, and every
// message of every cycle is in the database.

#include <malloc.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>

#include "internal/rozu/workstation_fixture.h"
#include "tests/e2e/e2e_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators keep their own count (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace rozu {
namespace {

constexpr int kCycles = 300;
// Cycles run before the baseline is taken, so that what is made once (fonts,
// prepared statements, the pane's first blocks) is not counted as growth.
constexpr int kWarmUp = 30;

std::size_t entriesIn(const char* dir) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) {
    ++count;
  }
  return count;
}

// Descriptors open in this process (the listing's own included, every time).
std::size_t openDescriptors() {
  return entriesIn("/proc/self/fd");
}
std::size_t threads() {
  return entriesIn("/proc/self/task");
}

// Bytes of heap in use by the program.
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

struct Usage {
  std::size_t descriptors = 0;
  std::size_t threads = 0;
  std::size_t heap = 0;
  std::size_t resident = 0;
  sqlite3_int64 sqlite = 0;
};

Usage usage() {
  return {openDescriptors(), threads(), heapInUse(), residentBytes(), sqlite3_memory_used()};
}

using SoakTest = WorkstationTest;

TEST_F(SoakTest, CyclesOfSessionStartExchangeAndStopLeaveNothingBehindAndLoseNothing) {
  installTool("codex", {"echo"});
  Usage baseline;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    if (cycle == kWarmUp) {
      baseline = usage();
    }
    const std::string line = "cycle " + std::to_string(cycle);
    click("newSession");
    click("tool_codex");
    send(line);
    ASSERT_TRUE(waitFor([&] { return appended().ends_with("echo: " + line + "\n"); }))
        << "cycle " << cycle << "\n"
        << appended().substr(appended().size() - std::min<std::size_t>(appended().size(), 400));
    click("stopTool");
    ASSERT_TRUE(waitFor([&] { return !stopping() && currentTool() == nullptr; }))
        << "cycle " << cycle;
    ASSERT_TRUE(appended().ends_with("Stopping codex...\ncodex stopped.\n")) << "cycle " << cycle;
  }

  // Pipes are closed and readers joined as the last holders let go; give
  // them the time the sanitizers need.
  ASSERT_TRUE(waitFor([&] {
    const e2e::Children now = e2e::ChildrenOf(::getpid());
    return now.live.empty() && now.zombies.empty() && openDescriptors() <= baseline.descriptors &&
           threads() <= baseline.threads;
  })) << "children "
      << e2e::ChildrenOf(::getpid()).live.size() << " live, "
      << e2e::ChildrenOf(::getpid()).zombies.size() << " zombies; " << openDescriptors()
      << " descriptors (" << baseline.descriptors << " at cycle " << kWarmUp << "); " << threads()
      << " threads (" << baseline.threads << ")";
  const Usage end = usage();
  EXPECT_EQ(end.descriptors, baseline.descriptors);
  EXPECT_EQ(end.threads, baseline.threads);

  // What a cycle leaves in memory by design is its lines in the pane and
  // its rows in SQLite's page cache (which has a bound of its own). The
  // control measures the pane's part: the last cycle's lines appended again
  // as many times, line by line as they came, with no tool, session or store.
  const std::string all = appended();
  const QStringList lines = QString::fromStdString(all.substr(all.rfind("New session created:")))
                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  const std::size_t beforeControl = heapInUse();
  for (int cycle = kWarmUp; cycle < kCycles; ++cycle) {
    for (const QString& line : lines) {
      const int expected = pane->document()->characterCount() + static_cast<int>(line.size()) + 1;
      ui->appendOutput(line + QLatin1Char('\n'));
      ASSERT_TRUE(waitFor([&] { return pane->document()->characterCount() >= expected; }));
    }
  }
  const auto perCycle = [](double from, double to) { return (to - from) / (kCycles - kWarmUp); };
  const double heap = perCycle(static_cast<double>(baseline.heap), static_cast<double>(end.heap));
  const double paneShare =
      perCycle(static_cast<double>(beforeControl), static_cast<double>(heapInUse()));
  const double pageCache =
      perCycle(static_cast<double>(baseline.sqlite), static_cast<double>(end.sqlite));
  const double rest = heap - paneShare - pageCache;
  const double resident =
      perCycle(static_cast<double>(baseline.resident), static_cast<double>(end.resident));
  RecordProperty("heap_bytes_per_cycle", std::to_string(heap));
  RecordProperty("pane_bytes_per_cycle", std::to_string(paneShare));
  RecordProperty("sqlite_bytes_per_cycle", std::to_string(pageCache));
  RecordProperty("resident_bytes_per_cycle", std::to_string(resident));
  std::printf(
      "heap in use %zu -> %zu bytes: %.0f a cycle, of which the pane %.0f and SQLite's cache %.0f, "
      "the rest %.0f; resident %zu -> %zu bytes: %.0f a cycle\n",
      baseline.heap, end.heap, heap, paneShare, pageCache, rest, baseline.resident, end.resident,
      resident);
  // A tool record, its buffers or its tasks left behind would be kilobytes.
  EXPECT_LT(rest, 256.0);

  // Every cycle's session holds its line and the tool's whole answer.
  const std::vector<SessionRow> stored = sessions();
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kCycles));
  std::map<std::string, std::vector<MessageRow>> bySession;
  for (MessageRow& row : messages()) {
    bySession[row.sessionID].push_back(std::move(row));
  }
  EXPECT_EQ(bySession.size(), stored.size());
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    const std::string line = "cycle " + std::to_string(cycle);
    std::vector<std::string> users;
    std::string answer;
    for (const MessageRow& row : bySession[stored[static_cast<std::size_t>(cycle)].id]) {
      (row.role == "user" ? users.emplace_back() : answer) += row.content;
    }
    EXPECT_EQ(users, std::vector<std::string>{line}) << "cycle " << cycle;
    EXPECT_EQ(answer, "ready\necho: " + line + "\n") << "cycle " << cycle;
  }
}

}  // namespace
}  // namespace rozu
