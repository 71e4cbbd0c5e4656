/*
 * Drives the login screen end to end against a loopback account service. SetUp puts the welcome
 * screen into a real, shown and active QMainWindow. The helpers fill the form and click Login,
 * then poll the event loop until a message box, a progress dialog or a new central widget appears.
 * The service counts its requests and records the Cookie header of each token-page request. With
 * these, tests can check that empty input sends nothing and that each attempt starts a fresh
 * session.
 */
#include "cmd/rozu/shell.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <mutex>
#include <thread>

#include "internal/common/fs.h"
#include "tests/support/test_support.h"

namespace rozuapp {
namespace {

using testsupport::Exists;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// A scripted account service on loopback: one account, a cookie per browser
// session, and a key page. It records what the login screen sent.
class AccountService {
 public:
  AccountService() {
    // Stores an empty string when no Cookie header came. A new sid is handed out only to a request
    // without cookies, so an attempt that reused an earlier client's cookie store would record
    // "sid=s1" here.
    server_.Get("/login", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      {
        std::lock_guard lock(mutex_);
        tokenPageCookies.push_back(req.get_header_value("Cookie"));
      }
      if (!req.has_header("Cookie")) {
        res.set_header("Set-Cookie", "sid=s" + std::to_string(++sessions_) + "; Path=/; HttpOnly");
      }
      res.set_content(R"(<form><input name="csrf" value="tok123"></form>)", "text/html");
    });
    // Succeeds only for this email, password and token tok123, answering 303 to /home. The
    // client's login step accepts that redirect. Anything else gets 401, which the client reports
    // as a wrong email or password.
    server_.Post("/login", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      if (req.get_param_value("email") == "user@test" &&
          req.get_param_value("password") == "right" && req.get_param_value("csrf") == "tok123") {
        res.status = 303;
        res.set_header("Location", "/home");
        return;
      }
      res.status = 401;
    });
    server_.Get("/home", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("welcome", "text/plain");
    });
    // Ignores the posted form, so any key request yields qm-TestKey123.
    server_.Post("/apikeys", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content("<p>Your key: qm-TestKey123</p>", "text/html");
    });
    // Binding first fixes the port before listening starts. Spinning until the server runs means
    // baseURL answers once the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) {
      std::this_thread::yield();
    }
  }
  ~AccountService() {
    // Stopping first makes listen_after_bind return; without it the join would never finish.
    server_.stop();
    thread_.join();
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> cookies() {
    // Handlers append on the server thread, so the vector is copied under the lock.
    std::lock_guard lock(mutex_);
    return tokenPageCookies;
  }

  std::atomic<int> requests{0};

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> sessions_{0};
  std::mutex mutex_;
  std::vector<std::string> tokenPageCookies;
};

class LoginScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = config::DefaultConfig();
    // The client is pointed at the loopback service; the rest of DefaultConfig comes from the
    // temporary HOME set by the members below.
    config.APIBaseURL = service.baseURL();
    auto opened = storage::NewSQLiteStore(config.DataDir);
    ASSERT_TRUE(opened) << opened.error().message();
    store = std::move(*opened);
    toolManager = toolmanager::NewToolManager(config);
    showWelcomeScreen(&window, config, *store, *toolManager);
    window.resize(1400, 900);
    window.show();
    // The focus checks in the tests need the window exposed and active, not just shown.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  }
  void TearDown() override {
    // Closes boxes that an assertion failure left open before dismiss ran.
    for (QMessageBox* box : window.findChildren<QMessageBox*>()) {
      box->close();
    }
  }

  template <class T>
  T* find(const char* name) {
    T* widget = window.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }

  void login(const QString& email, const QString& password) {
    find<QLineEdit>("email")->setText(email);
    find<QLineEdit>("password")->setText(password);
    find<QPushButton>("login")->click();
  }

  // Waits for a message box over the window, then returns it.
  QMessageBox* waitForMessage() {
    // With several visible boxes, the last one found wins. The 40 s bound covers a full login
    // round trip.
    QMessageBox* found = nullptr;
    const bool shown = QTest::qWaitFor(
        [&] {
          for (QMessageBox* box : window.findChildren<QMessageBox*>()) {
            if (box->isVisible()) {
              found = box;
            }
          }
          return found != nullptr;
        },
        40000);
    EXPECT_TRUE(shown);
    return found;
  }

  void dismiss(QMessageBox* box) {
    box->button(QMessageBox::Ok)->click();
    // Waits until the window holds no message box at all, so the next waitForMessage cannot pick
    // up this one.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.findChildren<QMessageBox*>().isEmpty(); }));
  }

  bool progressVisible() {
    for (QProgressDialog* dialog : window.findChildren<QProgressDialog*>()) {
      if (dialog->isVisible()) {
        return true;
      }
    }
    return false;
  }

  // Members initialise in declaration order, so HOME and NO_PROXY are set before the service and
  // config exist. They are restored only after the window and store are gone. NO_PROXY "*" keeps
  // libcurl from sending loopback requests through a proxy from the environment.
  TempDir home;
  ScopedEnv homeEnv{"HOME", home.path()};
  ScopedEnv noProxy{"NO_PROXY", "*"};
  AccountService service;
  config::Config config;
  std::unique_ptr<storage::SQLiteStore> store;
  std::unique_ptr<toolmanager::ToolManager> toolManager;
  QMainWindow window;
  const std::string dataDir = home.path() + "/Library/Application Support/Quillmere";
};

