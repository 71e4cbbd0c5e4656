#pragma once

#include <sys/types.h>
#include <string>

namespace testsupport {

// Drives storage_lock_holder, a child process that holds an exclusive lock on
// a database until it is released (or this object goes away), so that a test
// can play another program writing to the file.
class LockHolder {
 public:
  // Starts `program` on the database; WaitLocked tells whether it got the lock.
  LockHolder(const std::string& program, const std::string& databasePath);
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder();

  // Waits (generously) until the child says it holds the lock.
  bool WaitLocked();

  // Ends the child's input, so that it commits and exits; returns whether it
  // exited cleanly.
  bool Release();

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

}  // namespace testsupport
