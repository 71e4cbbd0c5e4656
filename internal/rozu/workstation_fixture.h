/*
 * Builds the real UI into a shown main window over a SQLite store in a temporary data directory,
 * then drives it as a user would: it clicks buttons found by object name and types into the input
 * line. Results are checked in two ways, from the text the output pane gained after its welcome
 * text and from rows read straight out of the database file through a separate read-only
 * connection. Before acting, a test installs its tools as shell scripts under the data directory.
 * Waits poll with a long patience while Qt events keep running.
 */
#pragma once

// A real workstation (offscreen) over a real session database and the real
// tool manager, with the fixture tool installed as the tools, for the tests of
// the exchange and the soak.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <functional>
#include <regex>

#include "internal/rozu/fixture_stream.h"
#include "internal/rozu/rozu_ui.h"
#include "tests/support/test_support.h"

namespace rozu {

// Reaches the record's private state for the tests.
struct RozuUITestPeer {
  // Returns a copy of the shared pointer, so the tool stays alive for as long as the test holds
  // it, even if the UI drops it.
  static std::shared_ptr<toolmanager::ToolInstance> currentTool(const RozuUI& ui) {
    return ui.currentTool;
  }
  static bool stopping(const RozuUI& ui) { return ui.stopping; }
  static const std::map<toolmanager::ToolType, QPushButton*>& toolButtons(const RozuUI& ui) {
    return ui.toolButtons;
  }
};

// Generous: machines are shared, and the sanitizers slow everything down.
constexpr int kPatienceMs = 120000;

// Columns in the order of the SELECT in messages(); each field holds the bytes as stored.
struct MessageRow {
  std::string id;
  std::string sessionID;
  std::string role;
  std::string content;
  std::string timestamp;
};

struct SessionRow {
  std::string id;
  std::string title;
};

// sqlite3_column_blob gives null both for a NULL column and for a zero-length value, so both read
// as an empty string. Reading as a blob keeps embedded NUL bytes and skips any text conversion.
inline std::string columnBytes(sqlite3_stmt* stmt, int column) {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, column));
  return data != nullptr
             ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
             : std::string();
}

// Runs a query on the database file beside the store and returns its rows,
// each column as the bytes stored.
inline std::vector<std::vector<std::string>> query(const std::string& path, const char* sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  // Opened read-only so that a check can never change the file. The handle is closed even on
  // failure because the engine may have allocated one anyway.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  // Waits out a write lock held by the store rather than failing the read at once.
  sqlite3_busy_timeout(db, 30000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        row.push_back(columnBytes(stmt, i));
      }
      rows.push_back(std::move(row));
    }
    // Any result other than SQLITE_DONE means stepping stopped on an error. That is recorded as a
    // failure, but the rows read so far are still returned.
    EXPECT_EQ(step, SQLITE_DONE) << sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// Matches the whole string, lower case only: the third group must start with the version digit 4
// and the fourth with a variant digit from 8 to b.
inline bool isUUIDv4(const std::string& text) {
  static const std::regex shape(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, shape);
}

inline std::string streamText(std::size_t offset, std::size_t size) {
  std::string text;
  AppendStreamText(text, offset, size);
  return text;
}

