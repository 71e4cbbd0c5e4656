// rozu-devserver: serves the account service's pages and proxy paths on
// loopback for development and tests. See Usage() for the command line.

#include <pthread.h>
#include <signal.h>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/rozu-devserver/devserver.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto options = devserver::ParseArguments(args);
  if (!options) {
    std::fprintf(stderr, "rozu-devserver: %s\n\n%s", options.error().message().c_str(),
                 devserver::Usage().c_str());
    return 2;
  }
  if (options->showHelp) {
    std::fputs(devserver::Usage().c_str(), stdout);
    return 0;
  }

  // A client that hangs up mid-answer must not end the server.
  ::signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM are taken by one thread that waits for them, so that
  // stopping runs as ordinary code rather than in a signal handler. They are
  // blocked before any other thread exists so that every thread inherits it.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Each line starts with the local date and time, "2025/03/01 14:05:09".
  static std::mutex logMutex;
  auto log = [](const std::string& line) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::lock_guard lock(logMutex);
    std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
  };

  auto server = devserver::DevServer::New(*options, log);
  if (!server) {
    std::fprintf(stderr, "rozu-devserver: %s\n", server.error().message().c_str());
    return 1;
  }
  // The first line on standard output is the base URL alone; scripts and
  // tests read it to learn the port.
  std::printf("%s\n", (*server)->BaseURL().c_str());
  std::fflush(stdout);
  log("rozu-devserver: serving " + (*server)->BaseURL() + " with " +
      std::to_string(options->accounts.size()) + " account(s)");

  std::atomic<bool> signalled = false;
  std::thread waiter([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    signalled = true;
    (*server)->Stop();
  });
  const bool ok = (*server)->Serve();
  if (!signalled) {
    // The server loop ended by itself; wake the waiter so it can be joined.
    pthread_kill(waiter.native_handle(), SIGTERM);
  }
  waiter.join();
  log("rozu-devserver: stopped");
  return ok ? 0 : 1;
}
