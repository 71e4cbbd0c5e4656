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
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bare_store.h"
#include "internal/storage/store.h"
#include "tests/support/test_support.h"

namespace {

using benchsupport::BareWriter;
using storage::Clock;
using Stopwatch = std::chrono::steady_clock;

// One long run: its shorter trial runs warm the disk up, and the ratio needs
// thousands of saves to settle, since a single commit's wait varies widely.
constexpr double kMinSeconds = 20.0;
constexpr double kTargetRatio = 0.9;

void saveMessageAgainstBareLoop(benchmark::State& state) {
  testsupport::TempDir dir;
  const std::string storeDir = dir / "store";
  const std::string bareDir = dir / "bare";
  const storage::Session session = benchsupport::BenchSession();

  // Both files are made by the store, so they are of the same kind; the
  // second one is then written without it.
  for (const std::string& path : {storeDir, bareDir}) {
    if (auto error = benchsupport::MakeStoreFile(path, session); !error.empty()) {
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
                           .Content = benchsupport::MakeContent(),
                           .Timestamp = Clock::now()};
  Stopwatch::duration storeTime{};
  Stopwatch::duration bareTime{};
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string id = benchsupport::MessageID(n);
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
