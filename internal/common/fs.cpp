/*
 * File helpers built on POSIX calls. Each failure becomes an Error whose text SystemError builds
 * from the operation, the path and strerror. ReadFile and WriteFileInPlace hold their descriptor
 * in an Fd guard, so every early return closes it; the write path also closes explicitly so that a
 * close failure is reported. MkdirAll walks up through DirName and makes missing parents before
 * the path itself.
 */
#include "internal/common/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "internal/common/paths.h"

namespace common {

Error SystemError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(err);
  return Error(std::move(text));
}

namespace {

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  // Closes now and reports the outcome, so that a failed flush of a write is
  // not lost in a destructor.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from passing to programs started by exec.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return Fail(SystemError("open", path, errno));
  }
  std::string data;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(SystemError("read", path, errno));
    }
    // Zero bytes means end of file; a shorter read is appended and the loop reads again.
    if (n == 0) {
      break;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

Result<> WriteFileInPlace(const std::string& path, std::string_view data, mode_t mode) {
  // O_TRUNC keeps an existing file's mode; the mode argument applies only when O_CREAT makes the
  // file.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    return Fail(SystemError("open", path, errno));
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(SystemError("write", path, errno));
    }
    // A short write is resumed: with 18 bytes and 10 written, the next call sends the last 8.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (fd.Close() != 0) {
    return Fail(SystemError("close", path, errno));
  }
  return {};
}

std::string DirName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  // Everything before the last slash, cleaned, so "a//b" gives "a/" and then "a".
  return CleanPath(path.substr(0, slash));
}

Result<> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return Fail(SystemError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirName(path);
  // Recursion stops at "." or "/", or when DirName gives back the path itself; "x/a/b" makes "x",
  // then "x/a", then itself.
  if (parent != path && parent != "." && parent != "/") {
    if (auto made = MkdirAll(parent, mode); !made) {
      return made;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // errno is saved before stat can overwrite it.
    int err = errno;
    // Another process may have made it meanwhile; that is as good.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return {};
    }
    return Fail(SystemError("mkdir", path, err));
  }
  return {};
}

}  // namespace common
