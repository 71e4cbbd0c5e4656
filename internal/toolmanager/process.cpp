#include "internal/toolmanager/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

extern char** environ;

namespace toolmanager {
namespace {

std::string ErrnoText(std::string_view op, int err) {
  std::string text(op);
  text += ": ";
  text += std::strerror(err);
  return text;
}

// Moves a descriptor above 2, keeping it close-on-exec.
common::Result<> LiftAboveStdio(Fd& fd) {
  if (fd.get() > 2) {
    return {};
  }
  int lifted = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) {
    return common::Fail(ErrnoText("pipe", errno));
  }
  fd = Fd(lifted);
  return {};
}

common::Result<> SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return common::Fail(ErrnoText("pipe", errno));
  }
  return {};
}

// Waits until fd is ready for events or the end is raised. Returns true when
// fd is ready, false when the end was raised.
common::Result<bool> WaitReadyOrEnd(int fd, short events, const EndNotice& end) {
  for (;;) {
    pollfd fds[2] = {{end.fd(), POLLIN, 0}, {fd, events, 0}};
    int ready = poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return common::Fail(ErrnoText("poll", errno));
    }
    // The end is checked first: a process the tool started may keep the pipe
    // ready for ever, and must not keep the wait from ending.
    if (fds[0].revents != 0) {
      return false;
    }
    if (fds[1].revents != 0) {
      return true;
    }
  }
}

// strsignal is not safe to call from several threads at once.
std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupt";
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGSEGV:
      return "segmentation fault";
    case SIGABRT:
      return "aborted";
    case SIGPIPE:
      return "broken pipe";
    default:
      return std::to_string(signal);
  }
}

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) {
      posix_spawn_file_actions_destroy(&actions_);
    }
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) {
      posix_spawnattr_destroy(&attr_);
    }
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

}  // namespace

void IgnoreSIGPIPE() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) {
    // The descriptor is gone after close even when it reports EINTR; retrying
    // could close a descriptor that another thread has just been given.
    close(fd_);
    fd_ = -1;
  }
}

common::Result<PipeEnds> MakePipe() {
  int fds[2];
#ifdef __APPLE__
  if (pipe(fds) != 0) {
    return common::Fail(ErrnoText("pipe", errno));
  }
  for (int fd : fds) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
#else
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return common::Fail(ErrnoText("pipe", errno));
  }
#endif
  PipeEnds ends{Fd(fds[0]), Fd(fds[1])};
  if (auto lifted = LiftAboveStdio(ends.read); !lifted) {
    return common::Fail(lifted.error());
  }
  if (auto lifted = LiftAboveStdio(ends.write); !lifted) {
    return common::Fail(lifted.error());
  }
  return ends;
}

common::Result<std::shared_ptr<EndNotice>> EndNotice::Create() {
  auto ends = MakePipe();
  if (!ends) {
    return common::Fail(ends.error());
  }
  return std::shared_ptr<EndNotice>(new EndNotice(std::move(ends->read), std::move(ends->write)));
}

void EndNotice::Raise() {
  std::lock_guard lock(mu_);
  if (raised_) {
    return;
  }
  raised_ = true;
  // One byte that nobody reads keeps the read end readable for good. The
  // pipe is empty, so the write cannot block.
  char byte = 1;
  while (write(write_.get(), &byte, 1) < 0 && errno == EINTR) {
  }
}

bool EndNotice::Raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

OutputPipe::OutputPipe(Fd readEnd, std::shared_ptr<EndNotice> end)
    : fd_(std::move(readEnd)), end_(std::move(end)) {
  // Reads happen only after poll has seen data, but a read must never block
  // once the process has ended and the pipe is merely held open elsewhere.
  (void)SetNonBlocking(fd_.get());
}

common::Result<std::size_t> OutputPipe::Read(char* buffer, std::size_t size) {
  for (;;) {
    auto ready = WaitReadyOrEnd(fd_.get(), POLLIN, *end_);
    if (!ready) {
      return common::Fail(ready.error());
    }
    if (!*ready) {
      return readAfterEnd(buffer, size);
    }
    ssize_t n = read(fd_.get(), buffer, size);
    if (n > 0) {
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      return common::Fail("EOF");
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return common::Fail(ErrnoText("read", errno));
    }
  }
}

