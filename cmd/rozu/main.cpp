#include <QApplication>
#include <QIcon>
#include <QMainWindow>
#include <memory>

#include "cmd/rozu/log.h"
#include "cmd/rozu/metadata.h"
#include "cmd/rozu/quit_signals.h"
#include "cmd/rozu/shell.h"
#include "cmd/rozu/version.h"
#include "internal/config/config.h"
#include "internal/storage/store.h"
#include "internal/toolmanager/tool_manager.h"

namespace {

// Closes the session store on every way out of main, after everything that
// may still record into it is gone.
class StoreGuard {
 public:
  explicit StoreGuard(storage::SQLiteStore& store) : store_(store) {}
  StoreGuard(const StoreGuard&) = delete;
  StoreGuard& operator=(const StoreGuard&) = delete;
  ~StoreGuard() { (void)store_.Close(); }

 private:
  storage::SQLiteStore& store_;
};

}  // namespace

int main(int argc, char** argv) {
  // A tool that has ended must not take the program with it when its input
  // is written to.
  toolmanager::IgnoreSIGPIPE();

  QApplication app(argc, argv);
  rozuapp::ApplyMetadata(app);
  // With no icon of the application's own, the metadata icon is the one in
  // force, for the window too.
  QApplication::setWindowIcon(QIcon());

  config::Config config;
  if (auto loaded = config::LoadConfig()) {
    config = std::move(*loaded);
  } else {
    rozuapp::LogLine("Failed to load config: " + loaded.error().message() + ", using defaults");
    config = config::DefaultConfig();
  }

  auto store = storage::NewSQLiteStore(config.DataDir);
  if (!store) {
    rozuapp::LogLine("Failed to initialize storage: " + store.error().message());
    return 1;
  }
  StoreGuard storeGuard(**store);

  std::unique_ptr<toolmanager::ToolManager> toolManager = toolmanager::NewToolManager(config);

  {
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Quillmere Rozu v") +
                          QString::fromLatin1(rozuapp::Version));
    window.setWindowIcon(QIcon(rozuapp::RegisteredMetadata().Icon));
    window.resize(1400, 900);

    if (!config.APIKey.empty()) {
      rozuapp::showMainInterface(&window, config, **store, *toolManager);
    } else {
      rozuapp::showWelcomeScreen(&window, config, **store, *toolManager);
    }

    rozuapp::CloseWindowOnQuitSignals(&window);
    window.show();
    app.exec();

    toolManager->StopAll();
    // Leaving this scope destroys the window content, which waits for the
    // tasks that serve its tools to record what the tools wrote.
  }
  return 0;
}
