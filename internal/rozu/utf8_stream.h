#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace rozu {

// Decodes a byte stream that arrives in pieces as UTF-8. A character split
// between two pieces is held back until its remaining bytes arrive, so it
// shows whole; bytes that are not UTF-8 become U+FFFD.
class Utf8Stream {
 public:
  QString decode(std::string_view bytes);
  // The text of bytes still held back at the end of the stream.
  QString finish();

 private:
  std::string pending_;
};

}  // namespace rozu
