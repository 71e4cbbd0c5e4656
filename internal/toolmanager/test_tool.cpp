// A stand-in for an AI coding tool in the tool manager's tests. What it does
// is chosen by ROZU_TEST_TOOL_MODE:
//   echo (default)    prints "ready", echoes each input line as "echo: <line>",
//                     ends on end of input, exits 0 on SIGINT
//   ignore-interrupt  ignores SIGINT and waits to be killed
//   exit              writes ROZU_TEST_TOOL_BYTES bytes (none by default) and
//                     "bye" to its output and exits with ROZU_TEST_TOOL_STATUS
//   deaf              prints "ready", never reads its input, exits 0 on SIGINT
//   close-output      as deaf, but closes its output after "ready"
//   hex               writes the bytes that ROZU_TEST_TOOL_HEX spells in
//                     hexadecimal to its output and exits 0
//   report            prints its arguments, working directory, open
//                     descriptors, signal state and API variables
//   grandchild        starts a process that keeps the standard streams open
//                     until its input ends (or, with ROZU_TEST_TOOL_FLOOD=1,
//                     writes to the output without end from just before the
//                     tool ends), writes ROZU_TEST_TOOL_BYTES bytes to its
//                     output and exits 0
//   stderr-flood      writes ROZU_TEST_TOOL_BYTES bytes to its standard error,
//                     then "done" to its output, and exits 0

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

void WriteAllTo(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      _exit(3);
    }
    done += static_cast<std::size_t>(n);
  }
}

void Say(const std::string& text) {
  WriteAllTo(1, text);
}

std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

// A byte pattern that shows loss and reordering.
std::string Pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>('a' + i % 23);
  }
  return data;
}

void ExitOnInterrupt(int) {
  _exit(0);
}

int Echo() {
  struct sigaction action {};
  action.sa_handler = ExitOnInterrupt;
  sigaction(SIGINT, &action, nullptr);
  Say("ready\n");
  std::string line;
  char c;
  for (;;) {
    ssize_t n = read(0, &c, 1);
    if (n <= 0) {
      return 0;
    }
    if (c == '\n') {
      Say("echo: " + line + "\n");
      line.clear();
    } else {
      line += c;
    }
  }
}

int Deaf(bool closeOutput) {
  struct sigaction action {};
  action.sa_handler = ExitOnInterrupt;
  sigaction(SIGINT, &action, nullptr);
  Say("ready\n");
  if (closeOutput) {
    close(1);
  }
  for (;;) {
    pause();
  }
}

int Hex() {
  std::string hex = EnvOr("ROZU_TEST_TOOL_HEX", "");
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  Say(bytes);
  return 0;
}

int IgnoreInterrupt() {
  signal(SIGINT, SIG_IGN);
  Say("ready\n");
  for (;;) {
    pause();
  }
}

std::string OpenDescriptors() {
  std::string list;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    dir = opendir("/dev/fd");
  }
  if (dir == nullptr) {
    return "unknown";
  }
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    int fd = std::atoi(entry->d_name);
    if (fd == dirfd(dir)) {
      continue;
    }
    list += (list.empty() ? "" : ",") + std::to_string(fd);
  }
  closedir(dir);
  return list;
}

int Report(char** argv, int argc) {
  std::string out = "argc=" + std::to_string(argc) + "\n";
  out += "argv0=" + std::string(argv[0]) + "\n";
  char cwd[4096];
  out += "cwd=" + std::string(getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") + "\n";
  out += "fds=" + OpenDescriptors() + "\n";

  struct sigaction pipeAction {};
  sigaction(SIGPIPE, nullptr, &pipeAction);
  out +=
      std::string("sigpipe=") + (pipeAction.sa_handler == SIG_DFL ? "default" : "changed") + "\n";
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  bool none = true;
  for (int sig = 1; sig < 32; ++sig) {
    if (sigismember(&blocked, sig) == 1) {
      none = false;
    }
  }
  out += std::string("blocked=") + (none ? "none" : "some") + "\n";

  for (const char* name : {"OPENAI_API_BASE", "OPENAI_API_KEY", "GOOGLE_API_BASE", "GOOGLE_API_KEY",
                           "ANTHROPIC_API_BASE", "ANTHROPIC_API_KEY", "ROZU_TEST_MARK"}) {
    std::string prefix = std::string(name) + "=";
    int count = 0;
    std::string value;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, prefix.c_str(), prefix.size()) == 0) {
        ++count;
        value = *entry + prefix.size();
      }
    }
    out += prefix + std::to_string(count) + ":" + value + "\n";
  }
  Say(out);
  return 0;
}

int Grandchild() {
  bool flood = EnvOr("ROZU_TEST_TOOL_FLOOD", "") == "1";
  // The tool lets the grandchild flood only after its own output is written,
  // and ends only once the flood has begun, so the pipe is never empty from
  // then on.
  int go[2];
  int begun[2];
  if (pipe(go) != 0 || pipe(begun) != 0) {
    return 4;
  }
  pid_t pid = fork();
  if (pid < 0) {
    return 4;
  }
  if (pid == 0) {
    alarm(120);
    close(go[1]);
    close(begun[0]);
    char c;
    if (flood) {
      while (read(go[0], &c, 1) > 0) {
      }
      std::string chunk(4096, '#');
      WriteAllTo(1, chunk);
      close(begun[1]);
      for (;;) {
        if (write(1, chunk.data(), chunk.size()) < 0) {
          _exit(0);
        }
      }
    }
    close(begun[1]);
    // Holds the standard streams until the manager lets go of the input.
    while (read(0, &c, 1) > 0) {
    }
    _exit(0);
  }
  close(go[0]);
  close(begun[1]);
  Say(Pattern(std::stoul(EnvOr("ROZU_TEST_TOOL_BYTES", "200000"))));
  close(go[1]);
  char c;
  while (read(begun[0], &c, 1) > 0) {
  }
  return 0;
}

int StderrFlood() {
  std::size_t total = std::stoul(EnvOr("ROZU_TEST_TOOL_BYTES", "8388608"));
  std::string chunk = Pattern(65536);
  for (std::size_t done = 0; done < total; done += chunk.size()) {
    WriteAllTo(2, chunk.substr(0, std::min(chunk.size(), total - done)));
  }
  Say("done\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing a test leaves behind outlives it for long.
  alarm(120);
  std::string mode = EnvOr("ROZU_TEST_TOOL_MODE", "echo");
  if (mode == "echo") {
    return Echo();
  }
  if (mode == "ignore-interrupt") {
    return IgnoreInterrupt();
  }
  if (mode == "exit") {
    Say(Pattern(std::stoul(EnvOr("ROZU_TEST_TOOL_BYTES", "0"))) + "bye\n");
    return std::atoi(EnvOr("ROZU_TEST_TOOL_STATUS", "0").c_str());
  }
  if (mode == "deaf" || mode == "close-output") {
    return Deaf(mode == "close-output");
  }
  if (mode == "hex") {
    return Hex();
  }
  if (mode == "report") {
    return Report(argv, argc);
  }
  if (mode == "grandchild") {
    return Grandchild();
  }
  if (mode == "stderr-flood") {
    return StderrFlood();
  }
  Say("unknown mode " + mode + "\n");
  return 2;
}
