// The real program in a real X server, driven from the keyboard with xdotool,
// with HOME in a temporary directory.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <csignal>
#include <filesystem>
#include <regex>

#include "tests/e2e/e2e_support.h"
#include "tests/support/test_support.h"

namespace e2e {
namespace {

using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

constexpr char kTitle[] = "Quillmere Rozu v1.0.1";
constexpr char kEmail[] = "demo@quillmere.test";
constexpr char kPassword[] = "correct horse";

// The local account service, on a free loopback port.
class DevServer {
 public:
  explicit DevServer(const TempDir& dir)
      : child_({ROZU_DEVSERVER, "--listen", "127.0.0.1", "--port", "0", "--account",
                std::string(kEmail) + ":" + kPassword},
               {}, dir / "devserver.out", dir / "devserver.err") {
    const std::string out = dir / "devserver.out";
    Eventually([&] { return ReadAll(out).find('\n') != std::string::npos; });
    const std::string text = ReadAll(out);
    baseURL_ = text.substr(0, text.find('\n'));
  }
  const std::string& baseURL() const { return baseURL_; }

 private:
  Child child_;
  std::string baseURL_;
};

// The rows of a query on the program's database, each column as text; empty
// while the database cannot be read.
std::vector<std::vector<std::string>> query(const std::string& path, const char* sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
          row.emplace_back(text != nullptr ? text : "");
        }
        rows.push_back(std::move(row));
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

class AppTest : public ::testing::Test {
 protected:
  // Starts the program; returns it once its window is shown and focused.
  std::unique_ptr<Child> start() {
    auto app = std::make_unique<Child>(
        std::vector<std::string>{ROZU_BINARY},
        std::map<std::string, std::string>{{"HOME", home.path()},
                                           {"DISPLAY", x.display()},
                                           {"QT_QPA_PLATFORM", "xcb"},
                                           {"NO_PROXY", "*"},
                                           {"XDG_RUNTIME_DIR", runtimeDir.path()},
                                           {"NO_AT_BRIDGE", "1"}},
        home / "rozu.out", home / "rozu.err");
    window = WaitForWindow(x.display(), kTitle, 30s).value_or("");
    EXPECT_FALSE(window.empty()) << "no window; log:\n" << log();
    if (!window.empty()) {
      FocusWindow(x.display(), window);
    }
    return app;
  }

  std::string log() { return ReadAll(home / "rozu.err"); }

  void writeConfig(const std::string& text) {
    std::filesystem::create_directories(dataDir);
    WriteAll(dataDir + "/config.json", text);
  }

  // Waits for a dialog window with this title, then dismisses it.
  bool dialogShown(const std::string& title) {
    const std::optional<std::string> dialog = WaitForWindow(x.display(), title, 20s);
    if (!dialog) {
      return false;
    }
    FocusWindow(x.display(), *dialog);
    PressKeys(x.display(), {"Return"});
    Eventually([&] { return !WaitForWindow(x.display(), title, 0ms).has_value(); }, 10s);
    FocusWindow(x.display(), window);
    return true;
  }

  // The login form has the focus in its email entry: email, password, Login.
  bool showsLoginScreen() {
    PressKeys(x.display(), {"Tab", "Tab", "space"});
    return dialogShown("Error");
  }

  // The workstation has the focus in its command entry; five steps on, past
  // Execute, New Session, Stop Tool and Settings, is About.
  bool showsWorkstation() {
    PressKeys(x.display(), {"Tab", "Tab", "Tab", "Tab", "Tab", "space"});
    return dialogShown("About");
  }

  // Signs in from the login form. The workstation is put in the window right
  // after the key file and then config.json have been written.
  bool logIn() {
    const std::string before = ReadAll(dataDir + "/config.json");
    TypeText(x.display(), kEmail);
    PressKeys(x.display(), {"Tab"});
    TypeText(x.display(), kPassword);
    PressKeys(x.display(), {"Tab", "space"});
    return Eventually([&] {
      return Exists(dataDir + "/config.enc") && ReadAll(dataDir + "/config.json") != before;
    });
  }

  // Closes the window the way a window manager does and returns the exit
  // status.
  std::optional<int> closeWindow(Child& app) {
    e2e::Run({ROZU_CLOSE_WINDOW, window}, x.display());
    const std::optional<int> status = app.Wait(30s);
    if (!status || !WIFEXITED(*status)) {
      return std::nullopt;
    }
    return WEXITSTATUS(*status);
  }

