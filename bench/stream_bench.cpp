// A tool's output flowing through a real workstation (offscreen platform): a
// tool writes 64 MiB in lines of 100 bytes, and the workstation shows it in
// its pane, without a session and then recording it in one. Measured in the
// same run, for comparison: the same bytes through a plain pipe to nothing
// (the pipe floor) and the store's save made straight on the SQLite C API
// (the storage floor, measured before and after the recorded stream, since
// the disk's pace drifts). While the workstation runs, a 5 ms timer measures
// how late the event loop serves it.
//
// Targets: at least 20 MiB/s without a session; with one, at least 0.8 of
// the storage floor; no stall above 50 ms; peak memory below 300 MiB.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bare_store.h"
#include "internal/rozu/fixture_stream.h"
#include "internal/rozu/rozu_ui.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace rozu {
// Tells when the workstation has let go of its tool: its output is then in
// the pane, and in the session if one is current.
struct RozuUITestPeer {
  static bool hasTool(const RozuUI& ui) { return ui.currentTool != nullptr; }
};
}  // namespace rozu

namespace {

using Stopwatch = std::chrono::steady_clock;

constexpr std::size_t kStreamBytes = std::size_t{64} << 20;
constexpr double kMiB = 1 << 20;
constexpr double kStorageFloorSeconds = 15;
constexpr int kStallTimerMs = 5;

constexpr double kTargetNoSessionMiBs = 20;
constexpr double kTargetSessionShare = 0.8;
constexpr double kTargetStallMs = 50;
constexpr double kTargetPeakMiB = 300;

struct Figures {
  double pipeFloor = 0;  // MiB/s
  double noSession = 0;  // MiB/s
  double session = 0;    // MiB/s
  double floorMessages = 0;
  double floorSeconds = 0;
  double stallNoSessionMs = 0;
  double stallSessionMs = 0;
  std::vector<std::string> errors;
};
Figures figures;

double seconds(Stopwatch::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The process's peak resident memory so far, in MiB.
double peakMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) {
      return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
  }
  return 0;
}

std::vector<std::string> toolArgs() {
  const std::string total = std::to_string(kStreamBytes);
  return {ROZU_FIXTURE_TOOL, "stream", total, total, "0"};
}

void fail(benchmark::State& state, const std::string& error) {
  figures.errors.push_back(error);
  state.SkipWithError(error.c_str());
}

// The tool's output read in the reader's 4096-byte reads and dropped.
void pipeFloor(benchmark::State& state) {
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      fail(state, "pipe failed");
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> args = toolArgs();
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const auto start = Stopwatch::now();
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      ::close(fds[0]);
      fail(state, "cannot start the tool");
      return;
    }
    std::size_t total = 0;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
      total += static_cast<std::size_t>(n);
    }
    const double elapsed = seconds(Stopwatch::now() - start);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (total != kStreamBytes) {
      fail(state, "the pipe delivered " + std::to_string(total) + " bytes");
      return;
    }
    state.SetIterationTime(elapsed);
    figures.pipeFloor = static_cast<double>(total) / kMiB / elapsed;
    state.counters["MiB/s"] = figures.pipeFloor;
  }
}

// Installs the streaming tool as codex under dataDir.
void installTool(const std::string& dataDir) {
  const std::string bin = dataDir + "/tools/codex/bin";
  std::filesystem::create_directories(bin);
  std::string script = "#!/bin/sh\nexec";
  for (const std::string& arg : toolArgs()) {
    script += " '" + arg + "'";
  }
  testsupport::WriteAll(bin + "/codex", script + "\n");
  ::chmod((bin + "/codex").c_str(), 0755);
}

std::uint64_t recordedBytes(const std::string& path) {
  sqlite3* db = nullptr;
  std::uint64_t total = 0;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT sum(length(CAST(content AS BLOB))) FROM messages", -1, &stmt,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      total = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return total;
}

// Streams the tool through a fresh workstation; fills in the figures.
void workstation(benchmark::State& state, bool session) {
  for (auto _ : state) {
    testsupport::TempDir dir;
    config::Config config;
    config.DataDir = dir.path();
    installTool(dir.path());
    auto store = storage::NewSQLiteStore(dir.path());
    if (!store) {
      fail(state, store.error().message());
      return;
    }
    auto toolManager = toolmanager::NewToolManager(config);
    double elapsed = 0;
    double worstStallMs = 0;
    std::string lastLine;
    {
      QMainWindow window;
      auto made = rozu::NewRozuUI(config, **store, *toolManager, QStringLiteral("1.0.1"));
      rozu::RozuUI* ui = made.get();
      QWidget* root = ui->BuildUI(&window);
      made.release()->setParent(root);
      window.setCentralWidget(root);
      window.resize(1400, 900);
      window.show();
      QCoreApplication::processEvents();
      if (session) {
        ui->createNewSession();
      }

      QEventLoop loop;
      QTimer clock;
      clock.setTimerType(Qt::PreciseTimer);
      clock.setInterval(kStallTimerMs);
      QElapsedTimer sinceTick;
      QObject::connect(&clock, &QTimer::timeout, &loop, [&] {
        const double late = static_cast<double>(sinceTick.nsecsElapsed()) / 1e6 - kStallTimerMs;
        worstStallMs = std::max(worstStallMs, late);
        sinceTick.restart();
        if (!rozu::RozuUITestPeer::hasTool(*ui)) {
          loop.quit();
        }
      });
      const auto start = Stopwatch::now();
      ui->startTool("codex");
      if (!rozu::RozuUITestPeer::hasTool(*ui)) {
        fail(state, "the tool did not start");
        return;
      }
      sinceTick.start();
      clock.start();
      loop.exec();
      elapsed = seconds(Stopwatch::now() - start);
      clock.stop();

      // The pane ends with a line feed: its last line is the block before
      // the empty last one.
      const QTextBlock last = window.findChild<QPlainTextEdit*>(QStringLiteral("terminalOutput"))
                                  ->document()
                                  ->lastBlock();
      lastLine = last.previous().text().toStdString() + "\n" + last.text().toStdString();
    }
    (void)(*store)->Close();

    std::string expectedLast;
    rozu::AppendStreamText(expectedLast, kStreamBytes - 100, 100);
    if (lastLine != expectedLast) {
      fail(state, "the pane does not end with the stream's last line");
      return;
    }
    if (session) {
      const std::uint64_t recorded = recordedBytes(dir.path() + "/quillmere.db");
      if (recorded != kStreamBytes) {
        fail(state, "the session holds " + std::to_string(recorded) + " bytes");
        return;
      }
    }
    state.SetIterationTime(elapsed);
    const double rate = static_cast<double>(kStreamBytes) / kMiB / elapsed;
    state.counters["MiB/s"] = rate;
    state.counters["stall_ms"] = worstStallMs;
    state.counters["peak_MiB"] = peakMiB();
    (session ? figures.session : figures.noSession) = rate;
    (session ? figures.stallSessionMs : figures.stallNoSessionMs) = worstStallMs;
  }
}

