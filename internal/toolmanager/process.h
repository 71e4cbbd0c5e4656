#pragma once

// A small POSIX process layer: pipes whose waits end when the process they
// serve has ended, and a process handle that guards signalling against the
// collection of the exit.

#include <sys/types.h>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"

namespace toolmanager {

// Makes the program ignore SIGPIPE, so that a write to a pipe whose reader
// has gone fails with an error instead of ending the program. Idempotent; the
// tool manager calls it when it is built. Children get the default back.
void IgnoreSIGPIPE();

// An owned file descriptor, closed when the owner lets go.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Both ends of a pipe, close-on-exec, and never on descriptors 0, 1 or 2 so
// that placing them there in a child cannot clobber one another.
struct PipeEnds {
  Fd read;
  Fd write;
};
common::Result<PipeEnds> MakePipe();

// Raised once when a process has ended. Waits on pipes poll its descriptor
// beside their own, so they end with the process even while another process
// still holds the other end of the pipe.
class EndNotice {
 public:
  static common::Result<std::shared_ptr<EndNotice>> Create();

  // Readable from the moment the end is raised, for good.
  int fd() const { return read_.get(); }
  void Raise();
  bool Raised() const;

 private:
  EndNotice(Fd read, Fd write) : read_(std::move(read)), write_(std::move(write)) {}

  Fd read_;
  Fd write_;
  mutable std::mutex mu_;
  bool raised_ = false;
};

// The manager's end of a tool's standard output or standard error.
class OutputPipe {
 public:
  OutputPipe(Fd readEnd, std::shared_ptr<EndNotice> end);

  // Waits until output is there and reads at most size bytes of it. Fails at
  // the end of the output with the message "EOF": when every writer has
  // closed it, and also once the tool's process has ended and everything it
  // wrote before is delivered, even while a process it started still holds
  // the pipe open.
  common::Result<std::size_t> Read(char* buffer, std::size_t size);

 private:
  common::Result<std::size_t> readAfterEnd(char* buffer, std::size_t size);

  Fd fd_;
  std::shared_ptr<EndNotice> end_;
  std::mutex mu_;
  // What was left in the pipe when the end was first seen; only that much is
  // delivered afterwards, so a process the tool started cannot keep the
  // reader going for ever.
  std::optional<std::size_t> leftAfterEnd_;
};

// The manager's end of a tool's standard input.
class InputPipe {
 public:
  InputPipe(Fd writeEnd, std::shared_ptr<EndNotice> end);

  // Writes all of data, waiting while the pipe is full. Fails once the tool's
  // process has ended, also while such a wait is under way.
  common::Result<std::size_t> Write(std::string_view data);

 private:
  Fd fd_;
  std::shared_ptr<EndNotice> end_;
};

// The running process: its id, signalling, and the collection of its exit.
// The exit is collected once, by Wait; signals are sent only under the same
// lock and only while the exit has not been collected, so none can reach a
// process that has since taken over the id.
class Process {
 public:
  // The command: argument zero is the path and there is no other argument;
  // in the environment the last entry of each name wins.
  Process(std::string path, std::vector<std::string> env, std::shared_ptr<EndNotice> end);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the process with the given descriptors as its standard input,
  // output and error and no other descriptor of the program, every signal at
  // its default disposition and none blocked.
  common::Result<> Start(int stdinFd, int stdoutFd, int stderrFd);

  // 0 until started.
  std::int64_t Pid() const { return pid_; }
  const std::string& Path() const { return path_; }
  const std::vector<std::string>& Env() const { return env_; }

  // Sends a signal to the process alone. Returns false when it was not sent:
  // not started, the exit already collected, or kill failed.
  bool Signal(int signal);

  // Waits for the process to end, collects its exit and raises the end. Fails
  // for a non-zero exit status, a signal, or a failed wait. Call once, from
  // one task.
  common::Result<> Wait();

  // Waits up to timeout for Wait to have collected the exit; true if it has.
  bool WaitEnded(std::chrono::milliseconds timeout);

 private:
  void markEnded();

  const std::string path_;
  const std::vector<std::string> env_;
  const std::shared_ptr<EndNotice> end_;
  pid_t pid_ = 0;

  std::mutex mu_;
  std::condition_variable endedCv_;
  bool ended_ = false;
};

// The environment with the last entry of each name kept, in the order of
// those last entries. An entry without "=" counts as a name on its own.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

}  // namespace toolmanager