  // Points config.json at the service and its data directory, and installs
  // the sample tool as each of these tools.
  void prepare(const DevServer& service, const std::vector<std::string>& tools) {
    writeConfig(R"({"api_base_url":")" + service.baseURL() + R"(","data_dir":")" + dataDir +
                R"("})");
    for (const std::string& tool : tools) {
      const std::string bin = dataDir + "/tools/" + tool + "/bin";
      std::filesystem::create_directories(bin);
      std::filesystem::create_symlink(ROZU_SAMPLE_TOOL, bin + "/" + tool);
    }
  }

  // Waits until the program has a child and the sample tool's greeting as
  // "OpenAI Codex" is recorded; returns the children, or none on time-out.
  std::vector<pid_t> codexStarted(Child& app) {
    std::vector<pid_t> tools;
    if (!Eventually([&] {
          tools = ChildrenOf(app.pid()).live;
          return !tools.empty();
        }) ||
        !Eventually([&] { return recorded("assistant", "playing OpenAI Codex CLI"); })) {
      return {};
    }
    return tools;
  }

  // The program's database, as it is at the moment.
  std::vector<std::vector<std::string>> sessions() {
    return query(dbPath, "SELECT id FROM sessions");
  }
  std::vector<std::vector<std::string>> messages() {
    return query(dbPath, "SELECT session_id, role, content FROM messages ORDER BY rowid");
  }
  bool recorded(const std::string& role, const std::string& text) {
    for (const auto& row : messages()) {
      if (row[1] == role && row[2].find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  TempDir home;
  TempDir runtimeDir;
  XServer x;
  std::string window;
  const std::string dataDir = home.path() + "/Library/Application Support/Quillmere";
  const std::string dbPath = dataDir + "/quillmere.db";
};

TEST_F(AppTest, FirstStartShowsTheLoginScreenInATitledWindowOfInitialSize) {
  auto app = start();
  ASSERT_FALSE(window.empty());
  const Size size = WindowSize(x.display(), window);
  EXPECT_EQ(size.width, 1400);
  EXPECT_EQ(size.height, 900);
  EXPECT_TRUE(showsLoginScreen());
  EXPECT_EQ(closeWindow(*app), 0);
  EXPECT_EQ(log(), "");
  EXPECT_TRUE(Exists(dataDir));
  EXPECT_FALSE(Exists(dataDir + "/config.json"));
}

TEST_F(AppTest, LoginStoresTheKeyAndTheNextStartGoesStraightToTheWorkstation) {
  DevServer service(home);
  writeConfig(R"({"api_base_url":")" + service.baseURL() + R"(","data_dir":")" + dataDir +
              R"(","theme":"dark","language":"en-US","auto_save":true})");
  {
    auto app = start();
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(logIn());
    EXPECT_TRUE(showsWorkstation());
    EXPECT_EQ(closeWindow(*app), 0);
  }
  EXPECT_EQ(ReadAll(dataDir + "/config.json").find("qm-"), std::string::npos);
  {
    auto app = start();
    ASSERT_FALSE(window.empty());
    EXPECT_TRUE(showsWorkstation());
    EXPECT_EQ(closeWindow(*app), 0);
  }
  EXPECT_EQ(log(), "");
}

TEST_F(AppTest, UnparsableConfigIsLoggedOnceAndTheDefaultsAreUsed) {
  writeConfig("{not json");
  auto app = start();
  ASSERT_FALSE(window.empty());
  EXPECT_TRUE(showsLoginScreen());
  EXPECT_EQ(closeWindow(*app), 0);
  const std::string text = log();
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed to load config: )"
                       R"(failed to parse config: [^\n]+, using defaults\n)")))
      << text;
}

TEST_F(AppTest, StoreThatCannotBeOpenedEndsWithStatusOneAndNoWindow) {
  writeConfig(R"({"data_dir":")" + home.path() + R"(/missing/dir"})");
  Child app({ROZU_BINARY},
            {{"HOME", home.path()},
             {"DISPLAY", x.display()},
             {"QT_QPA_PLATFORM", "xcb"},
             {"XDG_RUNTIME_DIR", runtimeDir.path()}},
            home / "rozu.out", home / "rozu.err");
  const std::optional<int> status = app.Wait(30s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_FALSE(WaitForWindow(x.display(), kTitle, 0ms));
  const std::string text = log();
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed to initialize storage: )"
                       R"([^\n]+\n)")))
      << text;
}

