#include "internal/api/auth_client.h"

#include <curl/curl.h>
#include <re2/re2.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/api/auth_client_internal.h"

namespace api {

using common::Error;
using common::Fail;
using common::Result;

namespace {

// libcurl's global state must be set up once, before the first handle, and
// not from two threads at the same time; a function-local static gives both.
const std::optional<Error>& globalInitFailure() {
  static const std::optional<Error> failure = []() -> std::optional<Error> {
    if (CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      return Error(std::string("curl_global_init: ") + curl_easy_strerror(code));
    }
    return std::nullopt;
  }();
  return failure;
}

// Latin-1 so that every byte of a page is one character: a token or key next
// to bytes that are not valid UTF-8 is still found, and taken byte for byte.
RE2::Options patternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

const RE2& tokenPattern() {
  static const RE2 pattern(R"re(name="csrf"\s+value="([^"]+)")re", patternOptions());
  return pattern;
}

std::string keyPatternText() {
  // Appended piece by piece: GCC 12 takes `"(" + std::string` for an
  // overlapping copy when it optimises, and warnings are errors.
  std::string text = "(";
  text += RE2::QuoteMeta(kAPIKeyPrefix);
  text += "[A-Za-z0-9]+)";
  return text;
}

const RE2& keyPattern() {
  static const RE2 pattern(keyPatternText(), patternOptions());
  return pattern;
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string curlFailure(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  std::string_view extra(detail);
  while (!extra.empty() && (extra.back() == '\n' || extra.back() == '\r')) {
    extra.remove_suffix(1);
  }
  if (!extra.empty() && extra != text) {
    text += ": ";
    text += extra;
  }
  return text;
}

std::string bodyTooLarge() {
  return "响应内容超过 " + std::to_string(detail::kMaxBodySize / (1024 * 1024)) + " MiB 上限";
}

// What one request brought back. A body error means the final answer's
// status and headers arrived but its body did not arrive whole; `body` then
// holds the part that did.
struct Answer {
  long status = 0;
  std::string body;
  std::optional<Error> bodyError;
};

// Filled by libcurl's callbacks during one request, redirect hops included.
struct Exchange {
  std::string body;
  bool tooLarge = false;
  long lastStatus = 0;
  bool lastHeadersComplete = false;
  bool lastHasLocation = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t length = size * count;
  if (length > detail::kMaxBodySize - exchange->body.size()) {
    exchange->tooLarge = true;
    return 0;  // ends the transfer
  }
  exchange->body.append(data, length);
  return length;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// Follows the header lines of every answer so that a failure after the final
// answer's headers can be told from a failure to get an answer at all.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    exchange->lastStatus = 0;
    exchange->lastHeadersComplete = false;
    exchange->lastHasLocation = false;
    if (auto space = line.find(' '); space != std::string_view::npos) {
      long status = 0;
      // Three digits at the most: a status code, never an overflow.
      for (size_t i = space + 1;
           i < line.size() && i <= space + 3 && std::isdigit(static_cast<unsigned char>(line[i]));
           ++i) {
        status = status * 10 + (line[i] - '0');
      }
      exchange->lastStatus = status;
    }
  } else if (line == "\r\n" || line == "\n") {
    exchange->lastHeadersComplete = true;
  } else if (startsWithNoCase(line, "location:")) {
    std::string_view value = line.substr(9);
    exchange->lastHasLocation = value.find_first_not_of(" \t\r\n") != std::string_view::npos;
  }
  return length;
}

}  // namespace

namespace detail {

std::string encodeForm(std::vector<std::pair<std::string, std::string>> fields) {
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto escape = [](std::string& out, std::string_view text) {
    for (unsigned char c : text) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) {
      out += '&';
    }
    escape(out, name);
    out += '=';
    escape(out, value);
  }
  return out;
}

std::optional<std::string> extractCSRFToken(std::string_view body) {
  std::string token;
  if (!RE2::PartialMatch(body, tokenPattern(), &token)) {
    return std::nullopt;
  }
  return token;
}

std::optional<std::string> extractAPIKey(std::string_view body) {
  std::string key;
  if (!RE2::PartialMatch(body, keyPattern(), &key)) {
    return std::nullopt;
  }
  return key;
}

}  // namespace detail

// One libcurl easy handle for the whole conversation: its connection cache
// and its in-memory cookie store carry over from one request to the next.
struct AuthClient::HTTPClient {
  CURL* handle = nullptr;
  std::optional<Error> setupError;
  std::chrono::milliseconds connectTimeout = detail::kConnectTimeout;
  std::chrono::milliseconds requestTimeout = detail::kRequestTimeout;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  HTTPClient();
  ~HTTPClient() {
    if (handle != nullptr) {
      curl_easy_cleanup(handle);
    }
  }
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // GET url, or with a form body POST it as application/x-www-form-urlencoded.
  Result<Answer> send(const std::string& url, const std::string* form);
};

AuthClient::HTTPClient::HTTPClient() {
  if (const auto& failure = globalInitFailure()) {
    setupError = failure;
    return;
  }
  handle = curl_easy_init();
  if (handle == nullptr) {
    setupError = Error("curl_easy_init failed");
    return;
  }
  // An empty cookie file name turns on the cookie engine without reading or
  // writing any file, so cookies live only as long as this handle.
  curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, detail::kMaxRedirects);
  // Empty: offer every encoding this libcurl can decode, and decode it.
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The client runs on a background thread; timeouts must not use signals.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // A proxy's answer to CONNECT is not the service's answer.
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
}

Result<Answer> AuthClient::HTTPClient::send(const std::string& url, const std::string* form) {
  if (setupError) {
    return Fail(*setupError);
  }
  // libcurl would guess "http://" for a URL without a scheme; the service's
  // address must say which one it speaks.
  {
    CURLU* parsed = curl_url();
    if (parsed == nullptr) {
      return Fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    }
    CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
    curl_url_cleanup(parsed);
    if (code != CURLUE_OK) {
      return Fail(std::string(curl_easy_strerror(CURLE_URL_MALFORMAT)) + ": " +
                  curl_url_strerror(code));
    }
  }

  Exchange exchange;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(requestTimeout.count()));
  if (form != nullptr) {
    // libcurl sends a POSTFIELDS body with exactly the header
    // "Content-Type: application/x-www-form-urlencoded", and drops it when a
    // redirect turns the POST into a GET; a header of our own would follow
    // the request onto that GET.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form->size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, form->c_str());
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  }
  errorBuffer[0] = '\0';
  const CURLcode code = curl_easy_perform(handle);
  // Nothing of this request may outlive it in the handle.
  if (form != nullptr) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
  }
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);

  if (exchange.tooLarge) {
    return Fail(bodyTooLarge());
  }
  Answer answer;
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  answer.status = status;
  if (code == CURLE_OK) {
    answer.body = std::move(exchange.body);
    return answer;
  }
  Error failure(curlFailure(code, errorBuffer));
  // Once the headers of the answer that ends the chain are in, what fails
  // afterwards is the reading of its body, which some steps may ignore.
  const bool finalAnswerArrived =
      exchange.lastHeadersComplete && exchange.lastStatus >= 200 &&
      !(isRedirectStatus(exchange.lastStatus) && exchange.lastHasLocation);
  if (!finalAnswerArrived) {
    return Fail(std::move(failure));
  }
  answer.status = exchange.lastStatus;
  answer.body = std::move(exchange.body);
  answer.bodyError = std::move(failure);
  return answer;
}

