// A tool's output flowing through a real workstation (offscreen platform): a
// tool writes 64 MiB in lines of 100 bytes, and the workstation shows it in
// its pane, without a session and then recording it in one. Measured in the
// same run, for comparison: the same bytes through a plain pipe to nothing
// (the pipe floor), and the store's save made straight on the SQLite C API
// (the storage floor), alone and on a thread alongside the recorded stream:
// on a shared machine the disk's pace changes by a factor of ten from one
// minute to the next, so the stream is held against the floor of the same
// moment. While the workstation runs, a 5 ms timer measures how late the
// event loop serves it; a stall is lateness while the event thread was busy,
// as the whole process is at times not scheduled for a while, which is
// printed beside it.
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
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stop_token>
#include <string>
#include <thread>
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
constexpr double kStorageFloorAloneSeconds = 10;
constexpr int kStallTimerMs = 5;

constexpr double kTargetNoSessionMiBs = 20;
constexpr double kTargetSessionShare = 0.8;
constexpr double kTargetStallMs = 50;
constexpr double kTargetPeakMiB = 300;

struct Figures {
  double pipeFloor = 0;  // MiB/s
  double noSession = 0;  // MiB/s
  double session = 0;    // MiB/s
  // The bare loop's rate in messages per second: alone, just before the
  // recorded stream, and alongside it.
  double floorAlone = 0;
  double floorAlongside = 0;
  // Per run: the timer's worst lateness, and the worst lateness during
  // which the event thread itself was busy.
  double lateNoSessionMs = 0;
  double lateSessionMs = 0;
  double stallNoSessionMs = 0;
  double stallSessionMs = 0;
  std::vector<std::string> errors;
};
Figures figures;

double seconds(Stopwatch::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The CPU time the calling thread has used, in milliseconds.
double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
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

// The store's save made straight on the SQLite C API, 4096-byte messages in
// a loop, on a database file of its own.
class BareLoop {
 public:
  // An empty text when all is well, else the error.
  std::string Open() {
    if (auto error = benchsupport::MakeStoreFile(dir_ / "bare", session_); !error.empty()) {
      return error;
    }
    return bare_.Open(dir_ / "bare/quillmere.db");
  }

  // Saves until stop is requested or maxSeconds have passed. An empty text
  // when all is well, else the error.
  std::string Run(std::stop_token stop, double maxSeconds) {
    const auto start = Stopwatch::now();
    std::string error;
    while (!stop.stop_requested() && seconds(Stopwatch::now() - start) < maxSeconds) {
      error = bare_.Save(benchsupport::MessageID(messages_), session_.ID, "assistant", content_,
                         messages_);
      if (!error.empty()) {
        break;
      }
      ++messages_;
    }
    seconds_ = seconds(Stopwatch::now() - start);
    return error;
  }

  double rate() const { return seconds_ > 0 ? static_cast<double>(messages_) / seconds_ : 0; }
  double elapsedSeconds() const { return seconds_; }

 private:
  testsupport::TempDir dir_;
  const storage::Session session_ = benchsupport::BenchSession();
  const std::string content_ = benchsupport::MakeContent();
  benchsupport::BareWriter bare_;
  std::uint64_t messages_ = 0;
  double seconds_ = 0;
};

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
    double worstLateMs = 0;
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
      double cpuAtTick = 0;
      QObject::connect(&clock, &QTimer::timeout, &loop, [&] {
        const double late = static_cast<double>(sinceTick.nsecsElapsed()) / 1e6 - kStallTimerMs;
        const double cpu = threadCpuMs();
        worstLateMs = std::max(worstLateMs, late);
        // A late tick while the thread hardly ran is the machine's doing (the
        // process was not scheduled), not the event loop's.
        worstStallMs = std::max(worstStallMs, std::min(late, cpu - cpuAtTick));
        sinceTick.restart();
        cpuAtTick = cpu;
        if (!rozu::RozuUITestPeer::hasTool(*ui)) {
          loop.quit();
        }
      });
      // With a session, the bare loop runs on a thread beside the stream, on
      // the same disk at the same time: a shared machine's disk changes its
      // pace by a factor of ten from one minute to the next.
      BareLoop alongside;
      std::string alongsideError;
      std::jthread alongsideTask;
      if (session) {
        if (alongsideError = alongside.Open(); !alongsideError.empty()) {
          fail(state, alongsideError);
          return;
        }
        alongsideTask = std::jthread([&](std::stop_token stop) {
          alongsideError = alongside.Run(stop, std::numeric_limits<double>::infinity());
        });
      }
      const auto start = Stopwatch::now();
      ui->startTool("codex");
      if (!rozu::RozuUITestPeer::hasTool(*ui)) {
        fail(state, "the tool did not start");
        return;
      }
      sinceTick.start();
      cpuAtTick = threadCpuMs();
      clock.start();
      loop.exec();
      elapsed = seconds(Stopwatch::now() - start);
      clock.stop();
      if (alongsideTask.joinable()) {
        alongsideTask.request_stop();
        alongsideTask.join();
        if (!alongsideError.empty()) {
          fail(state, alongsideError);
          return;
        }
        figures.floorAlongside = alongside.rate();
        state.counters["floor_MiB/s"] = alongside.rate() * benchsupport::kContentSize / kMiB;
      }

      // The pane's last 100 characters, from its last blocks.
      QTextBlock block = window.findChild<QPlainTextEdit*>(QStringLiteral("terminalOutput"))
                             ->document()
                             ->lastBlock();
      QString tail = block.text();
      for (block = block.previous(); block.isValid() && tail.size() < 100;
           block = block.previous()) {
        tail = block.text() + QLatin1Char('\n') + tail;
      }
      // Lines within a block are joined by the line separator.
      lastLine =
          tail.replace(QChar(QChar::LineSeparator), QLatin1Char('\n')).right(100).toStdString();
    }
    (void)(*store)->Close();

    std::string expectedLast;
    rozu::AppendStreamText(expectedLast, kStreamBytes - 100, 100);
    if (lastLine != expectedLast) {
      fail(state, "the pane does not end with the stream's last 100 bytes");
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
    state.counters["late_ms"] = worstLateMs;
    state.counters["stall_ms"] = worstStallMs;
    state.counters["peak_MiB"] = peakMiB();
    (session ? figures.session : figures.noSession) = rate;
    (session ? figures.stallSessionMs : figures.stallNoSessionMs) = worstStallMs;
    (session ? figures.lateSessionMs : figures.lateNoSessionMs) = worstLateMs;
  }
}