// The program told to end (SIGTERM) while a tool runs and a session records:
// the window closes, the tool is stopped, the store is closed after it, and
// everything recorded before the signal is in the database, which is whole.
TEST_F(AppTest, SIGTERMWithAToolRunningAndASessionRecordingKeepsEveryMessage) {
  DevServer service(home);
  prepare(service, {"codex"});

  auto app = start();
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(logIn());
  // From the command entry: Execute, New Session; then Stop Tool, Settings,
  // About and "OpenAI Codex"; then the two other tools, the pane and the
  // entry.
  PressKeys(x.display(), {"Tab", "Tab", "space"});
  ASSERT_TRUE(Eventually([&] { return sessions().size() == 1; })) << log();
  PressKeys(x.display(), {"Tab", "Tab", "Tab", "Tab", "space"});
  const std::vector<pid_t> tools = codexStarted(*app);
  ASSERT_FALSE(tools.empty()) << log();
  PressKeys(x.display(), {"Tab", "Tab", "Tab", "Tab"});
  TypeText(x.display(), "hello rozu");
  PressKeys(x.display(), {"Return"});
  ASSERT_TRUE(Eventually([&] { return recorded("assistant", "You said: hello rozu"); }));
  const auto before = messages();

  app->Signal(SIGTERM);
  const std::optional<int> status = app->Wait(30s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(WaitForWindow(x.display(), kTitle, 0ms));
  for (pid_t tool : tools) {
    EXPECT_FALSE(ProcessExists(tool)) << "tool " << tool << " outlived the program";
  }
  EXPECT_EQ(log(), "");

  EXPECT_EQ(query(dbPath, "PRAGMA integrity_check"),
            (std::vector<std::vector<std::string>>{{"ok"}}));
  EXPECT_FALSE(Exists(dbPath + "-journal"));
  const auto after = messages();
  ASSERT_GE(after.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
  std::vector<std::string> users;
  for (const auto& row : after) {
    if (row[1] == "user") {
      users.push_back(row[2]);
    }
  }
  EXPECT_EQ(users, std::vector<std::string>{"hello rozu"});
}

// The demo's road, from the keyboard alone: sign in, begin a session, start
// a tool, exchange lines with it through the account service's proxy path,
// then close the window while the tool runs.
TEST_F(AppTest, DemoRoadFromLoginToARecordedExchangeThenCloseWithTheToolRunning) {
  DevServer service(home);
  prepare(service, {"codex", "gemini", "claude"});

  auto app = start();
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(logIn());
  // The focus is in the command entry; Tab walks Execute, New Session, Stop
  // Tool, Settings, About, the three tools, the pane and the entry again.
  PressKeys(x.display(), {"Tab", "Tab", "space"});
  ASSERT_TRUE(Eventually([&] { return sessions().size() == 1; })) << log();
  // A dialog gives the focus back to the button that opened it.
  PressKeys(x.display(), {"Tab", "Tab", "Tab", "space"});
  ASSERT_TRUE(dialogShown("About"));
  PressKeys(x.display(), {"space"});
  ASSERT_TRUE(dialogShown("About"));

  PressKeys(x.display(), {"Tab", "space"});
  const std::vector<pid_t> tools = codexStarted(*app);
  ASSERT_FALSE(tools.empty()) << log();

  PressKeys(x.display(), {"Tab", "Tab", "Tab", "Tab"});
  TypeText(x.display(), "hello rozu");
  PressKeys(x.display(), {"Return"});
  ASSERT_TRUE(Eventually([&] { return recorded("user", "hello rozu"); }));
  // Only a key that the service issued gets an answer on the proxy path.
  EXPECT_TRUE(Eventually(
      [&] { return recorded("assistant", "[openai via rozu-devserver] You said: hello rozu"); }));
  // Execute follows the entry.
  TypeText(x.display(), "once more");
  PressKeys(x.display(), {"Tab", "space"});
  EXPECT_TRUE(Eventually(
      [&] { return recorded("assistant", "[openai via rozu-devserver] You said: once more"); }));

  EXPECT_EQ(closeWindow(*app), 0);
  const auto stored = sessions();
  ASSERT_EQ(stored.size(), 1u);
  std::vector<std::string> users;
  for (const auto& row : messages()) {
    EXPECT_EQ(row[0], stored[0][0]);
    if (row[1] == "user") {
      users.push_back(row[2]);
    }
  }
  EXPECT_EQ(users, (std::vector<std::string>{"hello rozu", "once more"}));
  EXPECT_TRUE(recorded("assistant", "You said: once more"));
  for (pid_t tool : tools) {
    EXPECT_FALSE(ProcessExists(tool)) << "tool " << tool << " outlived the program";
  }
  EXPECT_EQ(log(), "");
}

}  // namespace
}  // namespace e2e
