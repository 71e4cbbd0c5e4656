#pragma once

// Helpers for end-to-end tests of the real program in a real X server:
// child processes, an Xvfb of the test's own, and xdotool.

#include <sys/types.h>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// A child process with standard output and error in files.
class Child {
 public:
  // Starts argv[0] (a path) with the environment of the test plus extra.
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& extra,
        const std::string& outputPath, const std::string& errorPath);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the process if it still runs.
  ~Child();

  pid_t pid() const { return pid_; }
  // Waits for the end and returns the wait status, or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  void Signal(int sig);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// An X server of the test's own on a free display.
class XServer {
 public:
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  // ":<n>"
  const std::string& display() const { return display_; }

 private:
  // Starts a server on this display number; false when it cannot be had.
  bool start(int number);

  pid_t pid_ = -1;
  std::string display_;
};

struct CommandResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string output;
};

// Runs a command to its end, with DISPLAY set, and returns its standard output.
CommandResult Run(const std::vector<std::string>& argv, const std::string& display);

// Waits for a visible window whose name is exactly title; returns its id.
std::optional<std::string> WaitForWindow(const std::string& display, const std::string& title,
                                         std::chrono::milliseconds timeout);

struct Size {
  int width = 0;
  int height = 0;
};
Size WindowSize(const std::string& display, const std::string& window);

// Keyboard input to the focused window.
void FocusWindow(const std::string& display, const std::string& window);
void TypeText(const std::string& display, const std::string& text);
void PressKeys(const std::string& display, const std::vector<std::string>& keys);

// Waits until predicate holds, polling; false on time-out.
template <class Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds timeout = 30s);

// Whether a process with this id exists (zombies included).
bool ProcessExists(pid_t pid);

// The children of a process: those still alive, and those that have ended
// but have not been collected (zombies).
struct Children {
  std::vector<pid_t> live;
  std::vector<pid_t> zombies;
};
Children ChildrenOf(pid_t parent);

}  // namespace e2e

#include <thread>

namespace e2e {
template <class Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}
}  // namespace e2e
