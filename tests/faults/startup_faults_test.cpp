// Broken files at start-up: the real program, with HOME in a temporary
// directory on the offscreen platform, and the real store and configuration
// in-process. Each case says what the user sees and checks that nothing
// already stored is lost.

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/common/fs.h"
#include "internal/config/config.h"
#include "internal/config/config_internal.h"
#include "internal/storage/store.h"
#include "internal/storage/test_db.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/lock_holder.h"
#include "tests/support/test_support.h"

namespace faults {
namespace {

using namespace std::chrono_literals;
using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteAll;

// The permission bits of files bind this thread even when the tests run as
// root, as they bind the ordinary user the program is made for.
class ScopedPermissionChecks {
 public:
  ScopedPermissionChecks() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) {
      return;
    }
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      reduced[0].effective &= ~(1u << cap);
    }
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ScopedPermissionChecks(const ScopedPermissionChecks&) = delete;
  ScopedPermissionChecks& operator=(const ScopedPermissionChecks&) = delete;
  ~ScopedPermissionChecks() {
    if (active_) {
      ::syscall(SYS_capset, &header_, saved_);
    }
  }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool active_ = false;
};

// The files of one home directory.
struct Home {
  TempDir dir;
  const std::string dataDir = dir.path() + "/Library/Application Support/Quillmere";
  const std::string configPath = dataDir + "/config.json";
  const std::string keyPath = dataDir + "/config.enc";
  const std::string dbPath = dataDir + "/quillmere.db";
};

// Every row of both tables, as text.
std::vector<storage::testdb::Row> Rows(const std::string& dbPath) {
  auto rows = storage::testdb::Query(dbPath, "SELECT * FROM sessions ORDER BY id");
  auto messages = storage::testdb::Query(dbPath, "SELECT * FROM messages ORDER BY id");
  rows.insert(rows.end(), messages.begin(), messages.end());
  return rows;
}

// A database in dir holding one session with a line of the user and an
// answer of the tool.
void StoreSession(const std::string& dir) {
  EXPECT_TRUE(common::MkdirAll(dir, 0700));
  auto store = storage::NewSQLiteStore(dir);
  ASSERT_TRUE(store) << store.error().message();
  const auto now = storage::Clock::now();
  EXPECT_TRUE((*store)->CreateSession({.ID = "s1",
                                       .ToolType = "rozu",
                                       .Title = "before the fault",
                                       .CreatedAt = now,
                                       .UpdatedAt = now,
                                       .Messages = {},
                                       .Metadata = std::map<std::string, nlohmann::json>{}}));
  for (const auto& [id, role, content] :
       {std::tuple{"m1", "user", "explain main.cpp"},
        std::tuple{"m2", "assistant", "It starts the program."}}) {
    EXPECT_TRUE((*store)->SaveMessage(
        {.ID = id, .SessionID = "s1", .Role = role, .Content = content, .Timestamp = now}));
  }
  EXPECT_TRUE((*store)->Close());
  EXPECT_EQ(Rows(dir + "/quillmere.db").size(), 3u);
}

// How one run of the program went.
struct ProgramRun {
  // The exit status, or -1 when the program did not exit normally in time.
  int status = -1;
  // Whether it got as far as its window, where SIGTERM closes the window.
  bool reachedWindow = false;
  // The messages of its log lines, without their date and time. The GUI
  // toolkit's own warnings on the same stream are left out.
  std::vector<std::string> log;
  std::string stderrText;
  std::chrono::steady_clock::duration took{};
};

// The content of every file under dir, by path; directories map to "/".
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    files[entry.path()] = entry.is_directory() ? "/" : ReadAll(entry.path());
  }
  return files;
}

// Whether the process has its own handler for sig: the program sets the one
// for SIGTERM right before it shows its window.
bool Catches(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("SigCgt:")) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    }
  }
  return false;
}

