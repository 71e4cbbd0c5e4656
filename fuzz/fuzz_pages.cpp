// Pages from the account service, or from whatever answers in its place: the
// login page that carries the form token and the page that shows a new key.
// Each extraction is held to a plain scan of the page written here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/api/auth_client.h"
#include "internal/api/auth_client_internal.h"

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool isAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The first name="csrf", white space, value="token" in the page.
std::optional<std::string> scanToken(std::string_view page) {
  constexpr std::string_view kName = "name=\"csrf\"";
  constexpr std::string_view kValue = "value=\"";
  for (std::size_t at = page.find(kName); at != std::string_view::npos;
       at = page.find(kName, at + 1)) {
    std::size_t i = at + kName.size();
    const std::size_t spaceStart = i;
    while (i < page.size() && isSpace(page[i])) {
      ++i;
    }
    if (i == spaceStart || page.substr(i, kValue.size()) != kValue) {
      continue;
    }
    i += kValue.size();
    const std::size_t close = page.find('"', i);
    if (close == std::string_view::npos || close == i) {
      continue;
    }
    return std::string(page.substr(i, close - i));
  }
  return std::nullopt;
}

// The first "qm-" followed by at least one letter or digit, with all of them.
std::optional<std::string> scanKey(std::string_view page) {
  const std::string_view prefix = api::kAPIKeyPrefix;
  for (std::size_t at = page.find(prefix); at != std::string_view::npos;
       at = page.find(prefix, at + 1)) {
    std::size_t end = at + prefix.size();
    while (end < page.size() && isAlnum(page[end])) {
      ++end;
    }
    if (end > at + prefix.size()) {
      return std::string(page.substr(at, end - at));
    }
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);

  const auto token = api::detail::extractCSRFToken(page);
  if (token) {
    fuzz::check(!token->empty(), "a token is never empty");
    fuzz::check(token->find('"') == std::string::npos, "a token holds no double quote");
    fuzz::check(page.find("value=\"" + *token + "\"") != std::string_view::npos,
                "a token stands in the page right after value=\"");
  }
  fuzz::check(token == scanToken(page), "the token is the first csrf field's value");

  const auto key = api::detail::extractAPIKey(page);
  if (key) {
    const std::string_view prefix = api::kAPIKeyPrefix;
    fuzz::check(key->starts_with(prefix) && key->size() > prefix.size(),
                "a key is the prefix and more");
    for (std::size_t i = prefix.size(); i < key->size(); ++i) {
      fuzz::check(isAlnum((*key)[i]), "a key's characters after the prefix are letters or digits");
    }
  }
  fuzz::check(key == scanKey(page), "the key is the page's first whole key");
  return 0;
}
