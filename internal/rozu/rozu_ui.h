#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "internal/common/error.h"
#include "internal/config/config.h"
#include "internal/rozu/display_queue.h"
#include "internal/rozu/line_writer.h"
#include "internal/rozu/pane_writer.h"
#include "internal/storage/store.h"
#include "internal/toolmanager/tool_manager.h"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace rozu {

// The workstation: toolbar, tool panel, terminal pane and input line, tied to
// the shared configuration, the session store and the tool manager. The
// record belongs to the widget tree that BuildUI makes from it.
class RozuUI : public QObject {
  Q_OBJECT

 public:
  RozuUI(config::Config& config, storage::SQLiteStore& storage,
         toolmanager::ToolManager& toolManager, QString version);
  // Stops the tools it started that still run and waits for the tasks that
  // serve them, so that everything they read is recorded.
  ~RozuUI() override;

  // Builds the whole widget tree and returns its root. window is the parent
  // of the dialogs the workstation shows.
  QWidget* BuildUI(QWidget* window);

  // Begins a new recorded session.
  void createNewSession();
  // Starts a tool of the catalogue and makes it the current tool.
  void startTool(const toolmanager::ToolType& type);
  // Stops the current tool.
  void stopCurrentTool();
  // Sends a typed line to the current tool.
  void sendCommand(const QString& text);
  // Copies a tool's standard output into the pane and the current session,
  // chunk by chunk, until the output ends. The body of a tool's reader task.
  void readToolOutput(std::shared_ptr<toolmanager::ToolInstance> tool);
  // Adds text at the end of the pane. Safe from any thread: the event thread
  // inserts it, after what other threads appended before. A carriage return
  // shows as its symbol (U+240D); the records keep the bytes as read.
  void appendOutput(const QString& text);

  // The most lines the pane keeps; once that many have come it keeps at
  // least half as many, the most recent. Older lines leave the view, never
  // the records.
  static constexpr int kMaxPaneLines = 200000;

 private:
  friend struct RozuUITestPeer;

  QWidget* buildToolbar(QWidget* window);
  QWidget* buildToolPanel();
  QWidget* buildTerminalArea();
  QWidget* buildInputArea();

  // Event thread: inserts everything pending in one batch.
  void drainOutput();
  // Event thread: a batch within a frame's time.
  Q_INVOKABLE void scheduleDrain();
  // Event thread: reports the stop that the stop task has made and runs what
  // waited for it.
  Q_INVOKABLE void finishStop();
  // Any thread: queues a call of one of the invokable methods above.
  void callOnEventThread(const char* method);
  void toolEnded(const std::shared_ptr<toolmanager::ToolInstance>& tool);
  // sendCommand's steps once the line is to go; a deferred line was taken
  // from the entry when it was pressed.
  void sendLine(const QString& text, bool deferred);
  std::shared_ptr<const storage::Session> sessionNow() const;
  void record(const std::shared_ptr<const storage::Session>& session, std::string_view role,
              std::string content);

  config::Config& config;
  storage::SQLiteStore& storage;
  toolmanager::ToolManager& toolManager;
  QString version;
  // Replaced by the event thread, read by the output readers.
  std::shared_ptr<const storage::Session> currentSession;
  mutable std::mutex sessionMu;
  std::shared_ptr<toolmanager::ToolInstance> currentTool;
  QPlainTextEdit* terminalOutput = nullptr;
  std::unique_ptr<PaneWriter> paneWriter;
  QLineEdit* inputEntry = nullptr;
  std::map<toolmanager::ToolType, QPushButton*> toolButtons;

  // The pane's side of the output: a bounded hand-over and a frame clock.
  DisplayQueue display;
  QTimer drainTimer;
  QElapsedTimer sinceDrain;

  // The tasks that serve each tool started here, until its output has ended.
  struct ToolTasks {
    // Keeps the record alive as long as its entry: the tasks may be done
    // with it, and an end mark dropped at closing may have held it last.
    std::shared_ptr<toolmanager::ToolInstance> tool;
    std::thread reader;
    std::unique_ptr<LineWriter> writer;
  };
  std::map<const toolmanager::ToolInstance*, ToolTasks> tasks;
  std::atomic<bool> closing{false};

  // A stop runs on a task of its own so that the window stays responsive
  // while a tool takes its time to end; what the user asks of the tools
  // meanwhile waits for it, in order.
  bool stopping = false;
  std::shared_ptr<toolmanager::ToolInstance> stoppingTool;
  common::Result<> stopResult;
  std::thread stopTask;
  std::deque<std::function<void()>> afterStop;
};

std::unique_ptr<RozuUI> NewRozuUI(config::Config& config, storage::SQLiteStore& storage,
                                  toolmanager::ToolManager& toolManager, const QString& version);

// The text the terminal pane starts with.
extern const char kWelcomeText[];

}  // namespace rozu