AuthClient::AuthClient(std::string url)
    : baseURL(std::move(url)), httpClient(std::make_unique<HTTPClient>()) {}

AuthClient::~AuthClient() = default;

std::unique_ptr<AuthClient> NewAuthClient(std::string baseURL) {
  return std::unique_ptr<AuthClient>(new AuthClient(std::move(baseURL)));
}

Result<std::string> AuthClient::LoginAndGetAPIKey(const std::string& email,
                                                  const std::string& password) {
  auto loginToken = getCSRFToken();
  if (!loginToken) {
    return Fail(Error::Wrap("获取CSRF令牌失败: ", loginToken.error()));
  }
  if (auto loggedIn = login(email, password, *loginToken); !loggedIn) {
    return Fail(Error::Wrap("登录失败: ", loggedIn.error()));
  }
  auto keyToken = getCSRFToken();
  if (!keyToken) {
    return Fail(Error::Wrap("获取API密钥CSRF令牌失败: ", keyToken.error()));
  }
  auto key = generateAPIKey(*keyToken);
  if (!key) {
    return Fail(Error::Wrap("生成API密钥失败: ", key.error()));
  }
  return key;
}

Result<std::string> AuthClient::getCSRFToken() {
  auto answer = httpClient->send(baseURL + "/login", nullptr);
  if (!answer) {
    return Fail(answer.error());
  }
  if (answer->bodyError) {
    return Fail(*answer->bodyError);
  }
  auto token = detail::extractCSRFToken(answer->body);
  if (!token) {
    return Fail("未找到CSRF令牌");
  }
  return std::move(*token);
}

Result<> AuthClient::login(const std::string& email, const std::string& password,
                           const std::string& token) {
  const std::string form =
      detail::encodeForm({{"email", email}, {"password", password}, {"csrf", token}});
  auto answer = httpClient->send(baseURL + "/login", &form);
  if (!answer) {
    return Fail(answer.error());
  }
  if (answer->status == 401) {
    return Fail("邮箱或密码错误");
  }
  if (answer->status == 200 || answer->status == 303) {
    return {};
  }
  return Fail("登录失败 (状态码 " + std::to_string(answer->status) + "): " + answer->body);
}

Result<std::string> AuthClient::generateAPIKey(const std::string& token) {
  const std::string form = detail::encodeForm({{"csrf", token}});
  auto answer = httpClient->send(baseURL + "/apikeys", &form);
  if (!answer) {
    return Fail(answer.error());
  }
  if (answer->status != 200) {
    return Fail("生成API密钥失败 (状态码 " + std::to_string(answer->status) + "): " + answer->body);
  }
  if (answer->bodyError) {
    return Fail(*answer->bodyError);
  }
  auto key = detail::extractAPIKey(answer->body);
  if (!key) {
    return Fail("未找到API密钥");
  }
  return std::move(*key);
}

AuthClientTestPeer::TimeLimits AuthClientTestPeer::timeLimits(const AuthClient& client) {
  return {client.httpClient->connectTimeout, client.httpClient->requestTimeout};
}

void AuthClientTestPeer::setTimeLimits(AuthClient& client, TimeLimits limits) {
  client.httpClient->connectTimeout = limits.connect;
  client.httpClient->requestTimeout = limits.request;
}

}  // namespace api