// Quotes text for a POSIX shell.
inline std::string shellQuote(const std::string& text) {
  // Each embedded single quote closes the quoting, adds an escaped quote and reopens it, so it's
  // becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

class WorkstationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data directory is set before the tool manager and the UI are made from config.
    config.DataDir = dir.path();
    auto opened = storage::NewSQLiteStore(dir.path());
    ASSERT_TRUE(opened) << opened.error().message();
    store = std::move(*opened);
    toolManager = toolmanager::NewToolManager(config);
    auto made = NewRozuUI(config, *store, *toolManager, QStringLiteral("1.0.1"));
    ui = made.get();
    QWidget* root = ui->BuildUI(&window);
    // The UI object is handed to Qt as a child of the root widget it built, so the widget tree
    // deletes it; ui stays a non-owning pointer.
    made.release()->setParent(root);
    window.setCentralWidget(root);
    window.resize(1400, 900);
    window.show();
    // Clicks and key events are only sent once the window is really on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    pane = window.findChild<QPlainTextEdit*>(QStringLiteral("terminalOutput"));
    entry = window.findChild<QLineEdit*>(QStringLiteral("inputEntry"));
    ASSERT_NE(pane, nullptr);
    ASSERT_NE(entry, nullptr);
  }

  // Installs the fixture tool, started with args, as the tool of this type.
  void installTool(const std::string& type, const std::vector<std::string>& args) {
    // The script lands at <dataDir>/tools/<type>/bin/<type>. Its exec replaces the shell with the
    // fixture tool, and the quoted arguments arrive unchanged.
    const std::filesystem::path bin = std::filesystem::path(dir.path()) / "tools" / type / "bin";
    std::filesystem::create_directories(bin);
    std::string script = "#!/bin/sh\nexec ";
    script += shellQuote(ROZU_FIXTURE_TOOL);
    for (const std::string& arg : args) {
      script += ' ';
      script += shellQuote(arg);
    }
    script += '\n';
    // The result of chmod is not checked; mode 0755 makes the script executable.
    testsupport::WriteAll(bin / type, script);
    ::chmod((bin / type).c_str(), 0755);
  }

  void click(const std::string& name) {
    auto* button = window.findChild<QPushButton*>(QString::fromStdString(name));
    ASSERT_NE(button, nullptr) << name;
    button->click();
  }

  void send(const std::string& text) {
    entry->setText(QString::fromStdString(text));
    QTest::keyClick(entry, Qt::Key_Return);
  }

  // What was appended after the welcome text.
  std::string appended() const {
    // If the pane is shorter than the welcome text, the prefix check fails and an empty string is
    // returned.
    const std::string text = pane->toPlainText().toStdString();
    const std::string welcome = kWelcomeText;
    EXPECT_EQ(text.substr(0, welcome.size()), welcome);
    return text.size() > welcome.size() ? text.substr(welcome.size()) : std::string();
  }

  bool waitFor(const std::function<bool()>& condition) {
    // qWaitFor keeps processing events between polls and returns false once kPatienceMs has passed
    // without the condition holding.
    return QTest::qWaitFor(condition, kPatienceMs);
  }

  bool waitForPane(const std::string& text) {
    return waitFor([&] { return appended().find(text) != std::string::npos; });
  }

  std::shared_ptr<toolmanager::ToolInstance> currentTool() const {
    return RozuUITestPeer::currentTool(*ui);
  }
  bool stopping() const { return RozuUITestPeer::stopping(*ui); }

  // The file name the store creates in its data directory.
  std::string dbPath() const { return dir.path() + "/quillmere.db"; }

  std::vector<MessageRow> messages() const {
    std::vector<MessageRow> rows;
    for (auto& row : query(dbPath(),
                           "SELECT id, session_id, role, content, timestamp FROM messages "
                           "ORDER BY rowid")) {
      rows.push_back({row[0], row[1], row[2], row[3], row[4]});
    }
    return rows;
  }

  std::vector<SessionRow> sessions() const {
    std::vector<SessionRow> rows;
    for (auto& row : query(dbPath(), "SELECT id, title FROM sessions ORDER BY rowid")) {
      rows.push_back({row[0], row[1]});
    }
    return rows;
  }

  std::vector<MessageRow> messagesOf(const std::string& role) const {
    std::vector<MessageRow> rows;
    for (MessageRow& row : messages()) {
      if (row.role == role) {
        rows.push_back(std::move(row));
      }
    }
    return rows;
  }

  // Joins the output of every assistant row in rowid order, so output that was saved as several
  // messages compares as one string.
  std::string assistantText() const {
    std::string text;
    for (const MessageRow& row : messagesOf("assistant")) {
      text += row.content;
    }
    return text;
  }

  // Members are destroyed in reverse order. The window, and with it the UI, therefore goes before
  // the tool manager and the store it uses, and the directory goes last.
  testsupport::TempDir dir;
  config::Config config;
  std::unique_ptr<storage::SQLiteStore> store;
  std::unique_ptr<toolmanager::ToolManager> toolManager;
  QMainWindow window;
  RozuUI* ui = nullptr;
  QPlainTextEdit* pane = nullptr;
  QLineEdit* entry = nullptr;
};

}  // namespace rozu
