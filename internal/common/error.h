#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace common {

// The error that travels beside a result. Its text is the whole message that
// the user or the log sees; a wrap prefixes the cause's text and keeps nothing
// else of it, so callers compare and show errors by their text alone.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const noexcept { return message_; }

  // "failed to read config: " + cause.
  static Error Wrap(std::string_view prefix, const Error& cause) {
    std::string text(prefix);
    text += cause.message_;
    return Error(std::move(text));
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected(std::move(error));
}

// "<op> <path>: <strerror(err)>", the form in which file failures are reported,
// e.g. "open /home/u/config.json: Permission denied".
Error SystemError(std::string_view op, std::string_view path, int err);

}  // namespace common
