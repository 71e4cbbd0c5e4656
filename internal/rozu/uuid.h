#pragma once

#include <string>

namespace rozu {

// A random version-4 UUID in its 36-character lower-case text form, from the
// system's secure random source.
std::string NewUUID();

}  // namespace rozu