TEST_F(LoginScreenTest, ShowsTheFormWithItsTexts) {
  EXPECT_EQ(window.centralWidget()->objectName(), "loginScreen");
  ASSERT_NE(QApplication::focusWidget(), nullptr);
  EXPECT_EQ(QApplication::focusWidget()->objectName(), "email");
  auto* title = find<QLabel>("loginTitle");
  EXPECT_EQ(title->text(), "Welcome to Quillmere Rozu");
  EXPECT_TRUE(title->font().bold());
  EXPECT_EQ(find<QLabel>("loginInfo")->text(),
            QString::fromUtf8("Please login with your account\n\n"
                              "Quillmere Rozu includes integrated AI programming tools:\n"
                              "\u2022 OpenAI Codex CLI\n\u2022 Google Gemini Rozu CLI\n"
                              "\u2022 Anthropic Claude Rozu CLI"));
  auto* email = find<QLineEdit>("email");
  auto* password = find<QLineEdit>("password");
  EXPECT_EQ(email->placeholderText(), "Email");
  EXPECT_EQ(email->accessibleName(), "Email");
  EXPECT_EQ(password->placeholderText(), "Password");
  EXPECT_EQ(password->accessibleName(), "Password");
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  EXPECT_EQ(find<QPushButton>("login")->text(), "Login");
}

TEST_F(LoginScreenTest, EmptyEmailOrPasswordAsksForBothWithoutARequest) {
  // Each case leaves one field or both empty; none may reach the service.
  const std::pair<QString, QString> cases[] = {{"user@test", ""}, {"", "right"}, {"", ""}};
  for (const auto& [email, password] : cases) {
    login(email, password);
    QMessageBox* box = waitForMessage();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Error");
    EXPECT_EQ(box->text(), "Please enter email and password");
    EXPECT_EQ(box->icon(), QMessageBox::Information);
    EXPECT_FALSE(progressVisible());
    dismiss(box);
  }
  // Zero requests across all three cases shows the check runs before any task starts.
  EXPECT_EQ(service.requests.load(), 0);
}

TEST_F(LoginScreenTest, WrongPasswordShowsTheErrorAndAFreshAttemptHasNoCookies) {
  // Two attempts in a row. The form keeps its text after a failure, and the second attempt must
  // not inherit the first one's session.
  for (int attempt = 0; attempt < 2; ++attempt) {
    login("user@test", "wrong");
    EXPECT_TRUE(progressVisible());
    QMessageBox* box = waitForMessage();
    ASSERT_NE(box, nullptr);
    // The client's login-step prefix joined with the text it gives for a 401.
    EXPECT_EQ(box->text(), QString::fromUtf8("登录失败: 邮箱或密码错误"));
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_FALSE(progressVisible());
    EXPECT_EQ(find<QLineEdit>("email")->text(), "user@test");
    EXPECT_EQ(find<QLineEdit>("password")->text(), "wrong");
    dismiss(box);
  }
  const std::vector<std::string> cookies = service.cookies();
  // One token-page request per attempt, since the key step is never reached.
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0], "");
  EXPECT_EQ(cookies[1], "") << "the second attempt carried a cookie of the first";
  EXPECT_EQ(window.centralWidget()->objectName(), "loginScreen");
  // A failed login writes no config.
  EXPECT_FALSE(Exists(dataDir + "/config.json"));
}

TEST_F(LoginScreenTest, SuccessStoresTheKeyThenShowsTheWorkstation) {
  login("user@test", "right");
  // Waits for the whole chain: token, login, a second token, key, saving, then the switch of
  // screens.
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.centralWidget()->objectName() == "workstation"; },
                              40000));
  // Typing goes to the command entry.
  ASSERT_NE(QApplication::focusWidget(), nullptr);
  EXPECT_EQ(QApplication::focusWidget()->objectName(), "inputEntry");
  EXPECT_EQ(config.APIKey, "qm-TestKey123");
  EXPECT_TRUE(Exists(dataDir + "/config.enc"));
  EXPECT_TRUE(Exists(dataDir + "/config.json"));
  EXPECT_FALSE(progressVisible());
  EXPECT_TRUE(window.findChildren<QMessageBox*>().isEmpty());

  // The key must survive a fresh load, not only sit in the in-memory config.
  auto reloaded = config::LoadConfig();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->APIKey, "qm-TestKey123");
}

TEST_F(LoginScreenTest, KeyFileThatCannotBeWrittenKeepsTheLoginScreen) {
  // A directory at the key file's path makes writing the key fail with the error text checked
  // below.
  ASSERT_TRUE(common::MkdirAll(dataDir + "/config.enc", 0700));
  login("user@test", "right");
  QMessageBox* box = waitForMessage();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text().toStdString(), "open " + dataDir + "/config.enc: Is a directory");
  EXPECT_EQ(window.centralWidget()->objectName(), "loginScreen");
  // The screen stays, and config.json is not written when the key file cannot be.
  EXPECT_FALSE(Exists(dataDir + "/config.json"));
}

}  // namespace
}  // namespace rozuapp