// Runs the program until it ends by itself, or, once it shows its window,
// until SIGTERM ends it.
ProgramRun RunProgram(const Home& home, int quitSignal = SIGTERM) {
  TempDir runtimeDir;
  std::vector<std::string> argv = {ROZU_BINARY};
  if (::geteuid() == 0) {
    // Run with the rights of an ordinary user, for whom permission bits count.
    argv.insert(argv.begin(),
                {"setpriv", "--bounding-set", "-dac_override,-dac_read_search,-fowner", "--"});
  }
  const std::string out = runtimeDir / "rozu.out";
  const std::string err = runtimeDir / "rozu.err";
  const auto begun = std::chrono::steady_clock::now();
  ProgramRun run;
  {
    // Nothing the program makes lands beside the test.
    testsupport::ScopedChdir workingDirectory(runtimeDir.path());
    e2e::Child program(argv,
                       {{"HOME", home.dir.path()},
                        {"QT_QPA_PLATFORM", "offscreen"},
                        {"XDG_RUNTIME_DIR", runtimeDir.path()}},
                       out, err);
    e2e::Eventually([&] { return !program.Running() || Catches(program.pid(), quitSignal); }, 60s);
    if (program.Running()) {
      run.reachedWindow = true;
      program.Signal(quitSignal);
    }
    const std::optional<int> status = program.Wait(60s);
    if (status && WIFEXITED(*status)) {
      run.status = WEXITSTATUS(*status);
    }
  }
  run.took = std::chrono::steady_clock::now() - begun;
  run.stderrText = ReadAll(err);
  static const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
  std::istringstream lines(run.stderrText);
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, match, stamped)) {
      run.log.push_back(match[1]);
    }
  }
  return run;
}

struct StartupCase {
  std::string name;
  // Lays out the files of the case; what it returns is held while the
  // program runs.
  std::function<std::shared_ptr<void>(const Home&)> prepare;
  // True: the program shows its window and ends with status 0 on SIGTERM;
  // false: it ends by itself with status 1 and shows no window.
  bool showsWindow;
  // The messages of the log, in order.
  std::function<std::vector<std::string>(const Home&)> log;
  // What the run must have left; every file that was there before is
  // checked to be unchanged besides.
  std::function<void(const Home&)> kept;
  // How long the program takes at least before it ends.
  std::chrono::seconds waitsAtLeast{0};
};

void PrintTo(const StartupCase& c, std::ostream* os) {
  *os << c.name;
}

// A key file for the one key "qm-Stored1", written as if on the host given
// (nullopt: this host).
void WriteKeyFile(const Home& home, std::optional<std::string> host) {
  ASSERT_TRUE(common::MkdirAll(home.dataDir, 0700));
  if (host) {
    config::detail::setHostnameSourceForTesting([host] { return host; });
  }
  auto saved = config::detail::saveEncryptedAPIKey("qm-Stored1");
  config::detail::setHostnameSourceForTesting({});
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_TRUE(Exists(home.keyPath));
}

// The defaults were used: the database is where they put it, and nowhere else.
void UsedTheDefaults(const Home& home) {
  EXPECT_TRUE(Exists(home.dbPath));
  EXPECT_EQ(Rows(home.dbPath).size(), 0u);
}

std::shared_ptr<void> Nothing() {
  return nullptr;
}