// The store's save on the bare C API, 4096-byte messages, for a while.
void storageFloor(benchmark::State& state) {
  for (auto _ : state) {
    testsupport::TempDir dir;
    const storage::Session session = benchsupport::BenchSession();
    if (auto error = benchsupport::MakeStoreFile(dir / "bare", session); !error.empty()) {
      fail(state, error);
      return;
    }
    benchsupport::BareWriter bare;
    if (auto error = bare.Open(dir / "bare/quillmere.db"); !error.empty()) {
      fail(state, error);
      return;
    }
    const std::string content = benchsupport::MakeContent();
    const auto start = Stopwatch::now();
    std::uint64_t n = 0;
    while (seconds(Stopwatch::now() - start) < kStorageFloorSeconds) {
      if (auto error = bare.Save(benchsupport::MessageID(n), session.ID, "assistant", content, n);
          !error.empty()) {
        fail(state, error);
        return;
      }
      ++n;
    }
    const double elapsed = seconds(Stopwatch::now() - start);
    state.SetIterationTime(elapsed);
    figures.floorMessages += static_cast<double>(n);
    figures.floorSeconds += elapsed;
    state.counters["msg/s"] = static_cast<double>(n) / elapsed;
    state.counters["MiB/s"] = static_cast<double>(n) * benchsupport::kContentSize / kMiB / elapsed;
  }
}

const char* verdict(bool ok) {
  return ok ? "ok" : "MISSED";
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", /*overwrite=*/0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 2;
  }
  QApplication app(argc, argv);

  const auto once = [](benchmark::internal::Benchmark* b) {
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  once(benchmark::RegisterBenchmark("pipe_floor/64MiB", pipeFloor));
  once(benchmark::RegisterBenchmark("workstation/64MiB/no_session",
                                    [](benchmark::State& s) { workstation(s, false); }));
  once(benchmark::RegisterBenchmark("storage_floor/before", storageFloor));
  once(benchmark::RegisterBenchmark("workstation/64MiB/session",
                                    [](benchmark::State& s) { workstation(s, true); }));
  once(benchmark::RegisterBenchmark("storage_floor/after", storageFloor));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  if (!figures.errors.empty() || figures.noSession == 0 || figures.session == 0 ||
      figures.floorSeconds == 0) {
    std::printf("\nstream_bench: not every run completed\n");
    return 2;
  }
  const double floorMsgs = figures.floorMessages / figures.floorSeconds;
  const double floorMiBs = floorMsgs * benchsupport::kContentSize / kMiB;
  const double share = figures.session / floorMiBs;
  const double stall = std::max(figures.stallNoSessionMs, figures.stallSessionMs);
  const double peak = peakMiB();
  const bool noSessionOk = figures.noSession >= kTargetNoSessionMiBs;
  const bool sessionOk = share >= kTargetSessionShare;
  const bool stallOk = stall <= kTargetStallMs;
  const bool peakOk = peak < kTargetPeakMiB;

  std::printf("\n64 MiB in 100-byte lines:\n");
  std::printf("  pipe floor (plain pipe, 4096-byte reads):   %8.1f MiB/s\n", figures.pipeFloor);
  std::printf("  workstation, no session:                    %8.1f MiB/s  (target >= %.0f): %s\n",
              figures.noSession, kTargetNoSessionMiBs, verdict(noSessionOk));
  std::printf("  storage floor (bare C API, 4096-byte saves): %7.2f MiB/s  (%.1f messages/s)\n",
              floorMiBs, floorMsgs);
  std::printf(
      "  workstation, with a session:                %8.2f MiB/s  = %.3f of the storage floor "
      "(target >= %.2f): %s\n",
      figures.session, share, kTargetSessionShare, verdict(sessionOk));
  std::printf(
      "  longest event-loop stall (5 ms timer):      %8.1f ms     (no session %.1f, session "
      "%.1f; target <= %.0f): %s\n",
      stall, figures.stallNoSessionMs, figures.stallSessionMs, kTargetStallMs, verdict(stallOk));
  std::printf("  peak memory (VmHWM):                        %8.1f MiB    (target < %.0f): %s\n",
              peak, kTargetPeakMiB, verdict(peakOk));
  return noSessionOk && sessionOk && stallOk && peakOk ? 0 : 1;
}
