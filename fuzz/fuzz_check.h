#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzz {

// Ends the run when a property fails to hold; libFuzzer records the input as
// a crash. Unlike assert it stays in force in optimised builds.
inline void check(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "property does not hold: %s\n", property);
    std::abort();
  }
}

}  // namespace fuzz
