#pragma once

// A small POSIX process layer: pipes whose waits end when the process they
// serve has ended, and a process handle that guards signalling against the
// collection of the exit.

#include <cstddef>
#include <string_view>

#include "internal/common/error.h"

namespace toolmanager {

// The manager's end of a tool's standard output or standard error.
class OutputPipe {
 public:
  // Waits until output is there and reads at most size bytes of it. Fails at
  // the end of the output with the message "EOF": when every writer has
  // closed it, and also once the tool's process has ended and everything it
  // wrote before is delivered, even while a process it started still holds
  // the pipe open.
  common::Result<std::size_t> Read(char* buffer, std::size_t size);
};

// The manager's end of a tool's standard input.
class InputPipe {
 public:
  // Writes data in one write. Fails once the tool's process has ended.
  common::Result<std::size_t> Write(std::string_view data);
};

// The running process: its id, signalling, and the collection of its exit.
class Process {};

}  // namespace toolmanager