// The bare loop alone, for a while.
void storageFloorAlone(benchmark::State& state) {
  for (auto _ : state) {
    BareLoop loop;
    std::string error = loop.Open();
    if (error.empty()) {
      error = loop.Run(std::stop_token(), kStorageFloorAloneSeconds);
    }
    if (!error.empty()) {
      fail(state, error);
      return;
    }
    state.SetIterationTime(loop.elapsedSeconds());
    figures.floorAlone = loop.rate();
    state.counters["msg/s"] = loop.rate();
    state.counters["MiB/s"] = loop.rate() * benchsupport::kContentSize / kMiB;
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
  once(benchmark::RegisterBenchmark("storage_floor/alone", storageFloorAlone));
  once(benchmark::RegisterBenchmark("workstation/64MiB/session",
                                    [](benchmark::State& s) { workstation(s, true); }));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  if (!figures.errors.empty() || figures.noSession == 0 || figures.session == 0 ||
      figures.floorAlongside == 0) {
    std::printf("\nstream_bench: not every run completed\n");
    return 2;
  }
  const auto mibs = [](double messagesPerSecond) {
    return messagesPerSecond * benchsupport::kContentSize / kMiB;
  };
  const double share = figures.session / mibs(figures.floorAlongside);
  const double stall = std::max(figures.stallNoSessionMs, figures.stallSessionMs);
  const double peak = peakMiB();
  const bool noSessionOk = figures.noSession >= kTargetNoSessionMiBs;
  const bool sessionOk = share >= kTargetSessionShare;
  const bool stallOk = stall <= kTargetStallMs;
  const bool peakOk = peak < kTargetPeakMiB;

  std::printf("\n64 MiB in 100-byte lines:\n");
  std::printf("  pipe floor (plain pipe, 4096-byte reads):     %8.1f MiB/s\n", figures.pipeFloor);
  std::printf("  workstation, no session:                      %8.1f MiB/s  (target >= %.0f): %s\n",
              figures.noSession, kTargetNoSessionMiBs, verdict(noSessionOk));
  std::printf("  storage floor alone (bare C API, 4096 B):     %8.2f MiB/s  (%.1f messages/s)\n",
              mibs(figures.floorAlone), figures.floorAlone);
  std::printf("  storage floor alongside the recorded stream:  %8.2f MiB/s  (%.1f messages/s)\n",
              mibs(figures.floorAlongside), figures.floorAlongside);
  std::printf(
      "  workstation, with a session:                  %8.2f MiB/s  = %.3f of the floor alongside "
      "(target >= %.2f): %s\n",
      figures.session, share, kTargetSessionShare, verdict(sessionOk));
  std::printf(
      "  longest event-loop stall (thread busy):       %8.1f ms     (no session %.1f, session "
      "%.1f; target <= %.0f): %s\n",
      stall, figures.stallNoSessionMs, figures.stallSessionMs, kTargetStallMs, verdict(stallOk));
  std::printf(
      "  the 5 ms timer's worst lateness, any cause:   %8.1f ms     (no session %.1f, session "
      "%.1f)\n",
      std::max(figures.lateNoSessionMs, figures.lateSessionMs), figures.lateNoSessionMs,
      figures.lateSessionMs);
  std::printf("  peak memory (VmHWM):                          %8.1f MiB    (target < %.0f): %s\n",
              peak, kTargetPeakMiB, verdict(peakOk));
  return noSessionOk && sessionOk && stallOk && peakOk ? 0 : 1;
}
