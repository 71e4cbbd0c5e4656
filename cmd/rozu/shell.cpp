#include "cmd/rozu/shell.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QVBoxLayout>

#include "cmd/rozu/version.h"
#include "internal/api/auth_client.h"
#include "internal/rozu/rozu_ui.h"

namespace rozuapp {

namespace {

// Runs f on the event thread, unless context has been destroyed by then.
template <class F>
void onEventThread(QObject* context, F&& f) {
  QMetaObject::invokeMethod(context, std::forward<F>(f), Qt::QueuedConnection);
}

QMessageBox* openMessage(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                         const QString& text) {
  auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->open();
  return box;
}

// A progress dialog that only the login task can take away: it has no button
// and ignores Escape and the window's close button.
class LoginProgressDialog : public QProgressDialog {
 public:
  explicit LoginProgressDialog(QWidget* parent) : QProgressDialog(parent) {
    setObjectName(QStringLiteral("loginProgress"));
    setWindowTitle(QStringLiteral("Logging in"));
    setLabelText(QStringLiteral("Authenticating..."));
    setCancelButton(nullptr);
    setRange(0, 0);
    setMinimumDuration(0);
    setAutoClose(false);
    setAutoReset(false);
    setWindowModality(Qt::WindowModal);
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape) {
      event->accept();
      return;
    }
    QProgressDialog::keyPressEvent(event);
  }
  void closeEvent(QCloseEvent* event) override { event->ignore(); }
  void reject() override {}
};

QLabel* plainLabel(const QString& text) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

void showMainInterface(QMainWindow* window, config::Config& config, storage::SQLiteStore& store,
                       toolmanager::ToolManager& toolManager) {
  std::unique_ptr<rozu::RozuUI> ui =
      rozu::NewRozuUI(config, store, toolManager, QString::fromLatin1(Version));
  QWidget* root = ui->BuildUI(window);
  // The record lives as long as the widget tree built from it.
  ui.release()->setParent(root);
  // The previous content goes now rather than later: a focused widget that
  // is deleted later would take the focus away from the new content.
  delete window->takeCentralWidget();
  window->setCentralWidget(root);
  // Shown now, so that it can take the focus now.
  root->show();
  // Typing goes to the command entry first.
  if (auto* entry = root->findChild<QLineEdit*>(QStringLiteral("inputEntry"))) {
    entry->setFocus();
  }
}

void showWelcomeScreen(QMainWindow* window, config::Config& config, storage::SQLiteStore& store,
                       toolmanager::ToolManager& toolManager) {
  auto* screen = new LoginScreen(window, config, store, toolManager);
  window->setCentralWidget(screen);
  if (auto* email = screen->findChild<QLineEdit*>(QStringLiteral("email"))) {
    email->setFocus();
  }
}

LoginScreen::LoginScreen(QMainWindow* window_, config::Config& config_,
                         storage::SQLiteStore& store_, toolmanager::ToolManager& toolManager_)
    : window(window_), config(config_), store(store_), toolManager(toolManager_) {
  setObjectName(QStringLiteral("loginScreen"));

  auto* form = new QWidget;
  auto* box = new QVBoxLayout(form);
  box->addWidget(plainLabel(QString()));
  QLabel* title = plainLabel(QStringLiteral("Welcome to Quillmere Rozu"));
  title->setObjectName(QStringLiteral("loginTitle"));
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  box->addWidget(title);
  box->addWidget(plainLabel(QString()));
  QLabel* info =
      plainLabel(QStringLiteral("Please login with your account\n\n"
                                "Quillmere Rozu includes integrated AI programming tools:\n"
                                "\u2022 OpenAI Codex CLI\n"
                                "\u2022 Google Gemini Rozu CLI\n"
                                "\u2022 Anthropic Claude Rozu CLI"));
  info->setObjectName(QStringLiteral("loginInfo"));
  box->addWidget(info);
  box->addWidget(plainLabel(QString()));

  emailEntry = new QLineEdit;
  emailEntry->setObjectName(QStringLiteral("email"));
  emailEntry->setPlaceholderText(QStringLiteral("Email"));
  emailEntry->setAccessibleName(QStringLiteral("Email"));
  box->addWidget(emailEntry);

  passwordEntry = new QLineEdit;
  passwordEntry->setObjectName(QStringLiteral("password"));
  passwordEntry->setEchoMode(QLineEdit::Password);
  passwordEntry->setPlaceholderText(QStringLiteral("Password"));
  passwordEntry->setAccessibleName(QStringLiteral("Password"));
  box->addWidget(passwordEntry);

  auto* login = new QPushButton(QStringLiteral("Login"));
  login->setObjectName(QStringLiteral("login"));
  box->addWidget(login);
  connect(login, &QPushButton::clicked, this, &LoginScreen::onLogin);

  // The form sits in the middle of the window at its natural size.
  auto* centre = new QVBoxLayout(this);
  centre->addWidget(form, 0, Qt::AlignCenter);
  emailEntry->setFocus();
}

LoginScreen::~LoginScreen() {
  if (task.joinable()) {
    task.join();
  }
}

void LoginScreen::onLogin() {
  const std::string email = emailEntry->text().toStdString();
  const std::string password = passwordEntry->text().toStdString();
  if (email.empty() || password.empty()) {
    openMessage(window, QMessageBox::Information, QStringLiteral("Error"),
                QStringLiteral("Please enter email and password"));
    return;
  }
  auto* progress = new LoginProgressDialog(window);
  progress->show();
  // The previous attempt, if any, ended before its dialog was taken away.
  if (task.joinable()) {
    task.join();
  }
  task = std::thread(&LoginScreen::runLogin, this, email, password, config.APIBaseURL, progress);
}

void LoginScreen::runLogin(std::string email, std::string password, std::string baseURL,
                           QProgressDialog* progress) {
  auto client = api::NewAuthClient(std::move(baseURL));
  auto key = client->LoginAndGetAPIKey(email, password);
  client.reset();
  onEventThread(window, [window = window, progress] {
    progress->hide();
    progress->deleteLater();
    // Without a window manager nobody else gives the window its focus back.
    window->activateWindow();
  });
  if (!key) {
    onEventThread(window, [window = window, text = QString::fromStdString(key.error().message())] {
      openMessage(window, QMessageBox::Critical, QStringLiteral("Error"), text);
    });
    return;
  }
  // Nothing else reads the configuration while the login screen is shown.
  if (auto stored = config.SetAPIKey(*key); !stored) {
    onEventThread(window,
                  [window = window, text = QString::fromStdString(stored.error().message())] {
                    openMessage(window, QMessageBox::Critical, QStringLiteral("Error"), text);
                  });
    return;
  }
  onEventThread(window,
                [window = window, &config = config, &store = store, &toolManager = toolManager] {
                  showMainInterface(window, config, store, toolManager);
                });
}

}  // namespace rozuapp
