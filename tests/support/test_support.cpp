/*
 * Helpers for tests that change state shared by the whole process (environment variables, umask,
 * working directory) for one scope: each constructor saves the old state and each destructor puts
 * it back. Because of this, nested scopes only restore correctly when they end in reverse order.
 * TempDir creates a unique directory and deletes it even when tests have locked it down. The file
 * helpers read and write whole files as raw bytes and query a path's existence and permission
 * bits.
 */
#include "tests/support/test_support.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one. mkdtemp replaces the XXXXXX in place, so the
  // pattern becomes the created path.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/rozu-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // Every filesystem error goes into ec, so the destructor never throws.
  std::error_code ec;
  // Tests make directories unreadable on purpose; open them up again first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Owner permissions are added before increment() goes into the entry, so a directory at mode
    // 000 becomes 0700 in time for the iterator to descend into it.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  // The iterator never visits the root itself, so the root is opened up separately before
  // remove_all.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old state is kept as an optional, so a variable that was unset is restored as unset rather
  // than as empty.
  if (const char* old = std::getenv(name_.c_str())) {
    old_ = old;
  }
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// umask returns the previous mask, which is exactly what the destructor restores.
ScopedUmask::ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
ScopedUmask::~ScopedUmask() {
  ::umask(old_);
}

ScopedChdir::ScopedChdir(const std::string& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}
ScopedChdir::~ScopedChdir() {
  std::error_code ec;
  // The error is swallowed so that a directory removed during the scope cannot throw from the
  // destructor.
  std::filesystem::current_path(old_, ec);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // stat follows links. A failed stat gives 0, the same value as a file with no permission bits
  // set.
  if (::stat(path.c_str(), &st) != 0) {
    return 0;
  }
  // The mask keeps the set-id and sticky bits along with rwx and drops the file type; for example,
  // a regular file's 0100644 becomes 0644.
  return st.st_mode & 07777;
}

}  // namespace testsupport