std::vector<StartupCase> StartupCases() {
  // A configuration file that is fine in itself.
  auto configText = [](const Home& home) {
    return R"({"data_dir":")" + home.dataDir + R"(","theme":"dark","auto_save":true})";
  };
  return {
      // The login screen, after one log line; config.json stays as it is.
      {"ConfigIsADirectory_LogsOneLineAndShowsTheLoginScreen",
       [](const Home& home) {
         EXPECT_TRUE(common::MkdirAll(home.configPath, 0700));
         return Nothing();
       },
       true,
       [](const Home& home) {
         return std::vector<std::string>{"Failed to load config: failed to read config: read " +
                                         home.configPath + ": Is a directory, using defaults"};
       },
       [](const Home& home) {
         struct stat st {};
         EXPECT_EQ(::stat(home.configPath.c_str(), &st), 0);
         EXPECT_TRUE(S_ISDIR(st.st_mode));
         UsedTheDefaults(home);
       }},

      // The login screen, after one log line; the empty file stays.
      {"EmptyConfig_LogsOneLineAndShowsTheLoginScreen",
       [](const Home& home) {
         EXPECT_TRUE(common::MkdirAll(home.dataDir, 0700));
         WriteAll(home.configPath, "");
         return Nothing();
       },
       true,
       [](const Home&) {
         return std::vector<std::string>{
             "Failed to load config: failed to parse config: parse error at line 1, column 1: "
             "syntax error while parsing value - unexpected end of input; expected '[', '{', or "
             "a literal, using defaults"};
       },
       [](const Home& home) {
         EXPECT_EQ(ReadAll(home.configPath), "");
         UsedTheDefaults(home);
       }},

      // The login screen, after one log line; none of the file is used, not
      // even its data directory, and the file stays as it is.
      {"ConfigWithAWrongType_LogsOneLineAndUsesNoneOfTheFile",
       [](const Home& home) {
         EXPECT_TRUE(common::MkdirAll(home.dataDir, 0700));
         EXPECT_TRUE(common::MkdirAll(home.dir / "elsewhere", 0700));
         WriteAll(home.configPath,
                  R"({"data_dir":")" + home.dir / "elsewhere" + R"(","auto_save":"yes"})");
         return Nothing();
       },
       true,
       [](const Home&) {
         return std::vector<std::string>{
             "Failed to load config: failed to parse config: wrong type for \"auto_save\": "
             "expected a boolean, got a string, using defaults"};
       },
       [](const Home& home) {
         EXPECT_EQ(ReadAll(home.configPath),
                   R"({"data_dir":")" + home.dir / "elsewhere" + R"(","auto_save":"yes"})");
         EXPECT_FALSE(Exists(home.dir / "elsewhere/quillmere.db"));
         UsedTheDefaults(home);
       }},

      // The login screen, silently; the key file stays and still opens on the
      // host that wrote it.
      {"KeyFileFromAnotherHost_ShowsTheLoginScreenSilently",
       [configText](const Home& home) {
         WriteKeyFile(home, "another-host");
         WriteAll(home.configPath, configText(home));
         auto loaded = config::LoadConfig();
         EXPECT_TRUE(loaded) << loaded.error().message();
         EXPECT_EQ(loaded.value_or(config::Config{}).APIKey, "");
         return Nothing();
       },
       true, [](const Home&) { return std::vector<std::string>{}; },
       [](const Home& home) {
         config::detail::setHostnameSourceForTesting(
             [] { return std::optional<std::string>("another-host"); });
         auto there = config::LoadConfig();
         config::detail::setHostnameSourceForTesting({});
         ASSERT_TRUE(there) << there.error().message();
         EXPECT_EQ(there->APIKey, "qm-Stored1");
         EXPECT_TRUE(Exists(home.dbPath));
       }},

      // The login screen, silently; the cut key file stays until the next
      // login writes a new one.
      {"KeyFileCutShort_ShowsTheLoginScreenSilently",
       [configText](const Home& home) {
         WriteKeyFile(home, std::nullopt);
         WriteAll(home.configPath, configText(home));
         auto whole = config::LoadConfig();
         EXPECT_EQ(whole.value_or(config::Config{}).APIKey, "qm-Stored1");
         std::string cut = ReadAll(home.keyPath);
         cut.pop_back();
         WriteAll(home.keyPath, cut);
         auto loaded = config::LoadConfig();
         EXPECT_TRUE(loaded) << loaded.error().message();
         EXPECT_EQ(loaded.value_or(config::Config{}).APIKey, "");
         return Nothing();
       },
       true, [](const Home&) { return std::vector<std::string>{}; }, [](const Home&) {}},

      // The window, as usual: opening and checking the schema write nothing.
      // Saves fail later (see ReadOnlyDataDirectory_SavesFailAndTheStoredRowsStay).
      {"ReadOnlyDataDirectory_ShowsTheWindowAndKeepsTheRows",
       [](const Home& home) {
         StoreSession(home.dataDir);
         EXPECT_EQ(::chmod(home.dataDir.c_str(), 0500), 0);
         return Nothing();
       },
       true, [](const Home&) { return std::vector<std::string>{}; },
       [](const Home& home) {
         EXPECT_EQ(::chmod(home.dataDir.c_str(), 0700), 0);
         EXPECT_EQ(Rows(home.dbPath).size(), 3u);
         EXPECT_FALSE(Exists(home.dbPath + "-journal"));
       }},

      // At the first start, a read-only data directory cannot take the new
      // database: no window, one log line, status 1.
      {"ReadOnlyDataDirectoryWithoutDatabase_EndsWithStatusOneAndNoWindow",
       [](const Home& home) {
         EXPECT_TRUE(common::MkdirAll(home.dataDir, 0700));
         EXPECT_EQ(::chmod(home.dataDir.c_str(), 0500), 0);
         return Nothing();
       },
       false,
       [](const Home&) {
         return std::vector<std::string>{
             "Failed to initialize storage: unable to open database file"};
       },
       [](const Home& home) {
         EXPECT_EQ(::chmod(home.dataDir.c_str(), 0700), 0);
         EXPECT_FALSE(Exists(home.dbPath));
       }},

      // No window; one log line, and the program ends with status 1.
      {"MissingDataDirectory_EndsWithStatusOneAndNoWindow",
       [](const Home& home) {
         EXPECT_TRUE(common::MkdirAll(home.dataDir, 0700));
         WriteAll(home.configPath, R"({"data_dir":")" + home.dir / "missing" + R"("})");
         return Nothing();
       },
       false,
       [](const Home&) {
         return std::vector<std::string>{
             "Failed to initialize storage: unable to open database file"};
       },
       [](const Home& home) { EXPECT_FALSE(Exists(home.dir / "missing")); }},

      // No window; one log line, and the program ends with status 1. The file
      // is left exactly as it was, for the user to rescue.
      {"GarbageDatabase_EndsWithStatusOneAndLeavesTheFileAlone",
       [](const Home& home) {
         EXPECT_TRUE(common::MkdirAll(home.dataDir, 0700));
         std::string garbage;
         for (int i = 0; i < 512; ++i) {
           garbage += "not a database " + std::to_string(i) + "\n";
         }
         WriteAll(home.dbPath, garbage);
         return Nothing();
       },
       false,
       [](const Home&) {
         return std::vector<std::string>{"Failed to initialize storage: file is not a database"};
       },
       [](const Home& home) { EXPECT_FALSE(Exists(home.dbPath + "-journal")); }},

      // No window: the program waits out the busy timeout (5 s), logs one
      // line and ends with status 1; the other program's rows stay.
      {"DatabaseLockedByAnotherProcess_EndsWithStatusOneAfterTheBusyTimeout",
       [](const Home& home) -> std::shared_ptr<void> {
         StoreSession(home.dataDir);
         auto holder = std::make_shared<testsupport::LockHolder>(ROZU_LOCK_HOLDER, home.dbPath);
         EXPECT_TRUE(holder->WaitLocked());
         return holder;
       },
       false,
       [](const Home&) {
         return std::vector<std::string>{"Failed to initialize storage: database is locked"};
       },
       [](const Home& home) { EXPECT_EQ(Rows(home.dbPath).size(), 3u); }, 4s},
  };
}