common::Result<std::size_t> OutputPipe::readAfterEnd(char* buffer, std::size_t size) {
  std::lock_guard lock(mu_);
  if (!leftAfterEnd_) {
    // Everything the tool wrote is in the pipe by now: its writes finished
    // before it ended, and the end is raised only after the exit is collected.
    int available = 0;
    if (ioctl(fd_.get(), FIONREAD, &available) != 0 || available < 0) {
      available = 0;
    }
    leftAfterEnd_ = static_cast<std::size_t>(available);
  }
  for (;;) {
    if (*leftAfterEnd_ == 0) {
      return common::Fail("EOF");
    }
    ssize_t n = read(fd_.get(), buffer, std::min(size, *leftAfterEnd_));
    if (n > 0) {
      *leftAfterEnd_ -= static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    *leftAfterEnd_ = 0;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return common::Fail(ErrnoText("read", errno));
    }
  }
}

InputPipe::InputPipe(Fd writeEnd, std::shared_ptr<EndNotice> end)
    : fd_(std::move(writeEnd)), end_(std::move(end)) {
  (void)SetNonBlocking(fd_.get());
}

common::Result<std::size_t> InputPipe::Write(std::string_view data) {
  std::size_t written = 0;
  for (;;) {
    // A process the tool started may still hold its input open; the tool
    // itself reads no more, so the write fails as on a closed pipe.
    if (end_->Raised()) {
      return common::Fail(ErrnoText("write", EPIPE));
    }
    if (written == data.size()) {
      return written;
    }
    ssize_t n = write(fd_.get(), data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return common::Fail(ErrnoText("write", errno));
    }
    auto ready = WaitReadyOrEnd(fd_.get(), POLLOUT, *end_);
    if (!ready) {
      return common::Fail(ready.error());
    }
  }
}

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> kept;
  std::set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view entry(*it);
    std::string_view name = entry.substr(0, entry.find('='));
    if (seen.insert(name).second) {
      kept.push_back(*it);
    }
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

Process::Process(std::string path, std::vector<std::string> env, std::shared_ptr<EndNotice> end)
    : path_(std::move(path)), env_(DedupEnv(env)), end_(std::move(end)) {}

common::Result<> Process::Start(int stdinFd, int stdoutFd, int stderrFd) {
  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) {
    return common::Fail(ErrnoText("start " + path_, ENOMEM));
  }
  // The pipes lie above 2 (MakePipe), so no dup2 overwrites another source.
  posix_spawn_file_actions_adddup2(actions.get(), stdinFd, 0);
  posix_spawn_file_actions_adddup2(actions.get(), stdoutFd, 1);
  posix_spawn_file_actions_adddup2(actions.get(), stderrFd, 2);

  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#ifdef __APPLE__
  // Every descriptor not placed by the file actions is closed in the child.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  // Descriptors that another library opened without close-on-exec would
  // otherwise reach the tool.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
#endif
  // What the program ignores or blocks, SIGPIPE above all, is not the tool's
  // business: every signal goes back to its default and none is blocked.
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);
  posix_spawnattr_setsigmask(attr.get(), &mask);
  posix_spawnattr_setflags(attr.get(), flags);

  std::vector<char*> argv = {const_cast<char*>(path_.c_str()), nullptr};
  std::vector<char*> envp;
  envp.reserve(env_.size() + 1);
  for (const auto& entry : env_) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);

  pid_t pid = 0;
  int err = posix_spawn(&pid, path_.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  if (err != 0) {
    return common::Fail(ErrnoText("start " + path_, err));
  }
  std::lock_guard lock(mu_);
  pid_ = pid;
  return {};
}

bool Process::Signal(int signal) {
  std::lock_guard lock(mu_);
  if (pid_ <= 0 || ended_) {
    return false;
  }
  return kill(pid_, signal) == 0;
}

common::Result<> Process::Wait() {
  pid_t pid;
  {
    std::lock_guard lock(mu_);
    pid = pid_;
  }
  if (pid <= 0) {
    return common::Fail("wait: process not started");
  }
  // Learn of the end without collecting it, so that the id stays ours until
  // the collection below, which happens under the lock that signalling takes.
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // The exit cannot be collected (someone else took it): treat the process
    // as ended, since its id may already belong to another.
    int err = errno;
    markEnded();
    return common::Fail(ErrnoText("wait", err));
  }

  int status = 0;
  pid_t collected;
  int err = 0;
  {
    std::lock_guard lock(mu_);
    do {
      collected = waitpid(pid, &status, 0);
    } while (collected < 0 && errno == EINTR);
    err = errno;
    ended_ = true;
  }
  endedCv_.notify_all();
  end_->Raise();

  if (collected != pid) {
    return common::Fail(ErrnoText("wait", err));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) {
      return {};
    }
    return common::Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return common::Fail("signal: " + SignalName(WTERMSIG(status)));
  }
  return common::Fail("wait: unexpected status " + std::to_string(status));
}

void Process::markEnded() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  endedCv_.notify_all();
  end_->Raise();
}

bool Process::WaitEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return endedCv_.wait_for(lock, timeout, [this] { return ended_; });
}

}  // namespace toolmanager
