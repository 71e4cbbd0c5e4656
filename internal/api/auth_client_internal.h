#pragma once

// Pieces of the account-service client that its tests reach for.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/auth_client.h"
#include "internal/common/error.h"

namespace api {

namespace detail {

// A service that stops answering must not hold the login dialog for ever:
// these bound one connection attempt and one request (redirects included).
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};
// Pages of the service are small; anything bigger is not one of them.
inline constexpr std::size_t kMaxBodySize = 8 * 1024 * 1024;
// Nine redirect answers are followed; the tenth ends the request.
inline constexpr long kMaxRedirects = 9;

// name=value pairs sorted by the bytes of the names and joined by "&";
// letters, digits and "-_.~" stay, a space becomes "+", every other byte
// becomes %XX with upper-case hex digits.
std::string encodeForm(std::vector<std::pair<std::string, std::string>> fields);

// The token of the page's first csrf field written as name="csrf", white
// space, value="..." (double quotes only), taken byte for byte; nullopt when
// the page has none.
std::optional<std::string> extractCSRFToken(std::string_view body);
// The first kAPIKeyPrefix followed by letters and digits in the page, with
// all the letters and digits that follow it; nullopt when there is none.
std::optional<std::string> extractAPIKey(std::string_view body);

}  // namespace detail

// Lets the tests shorten the client's time limits and read them back.
class AuthClientTestPeer {
 public:
  struct TimeLimits {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds request;
  };
  static TimeLimits timeLimits(const AuthClient& client);
  static void setTimeLimits(AuthClient& client, TimeLimits limits);
};

}  // namespace api
