#include "internal/rozu/rozu_ui.h"

#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QThread>
#include <QVBoxLayout>
#include <array>
#include <ctime>

#include "internal/rozu/pane_writer.h"
#include "internal/rozu/utf8_stream.h"
#include "internal/rozu/uuid.h"

namespace rozu {

const char kWelcomeText[] =
    "Welcome to Quillmere Rozu!\n\n"
    "Select a programming tool from the left panel to get started.\n\n"
    "Available tools:\n"
    "  \u2022 OpenAI Codex - Advanced code generation\n"
    "  \u2022 Google Gemini - AI programming assistant\n"
    "  \u2022 Anthropic Claude - Intelligent coding help\n";

namespace {

// What the pane may hold waiting for the event thread, in characters; a
// reader waits beyond it. It is also about the most that one frame inserts:
// half a million characters go into the pane in some 15 ms, so a frame stays
// short and a fast tool is still shown at over 20 MiB/s.
constexpr std::size_t kDisplayCapacity = 1 << 19;
// One batch per frame at most.
constexpr qint64 kFrameMilliseconds = 16;
// Each reader's buffer, made once: every read delivers at most this much.
constexpr std::size_t kReadSize = 4096;

using toolmanager::ToolInstance;

// "2024-05-01 14:03" in the local zone.
std::string sessionTitleTime(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

struct ToolEntry {
  const char* type;
  const char* button;
  const char* description;
};

// The tool panel's entries, in the catalogue's order.
constexpr ToolEntry kToolEntries[] = {
    {"codex", "OpenAI Codex", "OpenAI's code generation model"},
    {"gemini", "Google Gemini", "Google's AI programming assistant"},
    {"claude", "Anthropic Claude", "Anthropic's intelligent coding assistant"},
};

// A container with optional children at the four edges around a centre child
// that takes the remaining space.
QWidget* borderLayout(QWidget* top, QWidget* bottom, QWidget* left, QWidget* right,
                      QWidget* center) {
  auto* container = new QWidget;
  auto* grid = new QGridLayout(container);
  if (top != nullptr) {
    grid->addWidget(top, 0, 0, 1, 3);
  }
  if (left != nullptr) {
    grid->addWidget(left, 1, 0);
  }
  if (center != nullptr) {
    grid->addWidget(center, 1, 1);
  }
  if (right != nullptr) {
    grid->addWidget(right, 1, 2);
  }
  if (bottom != nullptr) {
    grid->addWidget(bottom, 2, 0, 1, 3);
  }
  grid->setRowStretch(1, 1);
  grid->setColumnStretch(1, 1);
  return container;
}

QLabel* label(const QString& text, const char* objectName = nullptr) {
  auto* widget = new QLabel(text);
  widget->setTextFormat(Qt::PlainText);
  if (objectName != nullptr) {
    widget->setObjectName(QString::fromLatin1(objectName));
  }
  return widget;
}

QLabel* boldLabel(const QString& text, const char* objectName) {
  QLabel* widget = label(text, objectName);
  QFont font = widget->font();
  font.setBold(true);
  widget->setFont(font);
  return widget;
}

QFrame* separator() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

QPushButton* button(const QString& text, const QString& objectName) {
  auto* widget = new QPushButton(text);
  widget->setObjectName(objectName);
  widget->setAutoDefault(false);
  return widget;
}

// Shows an information dialog over parent without blocking the caller; it is
// deleted when dismissed.
void showInformation(QWidget* parent, const QString& title, const QString& text) {
  auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->open();
}

}  // namespace

RozuUI::RozuUI(config::Config& config_, storage::SQLiteStore& storage_,
               toolmanager::ToolManager& toolManager_, QString version_)
    : config(config_),
      storage(storage_),
      toolManager(toolManager_),
      version(std::move(version_)),
      display(kDisplayCapacity) {
  drainTimer.setSingleShot(true);
  connect(&drainTimer, &QTimer::timeout, this, &RozuUI::drainOutput);
  sinceDrain.start();
}

RozuUI::~RozuUI() {
  closing = true;
  // Readers no longer wait for the pane; they still record what they read.
  display.Close();
  if (stopTask.joinable()) {
    stopTask.join();
  }
  for (auto& [instance, serving] : tasks) {
    const auto& tool = serving.tool;
    if (tool->Cmd && !tool->Cmd->WaitEnded(std::chrono::milliseconds(0))) {
      (void)toolManager.StopTool(tool->ID);
    }
  }
  for (auto& [instance, serving] : tasks) {
    serving.reader.join();
    serving.writer.reset();
  }
}

std::unique_ptr<RozuUI> NewRozuUI(config::Config& config, storage::SQLiteStore& storage,
                                  toolmanager::ToolManager& toolManager, const QString& version) {
  return std::make_unique<RozuUI>(config, storage, toolManager, version);
}

QWidget* RozuUI::BuildUI(QWidget* window) {
  QWidget* toolbar = buildToolbar(window);
  QWidget* toolPanel = buildToolPanel();
  QWidget* terminalArea = buildTerminalArea();
  QWidget* inputArea = buildInputArea();

  QWidget* rightPane = borderLayout(nullptr, inputArea, nullptr, nullptr, terminalArea);

  auto* split = new QSplitter(Qt::Horizontal);
  split->setObjectName(QStringLiteral("mainSplit"));
  split->setChildrenCollapsible(false);
  split->addWidget(toolPanel);
  split->addWidget(rightPane);
  // A quarter of the width for the tool panel, kept as the window grows.
  split->setStretchFactor(0, 1);
  split->setStretchFactor(1, 3);
  split->setSizes({1000, 3000});

  QWidget* root = borderLayout(toolbar, nullptr, nullptr, nullptr, split);
  root->setObjectName(QStringLiteral("workstation"));
  // Tab walks the controls in reading order: the toolbar, the tool panel,
  // the pane, the input line.
  const QList<QWidget*> order = {
      root->findChild<QWidget*>(QStringLiteral("newSession")),
      root->findChild<QWidget*>(QStringLiteral("stopTool")),
      root->findChild<QWidget*>(QStringLiteral("settings")),
      root->findChild<QWidget*>(QStringLiteral("about")),
      toolButtons.at("codex"),
      toolButtons.at("gemini"),
      toolButtons.at("claude"),
      terminalOutput,
      inputEntry,
      root->findChild<QWidget*>(QStringLiteral("execute")),
  };
  for (qsizetype i = 1; i < order.size(); ++i) {
    QWidget::setTabOrder(order[i - 1], order[i]);
  }
  // Typing goes to the command entry first.
  inputEntry->setFocus();
  return root;
}

QWidget* RozuUI::buildToolbar(QWidget* window) {
  auto* toolbar = new QWidget;
  toolbar->setObjectName(QStringLiteral("toolbar"));
  auto* row = new QHBoxLayout(toolbar);

  QPushButton* newSession = button(QStringLiteral("New Session"), QStringLiteral("newSession"));
  QPushButton* stopTool = button(QStringLiteral("Stop Tool"), QStringLiteral("stopTool"));
  QLabel* versionLabel = label(QStringLiteral("v%1").arg(version), "versionLabel");
  versionLabel->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  QPushButton* settings = button(QStringLiteral("Settings"), QStringLiteral("settings"));
  QPushButton* about = button(QStringLiteral("About"), QStringLiteral("about"));

  row->addWidget(newSession);
  row->addWidget(stopTool);
  row->addStretch(1);
  row->addWidget(versionLabel);
  row->addWidget(settings);
  row->addWidget(about);

  connect(newSession, &QPushButton::clicked, this, [this] { createNewSession(); });
  connect(stopTool, &QPushButton::clicked, this, [this] { stopCurrentTool(); });
  // Settings has nothing to show yet; the button is there and does nothing.
  connect(about, &QPushButton::clicked, this, [this, window] {
    showInformation(window, QStringLiteral("About"),
                    QStringLiteral("Quillmere Rozu v%1\n\nAI Programming Workstation\n\n"
                                   "Integrated Tools:\n"
                                   "\u2022 OpenAI Codex CLI\n"
                                   "\u2022 Google Gemini Rozu CLI\n"
                                   "\u2022 Anthropic Claude Rozu CLI")
                        .arg(version));
  });
  return toolbar;
}

QWidget* RozuUI::buildToolPanel() {
  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("toolPanel"));
  auto* column = new QVBoxLayout(panel);
  column->addWidget(boldLabel(QStringLiteral("Select Programming Tool"), "toolHeading"));
  column->addWidget(separator());
  column->addWidget(label(QString()));
  for (const ToolEntry& entry : kToolEntries) {
    const toolmanager::ToolType type = entry.type;
    QPushButton* toolButton = button(QString::fromUtf8(entry.button),
                                     QStringLiteral("tool_") + QString::fromUtf8(entry.type));
    toolButtons[type] = toolButton;
    connect(toolButton, &QPushButton::clicked, this, [this, type] { startTool(type); });
    column->addWidget(toolButton);
    QLabel* description = label(QString::fromUtf8(entry.description));
    description->setWordWrap(true);
    column->addWidget(description);
    column->addWidget(label(QString()));
  }
  column->addWidget(separator());
  column->addWidget(label(QStringLiteral("Status: No tool running"), "statusLabel"));
  // Keeps the entries at the top of a tall panel.
  column->addStretch(1);
  return panel;
}

QWidget* RozuUI::buildTerminalArea() {
  terminalOutput = new QPlainTextEdit;
  terminalOutput->setObjectName(QStringLiteral("terminalOutput"));
  terminalOutput->setAccessibleName(QStringLiteral("Terminal Output"));
  terminalOutput->setReadOnly(true);
  terminalOutput->setLineWrapMode(QPlainTextEdit::NoWrap);
  terminalOutput->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  terminalOutput->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  terminalOutput->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  terminalOutput->setMinimumSize(800, 600);
  terminalOutput->setPlainText(QString::fromUtf8(kWelcomeText));
  paneWriter = std::make_unique<PaneWriter>(terminalOutput, kMaxPaneLines);

  return borderLayout(label(QStringLiteral("Terminal Output"), "terminalLabel"), nullptr, nullptr,
                      nullptr, terminalOutput);
}

QWidget* RozuUI::buildInputArea() {
  inputEntry = new QLineEdit;
  inputEntry->setObjectName(QStringLiteral("inputEntry"));
  inputEntry->setAccessibleName(QStringLiteral("Command input"));
  inputEntry->setPlaceholderText(QStringLiteral("Enter command or code..."));
  QPushButton* execute = button(QStringLiteral("Execute"), QStringLiteral("execute"));

  // Return and keypad Enter both submit the entry.
  connect(inputEntry, &QLineEdit::returnPressed, this, [this] { sendCommand(inputEntry->text()); });
  connect(execute, &QPushButton::clicked, this, [this] { sendCommand(inputEntry->text()); });

  return borderLayout(nullptr, nullptr, nullptr, execute, inputEntry);
}

std::shared_ptr<const storage::Session> RozuUI::sessionNow() const {
  std::lock_guard lock(sessionMu);
  return currentSession;
}

void RozuUI::record(const std::shared_ptr<const storage::Session>& session, std::string_view role,
                    std::string content) {
  if (!session) {
    return;
  }
  storage::Message message;
  message.ID = NewUUID();
  message.SessionID = session->ID;
  message.Role = role;
  message.Content = std::move(content);
  message.Timestamp = std::chrono::system_clock::now();
  // A message that cannot be recorded is not reported; the exchange goes on.
  (void)storage.SaveMessage(message);
}

void RozuUI::createNewSession() {
  auto session = std::make_shared<storage::Session>();
  session->ID = NewUUID();
  session->Title = "Rozu Session - " + sessionTitleTime(std::chrono::system_clock::now());
  session->CreatedAt = std::chrono::system_clock::now();
  session->UpdatedAt = std::chrono::system_clock::now();
  session->ToolType = "rozu";
  session->Metadata.emplace();
  if (auto created = storage.CreateSession(*session); !created) {
    appendOutput(QStringLiteral("Error creating session: ") + qs(created.error().message()) +
                 QStringLiteral("\n"));
    return;
  }
  {
    std::lock_guard lock(sessionMu);
    currentSession = session;
  }
  appendOutput(QStringLiteral("New session created: ") + qs(session->Title) + QStringLiteral("\n"));
}

void RozuUI::startTool(const toolmanager::ToolType& type) {
  if (stopping) {
    afterStop.push_back([this, type] { startTool(type); });
    return;
  }
  if (currentTool) {
    appendOutput(QStringLiteral("A tool is already running. Please stop it first.\n"));
    return;
  }
  appendOutput(QStringLiteral("Starting ") + qs(type) + QStringLiteral("...\n"));
  // The window's tools live until they are stopped or end by themselves.
  auto [tool, started] = toolManager.StartTool(std::stop_token(), type);
  if (!started) {
    appendOutput(QStringLiteral("Error starting tool: ") + qs(started.error().message()) +
                 QStringLiteral("\n"));
    return;
  }
  currentTool = tool;
  appendOutput(qs(type) + QStringLiteral(" started successfully (PID: ") +
               QString::number(tool->PID) + QStringLiteral(")\n"));
  ToolTasks& serving = tasks[tool.get()];
  serving.tool = tool;
  if (tool->StdinPipe) {
    serving.writer = std::make_unique<LineWriter>(tool->StdinPipe);
  }
  serving.reader = std::thread([this, tool = tool] { readToolOutput(tool); });
}

void RozuUI::stopCurrentTool() {
  if (stopping) {
    afterStop.push_back([this] { stopCurrentTool(); });
    return;
  }
  if (!currentTool) {
    appendOutput(QStringLiteral("No tool is currently running.\n"));
    return;
  }
  stoppingTool = currentTool;
  appendOutput(QStringLiteral("Stopping ") + qs(stoppingTool->Type) + QStringLiteral("...\n"));
  stopping = true;
  stopTask = std::thread([this, id = stoppingTool->ID] {
    // Read by the event thread only once it has joined this task.
    stopResult = toolManager.StopTool(id);
    callOnEventThread("finishStop");
  });
}

void RozuUI::callOnEventThread(const char* method) {
  // Called by name, the call carries nothing made on this thread: what
  // passes to the event thread goes through a lock or a join of ours, which
  // the race checker sees, and not only through Qt's event queue, which it
  // cannot see into.
  QMetaObject::invokeMethod(this, method, Qt::QueuedConnection);
}

void RozuUI::finishStop() {
  stopTask.join();
  stopping = false;
  const std::shared_ptr<ToolInstance> tool = std::move(stoppingTool);
  const common::Result<> result = std::move(stopResult);
  if (!result) {
    appendOutput(QStringLiteral("Error stopping tool: ") + qs(result.error().message()) +
                 QStringLiteral("\n"));
  } else {
    appendOutput(qs(tool->Type) + QStringLiteral(" stopped.\n"));
    if (currentTool == tool) {
      currentTool.reset();
    }
  }
  // What was asked meanwhile runs now, in order, until one of it starts
  // another stop; the rest then waits for that one.
  std::deque<std::function<void()>> pending;
  pending.swap(afterStop);
  while (!pending.empty() && !stopping) {
    std::function<void()> action = std::move(pending.front());
    pending.pop_front();
    action();
  }
  afterStop.insert(afterStop.begin(), pending.begin(), pending.end());
}

void RozuUI::sendCommand(const QString& text) {
  if (text.isEmpty()) {
    return;
  }
  if (stopping) {
    // The line leaves the entry now, as it would once sent, so that what the
    // user types meanwhile is neither wiped by the send nor sent twice by a
    // second Return.
    inputEntry->clear();
    afterStop.push_back([this, text] { sendLine(text, /*deferred=*/true); });
    return;
  }
  sendLine(text, /*deferred=*/false);
}

void RozuUI::sendLine(const QString& text, bool deferred) {
  if (!currentTool) {
    appendOutput(QStringLiteral("No tool is running. Please start a tool first.\n"));
    // An unsent line stays in the entry; a deferred one goes back there
    // unless the user has begun another.
    if (deferred && inputEntry->text().isEmpty()) {
      inputEntry->setText(text);
    }
    return;
  }
  const std::string line = text.toStdString();
  record(sessionNow(), "user", line);
  appendOutput(QStringLiteral("> ") + text + QStringLiteral("\n"));
  if (auto serving = tasks.find(currentTool.get());
      serving != tasks.end() && serving->second.writer) {
    serving->second.writer->Enqueue(line + "\n");
  }
  if (!deferred) {
    inputEntry->clear();
  }
}

void RozuUI::readToolOutput(std::shared_ptr<ToolInstance> tool) {
  if (!tool->StdoutPipe) {
    return;
  }
  std::array<char, kReadSize> buffer;
  Utf8Stream decoder;
  for (;;) {
    common::Result<std::size_t> read = tool->StdoutPipe->Read(buffer.data(), buffer.size());
    if (!read) {
      break;  // the end of the output, or a failure: nothing is said of either
    }
    if (*read == 0) {
      continue;
    }
    // The chunk belongs to the session current when it was read, however
    // long the pane then makes the reader wait.
    std::shared_ptr<const storage::Session> session = sessionNow();
    const std::string_view bytes(buffer.data(), *read);
    appendOutput(decoder.decode(bytes));
    record(session, "assistant", std::string(bytes));
  }
  if (QString rest = decoder.finish(); !rest.isEmpty()) {
    appendOutput(rest);
  }
  // The output can end before the process does; the window lets go of the
  // tool only once both are over.
  while (tool->Cmd && !closing && !tool->Cmd->WaitEnded(std::chrono::milliseconds(100))) {
  }
  if (display.Push(DisplayItem{QString(), tool}, /*wait=*/false)) {
    callOnEventThread("scheduleDrain");
  }
}

void RozuUI::appendOutput(const QString& text) {
  if (QThread::currentThread() == thread()) {
    // The event thread never waits for itself: its text joins the queue
    // behind what readers handed over before, and all of it goes in now.
    display.Push(DisplayItem{text, nullptr}, /*wait=*/false);
    drainOutput();
    return;
  }
  if (display.Push(DisplayItem{text, nullptr}, /*wait=*/true)) {
    callOnEventThread("scheduleDrain");
  }
}

void RozuUI::scheduleDrain() {
  if (drainTimer.isActive()) {
    return;
  }
  drainTimer.start(
      static_cast<int>(std::max<qint64>(0, kFrameMilliseconds - sinceDrain.elapsed())));
}

void RozuUI::drainOutput() {
  drainTimer.stop();
  sinceDrain.restart();
  std::deque<DisplayItem> items = display.TakeAll();
  QString text;
  qsizetype size = 0;
  for (const DisplayItem& item : items) {
    size += item.text.size();
  }
  text.reserve(size);
  std::vector<std::shared_ptr<ToolInstance>> ended;
  for (DisplayItem& item : items) {
    if (item.ended) {
      ended.push_back(std::move(item.ended));
    } else {
      text += item.text;
    }
  }
  if (!text.isEmpty() && paneWriter) {
    paneWriter->Append(text);
  }
  for (const auto& tool : ended) {
    toolEnded(tool);
  }
}

void RozuUI::toolEnded(const std::shared_ptr<ToolInstance>& tool) {
  // Everything the tool wrote is in the pane and its process is over: the
  // user may start a tool again.
  if (currentTool == tool) {
    currentTool.reset();
  }
  if (auto serving = tasks.find(tool.get()); serving != tasks.end()) {
    serving->second.reader.join();
    tasks.erase(serving);
  }
}

}  // namespace rozu
