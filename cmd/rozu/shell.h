#pragma once

#include <QWidget>
#include <string>
#include <thread>

#include "internal/config/config.h"
#include "internal/storage/store.h"
#include "internal/toolmanager/tool_manager.h"

class QLineEdit;
class QMainWindow;
class QProgressDialog;

namespace rozuapp {

// Puts the login screen into the window.
void showWelcomeScreen(QMainWindow* window, config::Config& config, storage::SQLiteStore& store,
                       toolmanager::ToolManager& toolManager);

// Puts a freshly built workstation into the window, replacing whatever it
// showed.
void showMainInterface(QMainWindow* window, config::Config& config, storage::SQLiteStore& store,
                       toolmanager::ToolManager& toolManager);

// The login form. Each attempt runs on a task of its own; what the task does
// to windows and dialogs is handed to the event thread, in order.
class LoginScreen : public QWidget {
  Q_OBJECT

 public:
  LoginScreen(QMainWindow* window, config::Config& config, storage::SQLiteStore& store,
              toolmanager::ToolManager& toolManager);
  // Waits for an attempt under way, which its client's time limits bound.
  ~LoginScreen() override;

 private:
  void onLogin();
  void runLogin(std::string email, std::string password, std::string baseURL,
                QProgressDialog* progress);

  QMainWindow* window;
  config::Config& config;
  storage::SQLiteStore& store;
  toolmanager::ToolManager& toolManager;
  QLineEdit* emailEntry = nullptr;
  QLineEdit* passwordEntry = nullptr;
  std::thread task;
};

}  // namespace rozuapp
