#include "internal/rozu/utf8_stream.h"

namespace rozu {

namespace {

// How many bytes at the end of data begin a sequence that is not complete
// yet (0 to 3). Invalid bytes are not held back: the decoder replaces them.
std::size_t incompleteTail(std::string_view data) {
  const std::size_t n = data.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(data[n - back]);
    if ((c & 0xC0) == 0x80) {
      continue;  // a continuation byte: look further back for the lead
    }
    std::size_t length = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
    }
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace

QString Utf8Stream::decode(std::string_view bytes) {
  std::string_view data = bytes;
  std::string joined;
  if (!pending_.empty()) {
    joined = pending_;
    joined.append(bytes);
    data = joined;
  }
  const std::size_t tail = incompleteTail(data);
  QString text = QString::fromUtf8(data.data(), static_cast<qsizetype>(data.size() - tail));
  pending_.assign(data.substr(data.size() - tail));
  return text;
}

QString Utf8Stream::finish() {
  QString text = QString::fromUtf8(pending_.data(), static_cast<qsizetype>(pending_.size()));
  pending_.clear();
  return text;
}

}  // namespace rozu
