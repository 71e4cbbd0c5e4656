// A stand-in for an AI coding tool in the workstation's tests and benchmarks.
// The tests install it under a tool's name as a small script that starts it
// with the mode and its arguments:
//   echo               prints "ready", answers each input line with
//                      "echo: <line>", ends at the end of its input
//   late               as echo, and on the interrupt prints "late output"
//                      before it exits
//   ignore-interrupt   prints "ready", ignores the interrupt, waits to be killed
//   deaf               prints "ready" and never reads its input
//   exit               prints "bye" and exits by itself
//   say PART...        writes each part in one write (with the escapes \r, \n,
//                      \\ and \xHH), waiting for one input line between parts,
//                      then waits for the end of its input
//   stream TOTAL BURST PAUSE_US
//                      writes TOTAL bytes of StreamText in writes of at most
//                      64 KiB, pausing PAUSE_US microseconds after every BURST
//                      bytes, and exits

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/rozu/fixture_stream.h"

namespace {

void WriteAll(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(1, text.data(), text.size());
    if (n <= 0) {
      _exit(3);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One line of input without its line feed; false at the end of the input.
bool ReadLine(std::string& line) {
  line.clear();
  char c = 0;
  for (;;) {
    const ssize_t n = read(0, &c, 1);
    if (n <= 0) {
      return false;
    }
    if (c == '\n') {
      return true;
    }
    line += c;
  }
}

void WaitForEndOfInput() {
  std::string line;
  while (ReadLine(line)) {
  }
}

int Echo() {
  WriteAll("ready\n");
  std::string line;
  while (ReadLine(line)) {
    WriteAll("echo: " + line + "\n");
  }
  return 0;
}

void LateOutput(int) {
  static const char kText[] = "late output\n";
  (void)!write(1, kText, sizeof kText - 1);
  _exit(0);
}

std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char kind = text[++i];
    if (kind == 'r') {
      out += '\r';
    } else if (kind == 'n') {
      out += '\n';
    } else if (kind == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += kind;
    }
  }
  return out;
}

int Say(int count, char** parts) {
  std::string line;
  for (int i = 0; i < count; ++i) {
    if (i > 0 && !ReadLine(line)) {
      return 0;
    }
    WriteAll(Unescape(parts[i]));
  }
  WaitForEndOfInput();
  return 0;
}

int Stream(std::size_t total, std::size_t burst, useconds_t pause) {
  constexpr std::size_t kWrite = 64 * 1024;
  std::string block;
  std::size_t sinceBurst = 0;
  for (std::size_t offset = 0; offset < total;) {
    const std::size_t size = std::min({kWrite, total - offset, burst - sinceBurst});
    block.clear();
    rozu::AppendStreamText(block, offset, size);
    WriteAll(block);
    offset += size;
    sinceBurst += size;
    if (sinceBurst == burst) {
      sinceBurst = 0;
      if (pause > 0) {
        usleep(pause);
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "echo";
  if (mode != "stream") {
    // Nothing a test leaves behind outlives it for long.
    alarm(300);
  }
  if (mode == "echo") {
    return Echo();
  }
  if (mode == "late") {
    signal(SIGINT, LateOutput);
    return Echo();
  }
  if (mode == "ignore-interrupt" || mode == "deaf") {
    if (mode == "ignore-interrupt") {
      signal(SIGINT, SIG_IGN);
    }
    WriteAll("ready\n");
    for (;;) {
      pause();
    }
  }
  if (mode == "exit") {
    WriteAll("bye\n");
    return 0;
  }
  if (mode == "say") {
    return Say(argc - 2, argv + 2);
  }
  if (mode == "stream" && argc == 5) {
    return Stream(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10),
                  static_cast<useconds_t>(std::strtoul(argv[4], nullptr, 10)));
  }
  WriteAll("unknown mode " + mode + "\n");
  return 2;
}