class StartupFaultTest : public ::testing::TestWithParam<StartupCase> {
 protected:
  Home home;
  // The in-process parts read the same home as the program.
  ScopedEnv homeEnv{"HOME", home.dir.path()};
};

TEST_P(StartupFaultTest, Runs) {
  const StartupCase& c = GetParam();
  std::shared_ptr<void> held = c.prepare(home);
  ASSERT_FALSE(HasFailure());
  const auto before = Files(home.dir.path());

  const ProgramRun run = RunProgram(home);
  held.reset();

  if (c.showsWindow) {
    EXPECT_TRUE(run.reachedWindow) << run.stderrText;
    EXPECT_EQ(run.status, 0) << run.stderrText;
  } else {
    EXPECT_FALSE(run.reachedWindow) << run.stderrText;
    EXPECT_EQ(run.status, 1) << run.stderrText;
  }
  EXPECT_EQ(run.log, c.log(home)) << run.stderrText;
  EXPECT_GE(run.took, c.waitsAtLeast);
  c.kept(home);
  // Nothing that was there before is lost or changed, byte for byte.
  const auto after = Files(home.dir.path());
  for (const auto& [path, content] : before) {
    auto it = after.find(path);
    ASSERT_NE(it, after.end()) << path << " is gone";
    EXPECT_TRUE(it->second == content) << path << " changed";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupFaultTest, ::testing::ValuesIn(StartupCases()),
                         [](const auto& test) { return test.param.name; });

// SIGINT and SIGHUP end the program as SIGTERM does: the window closes and
// the normal shutdown runs.
TEST(QuitSignalTest, InterruptAndHangUpCloseTheWindowWithStatusZero) {
  for (int quitSignal : {SIGINT, SIGHUP}) {
    Home home;
    const ProgramRun run = RunProgram(home, quitSignal);
    EXPECT_TRUE(run.reachedWindow) << strsignal(quitSignal) << "\n" << run.stderrText;
    EXPECT_EQ(run.status, 0) << strsignal(quitSignal) << "\n" << run.stderrText;
    EXPECT_EQ(run.log, std::vector<std::string>{}) << strsignal(quitSignal);
  }
}

// Saving into a read-only data directory: the rollback journal cannot be
// created beside the database, so "New Session" shows "Error creating
// session: attempt to write a readonly database" in the pane, and the lines
// and tool output shown from then on are not recorded. The rows stored
// before stay, and the store keeps working once the directory is writable.
TEST(StoreFaultTest, ReadOnlyDataDirectory_SavesFailAndTheStoredRowsStay) {
  TempDir dir;
  const std::string dbPath = dir / "quillmere.db";
  StoreSession(dir.path());
  const auto before = Rows(dbPath);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  const auto now = storage::Clock::now();
  const storage::Message message{
      .ID = "m3", .SessionID = "s1", .Role = "user", .Content = "lost?", .Timestamp = now};
  auto opened = storage::NewSQLiteStore(dir.path());
  ASSERT_TRUE(opened) << opened.error().message();
  auto& store = **opened;
  {
    ScopedPermissionChecks asAnOrdinaryUser;
    auto created = store.CreateSession({.ID = "s2",
                                        .ToolType = "rozu",
                                        .Title = "after the fault",
                                        .CreatedAt = now,
                                        .UpdatedAt = now,
                                        .Messages = {},
                                        .Metadata = std::map<std::string, nlohmann::json>{}});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "attempt to write a readonly database");
    auto saved = store.SaveMessage(message);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "attempt to write a readonly database");
  }
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  EXPECT_FALSE(Exists(dbPath + "-journal"));
  EXPECT_EQ(Rows(dbPath), before);

  auto retried = store.SaveMessage(message);
  EXPECT_TRUE(retried) << retried.error().message();
  EXPECT_TRUE(store.Close());
  EXPECT_EQ(Rows(dbPath).size(), before.size() + 1);
}

}  // namespace
}  // namespace faults
