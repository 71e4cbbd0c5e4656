/*
 * Starts helper processes for end-to-end tests through posix_spawnp, each with the test's
 * environment plus named overrides. Child sends standard input from /dev/null and its output to
 * files, and caches the wait status once the process is reaped, so Wait, Running and Signal never
 * wait on it twice. XServer tries random display numbers until Xvfb reports that same number on a
 * pipe and xdpyinfo can connect. Run gathers a command's standard output through a pipe, and the
 * xdotool wrappers are built on it. ChildrenOf reads /proc to sort a parent's children into live
 * ones and zombies.
 */
#include "tests/e2e/e2e_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

extern char** environ;

namespace e2e {

namespace {

// Drops each inherited entry whose name is in extra, then appends extra, so every overridden name
// appears exactly once. An entry with no '=' uses the whole entry as its name, because find
// returns npos.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!extra.contains(name)) {
      env.push_back(std::move(entry));
    }
  }
  for (const auto& [name, value] : extra) {
    env.push_back(name + "=" + value);
  }
  return env;
}

// The returned pointers point into strings, so strings must outlive them and must not grow. The
// trailing nullptr ends the array, as posix_spawn requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

// argv is a local copy, so argp stays valid for the whole call. posix_spawnp returns an error
// number instead of setting errno, which is why the message uses strerror(rc).
pid_t spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& extra,
            posix_spawn_file_actions_t* actions) {
  std::vector<std::string> env = environmentWith(extra);
  std::vector<char*> argp = pointers(argv);
  std::vector<char*> envp = pointers(env);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argp[0], actions, nullptr, argp.data(), envp.data());
  if (rc != 0) {
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  return pid;
}

}  // namespace

Child::Child(std::vector<std::string> argv, const std::map<std::string, std::string>& extra,
             const std::string& outputPath, const std::string& errorPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Reading /dev/null, the child gets end of input at once and cannot wait on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_ = spawn(std::move(argv), extra, &actions);
  posix_spawn_file_actions_destroy(&actions);
}

// Waiting after SIGKILL reaps the process, so it does not stay behind as a zombie.
Child::~Child() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    Wait(10s);
  }
}

// The cached status has to be returned: once waitpid has reaped pid_, calling it again for that
// pid would fail. The process is polled every 50 ms until it ends or timeout passes.
std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (status_) {
    return status_;
  }
  Eventually(
      [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          status_ = status;
        }
        return status_.has_value();
      },
      timeout);
  return status_;
}

// Polls without blocking, and may reap the process and record its status as a side effect.
bool Child::Running() {
  return !Wait(0ms).has_value();
}

// A process that has already been reaped gets no signal.
void Child::Signal(int sig) {
  if (Running()) {
    ::kill(pid_, sig);
  }
}

XServer::XServer() {
  // A display number far from the low ones, at random: X servers of other
  // sandboxes on the same machine may hold a low number's abstract socket,
  // which this server cannot see taken and its clients would reach instead.
  std::random_device seed;
  std::mt19937 random(seed());
  // There are 20 tries, each on a display number from 1000 to 30999.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (start(1000 + static_cast<int>(random() % 30000))) {
      return;
    }
  }
  throw std::runtime_error("Xvfb did not start");
}

// The pipe's write end becomes fd 3 in Xvfb. The parent closes its own copy so that read returns
// end of file when Xvfb exits, instead of blocking forever.
bool XServer::start(int number) {
  int fds[2];
  if (::pipe(fds) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string display = ":" + std::to_string(number);
  pid_ = spawn(
      {"Xvfb", display, "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, {},
      &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // Xvfb writes the display number once it accepts connections, and ends
  // without a word when the number is taken.
  std::string written;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') {
    written += c;
  }
  ::close(fds[0]);
  // Getting the number written back means the server is listening. xdpyinfo then checks that a
  // client really reaches it.
  if (written == std::to_string(number) && Run({"xdpyinfo"}, display).status == 0) {
    display_ = display;
    return true;
  }
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return false;
}

// Blocks until the server ends after SIGTERM.
XServer::~XServer() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

// Everything is read before waitpid, so a child whose output is larger than the pipe buffer is
// never left blocked writing. Standard error is inherited from the test.
CommandResult Run(const std::vector<std::string>& argv, const std::string& display) {
  int fds[2];
  if (::pipe(fds) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const pid_t pid = spawn(argv, {{"DISPLAY", display}}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  CommandResult result;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The title goes into an anchored pattern unescaped, and the first line of xdotool's output is
// taken as the id.
std::optional<std::string> WaitForWindow(const std::string& display, const std::string& title,
                                         std::chrono::milliseconds timeout) {
  std::optional<std::string> id;
  Eventually(
      [&] {
        CommandResult found =
            Run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, display);
        if (found.status == 0 && !found.output.empty()) {
          id = found.output.substr(0, found.output.find('\n'));
        }
        return id.has_value();
      },
      timeout);
  return id;
}

// Turns the WIDTH= and HEIGHT= lines into numbers, so "WIDTH=800" gives 800. A line that is
// missing leaves its field at 0.
Size WindowSize(const std::string& display, const std::string& window) {
  CommandResult geometry = Run({"xdotool", "getwindowgeometry", "--shell", window}, display);
  Size size;
  for (std::size_t pos = 0; pos < geometry.output.size();) {
    std::size_t end = geometry.output.find('\n', pos);
    if (end == std::string::npos) {
      end = geometry.output.size();
    }
    const std::string line = geometry.output.substr(pos, end - pos);
    if (line.starts_with("WIDTH=")) {
      size.width = std::atoi(line.c_str() + 6);
    } else if (line.starts_with("HEIGHT=")) {
      size.height = std::atoi(line.c_str() + 7);
    }
    pos = end + 1;
  }
  return size;
}

void FocusWindow(const std::string& display, const std::string& window) {
  Run({"xdotool", "windowfocus", "--sync", window}, display);
}

void TypeText(const std::string& display, const std::string& text) {
  Run({"xdotool", "type", "--delay", "15", text}, display);
}

void PressKeys(const std::string& display, const std::vector<std::string>& keys) {
  std::vector<std::string> argv = {"xdotool", "key", "--delay", "60"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  Run(argv, display);
}

// Signal 0 only checks that the process exists. EPERM means it exists but cannot be signalled by
// this process.
bool ProcessExists(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Only directories with all-digit names are processes. For a process that is gone by the time its
// stat file is opened, the line is empty and the entry is skipped.
Children ChildrenOf(pid_t parent) {
  Children children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may hold anything; the fields follow the last ')'.
    const std::size_t close = line.rfind(')');
    char state = 0;
    pid_t ppid = 0;
    if (close == std::string::npos ||
        std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid) != 2 || ppid != parent) {
      continue;
    }
    (state == 'Z' ? children.zombies : children.live).push_back(std::stoi(name));
  }
  return children;
}

}  // namespace e2e
