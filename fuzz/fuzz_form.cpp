// Form bodies sent to the account service: the user's email address and
// password and a token from a page go through the encoder. Any fields must
// decode back to themselves, sorted by the bytes of their names.
//
// The input is read as name, value, name, value, ... each ended by a
// backslash and one more byte ("\\" stands for one backslash), so that a seed
// reads like: csrf\ tok-1\ email\ ann@example.com\ password\ p w

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/api/auth_client_internal.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::optional<int> upperHexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return std::nullopt;
}

// One name or value of the body; nullopt for anything the encoder must not
// write.
std::optional<std::string> decodeComponent(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isUnreserved(c)) {
      out += c;
    } else if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size()) {
      const auto high = upperHexDigit(text[i + 1]);
      const auto low = upperHexDigit(text[i + 2]);
      if (!high || !low) {
        return std::nullopt;
      }
      out += static_cast<char>(*high * 16 + *low);
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<Fields> decodeForm(std::string_view body) {
  Fields fields;
  if (body.empty()) {
    return fields;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(body.find('&', start), body.size());
    const std::string_view pair = body.substr(start, end - start);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) {
      return std::nullopt;
    }
    auto name = decodeComponent(pair.substr(0, equals));
    auto value = decodeComponent(pair.substr(equals + 1));
    if (!name || !value) {
      return std::nullopt;
    }
    fields.emplace_back(std::move(*name), std::move(*value));
    if (end == body.size()) {
      return fields;
    }
    start = end + 1;
  }
}

bool nameBytesLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  Fields fields;
  while (input.remaining_bytes() > 0) {
    std::string name = input.ConsumeRandomLengthString();
    std::string value = input.ConsumeRandomLengthString();
    fields.emplace_back(std::move(name), std::move(value));
  }

  const std::string body = api::detail::encodeForm(fields);
  for (char c : body) {
    fuzz::check(isUnreserved(c) || c == '+' || c == '%' || c == '&' || c == '=',
                "the body holds only letters, digits, -_.~ and +%&=");
  }
  const auto decoded = decodeForm(body);
  fuzz::check(decoded.has_value(), "the body decodes");

  // Fields of equal names keep the order they were given in.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return nameBytesLess(a.first, b.first); });
  fuzz::check(*decoded == fields, "the fields come back, sorted by the bytes of their names");
  return 0;
}
