#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace common {

// Reads the whole file. Fails with "open <path>: ..." or "read <path>: ...".
Result<std::string> ReadFile(const std::string& path);

// Writes data to path in place: a missing file is created with the requested
// mode (under the umask), an existing one is truncated and keeps its mode.
// There is deliberately no temporary file and no rename.
Result<> WriteFileInPlace(const std::string& path, std::string_view data, mode_t mode);

// Creates path and its missing parents, each with the requested mode (under
// the umask). Directories that exist are left as they are.
Result<> MkdirAll(const std::string& path, mode_t mode);

// The directory part of a path, as the lexical join sees it: "a/b" gives "a",
// "b" gives ".", "/b" gives "/".
std::string DirName(std::string_view path);

}  // namespace common
