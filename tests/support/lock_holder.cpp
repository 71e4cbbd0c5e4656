/*
 * Starts a helper program with its standard input and output on pipes, learns from its output
 * whether it holds the lock, and ends it by closing its input and collecting its exit status.
 * Calls go construct, then WaitLocked, then Release; the destructor calls Release too, so the
 * child is always waited for.
 */
#include "tests/support/lock_holder.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace testsupport {

LockHolder::LockHolder(const std::string& program, const std::string& databasePath) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    return;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string path = program;
  std::string database = databasePath;
  char* argv[] = {path.data(), database.data(), nullptr};
  const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The child's ends were closed just above, so closing stdin_ later is what gives the child end
  // of input.
  stdin_ = in[1];
  stdout_ = out[0];
  // A failed spawn leaves pid_ at -1, so WaitLocked and Release both return false.
  if (rc != 0) {
    pid_ = -1;
  }
}

LockHolder::~LockHolder() {
  Release();
  if (stdout_ >= 0) {
    ::close(stdout_);
  }
}

bool LockHolder::WaitLocked() {
  if (pid_ <= 0) {
    return false;
  }
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls in one-second steps so that the 30 s deadline is checked even while the child is silent.
  // End of output or a read error fails at once.
  while (line.find('\n') == std::string::npos) {
    pollfd p{stdout_, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 1000) < 0) {
      return false;
    }
    if (p.revents == 0) {
      continue;
    }
    char buffer[64];
    const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
    if (n <= 0) {
      return false;
    }
    line.append(buffer, static_cast<std::size_t>(n));
  }
  // Any bytes read past the newline make this comparison fail.
  return line == "locked\n";
}

bool LockHolder::Release() {
  if (stdin_ >= 0) {
    ::close(stdin_);
    stdin_ = -1;
  }
  if (pid_ <= 0) {
    return false;
  }
  int status = 0;
  // This blocks until the child exits, which only happens once its input has been closed above.
  const pid_t reaped = ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return reaped > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace testsupport
