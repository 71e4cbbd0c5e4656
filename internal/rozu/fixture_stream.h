#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>

namespace rozu {

// The endless text that the fixture tool streams: lines of 100 bytes, each a
// ten-digit line number, a space, 88 lower-case letters that depend on the
// line, and a line feed. Every line differs, so a lost, repeated or moved
// piece shows. Appends bytes [offset, offset + size) of it to out.
inline void AppendStreamText(std::string& out, std::size_t offset, std::size_t size) {
  constexpr std::size_t kLine = 100;
  out.reserve(out.size() + size);
  const std::size_t end = offset + size;
  while (offset < end) {
    const std::size_t line = offset / kLine;
    char text[kLine + 1];
    std::snprintf(text, sizeof text, "%010zu ", line % 10000000000u);
    for (std::size_t i = 11; i < kLine - 1; ++i) {
      text[i] = static_cast<char>('a' + (line * 7 + i * 13) % 26);
    }
    text[kLine - 1] = '\n';
    const std::size_t from = offset % kLine;
    const std::size_t count = std::min(kLine - from, end - offset);
    out.append(text + from, count);
    offset += count;
  }
}

}  // namespace rozu
