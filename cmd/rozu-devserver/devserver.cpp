/*
 * Runs a local HTTP or HTTPS account service for development. It parses its command line into
 * Options, keeps each account's password only as a SHA-256 digest, and serves sign-in and account
 * pages guarded by a session cookie and a per-session CSRF token. It hands out API keys and
 * answers vendor paths under /v1 only for a key it issued, echoing the request back. New builds
 * the server and binds its port, Serve then blocks in the listening loop, and Stop, called from
 * another thread or from the destructor, ends it. The sessions and the issued-key digests are
 * shared by the handlers' threads and guarded by mu_.
 */
#include "cmd/rozu-devserver/devserver.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "internal/api/auth_client.h"

namespace devserver {

using common::Error;
using common::Fail;
using common::Result;

namespace {

constexpr char kSessionCookie[] = "rozu_session";
// The length of session identifiers, of CSRF tokens and of the random part of API keys.
constexpr std::size_t kTokenLength = 32;
constexpr char kHTML[] = "text/html; charset=utf-8";
constexpr char kJSON[] = "application/json";

// Letters and digits from the system's secure random source. Bytes of 248 and
// above are dropped so that each of the 62 characters is equally likely.
std::string randomAlphanumeric(std::size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kAlphabetSize = sizeof kAlphabet - 1;
  // 256 / 62 is 4 in integer division, so 248 byte values are kept and each character comes from
  // exactly 4 of them.
  constexpr unsigned kLimit = 256 / kAlphabetSize * kAlphabetSize;
  std::string out;
  unsigned char buffer[64];
  while (out.size() < length) {
    if (RAND_bytes(buffer, sizeof buffer) != 1) {
      // Without randomness there is nothing safe to hand out.
      std::abort();
    }
    for (unsigned char byte : buffer) {
      // Stops adding mid-buffer, so the result has exactly length characters even when a batch of
      // 64 bytes yields more than needed.
      if (byte < kLimit && out.size() < length) {
        out += kAlphabet[byte % kAlphabetSize];
      }
    }
  }
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  // The raw 32-byte digest, not hex text; it is only compared or used as a set key.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Compares digests rather than the texts so that neither the contents nor the
// length of a secret shows in the time taken.
bool secretsEqual(std::string_view a, std::string_view b) {
  const std::string da = sha256(a);
  const std::string db = sha256(b);
  // Both digests are SHA-256 and so of equal size, which keeps the comparison within both buffers.
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The title is escaped here, but the body is inserted as given, so callers must escape whatever
// user text they put in it.
std::string page(std::string_view title, std::string_view body) {
  std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
  html += htmlEscape(title);
  html += "</title></head>\n<body>\n<h1>";
  html += htmlEscape(title);
  html += "</h1>\n";
  html += body;
  html += "</body></html>\n";
  return html;
}

std::string tokenField(const std::string& token) {
  return "<input type=\"hidden\" name=\"csrf\" value=\"" + htmlEscape(token) + "\">\n";
}

std::string keyForm(const std::string& token) {
  return "<form method=\"post\" action=\"/apikeys\">\n" + tokenField(token) +
         "<button type=\"submit\">Generate API key</button>\n</form>\n";
}

std::string loginForm(const std::string& token) {
  return "<form method=\"post\" action=\"/login\">\n" + tokenField(token) +
         "<label>Email <input type=\"email\" name=\"email\"></label>\n"
         "<label>Password <input type=\"password\" name=\"password\"></label>\n"
         "<button type=\"submit\">Sign in</button>\n</form>\n";
}

void answerPage(httplib::Response& res, int status, std::string_view title, std::string_view body) {
  res.status = status;
  res.set_content(page(title, body), kHTML);
}

// Looks through every Cookie header, splitting on ';' and dropping leading spaces. The '=' check
// right after the name keeps a longer name from matching, so for "rozu_session2=a; rozu_session=b"
// the result is b. An absent value and an empty value both give an empty text.
std::string cookieValue(const httplib::Request& req, std::string_view name) {
  const std::size_t count = req.get_header_value_count("Cookie");
  for (std::size_t i = 0; i < count; ++i) {
    const std::string value = req.get_header_value("Cookie", i);
    std::string_view header = value;
    while (!header.empty()) {
      std::size_t end = header.find(';');
      std::string_view pair = header.substr(0, end);
      header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
      while (!pair.empty() && pair.front() == ' ') {
        pair.remove_prefix(1);
      }
      if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
        return std::string(pair.substr(name.size() + 1));
      }
    }
  }
  return {};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

// Turns '+' into a space and a well-formed %XX into its byte; a '%' not followed by two hex digits
// is kept as it is, so "a%20b+c%zz" becomes "a b c%zz".
std::string formDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Result<int> parsePort(const std::string& text) {
  // Allowing at most five digits keeps std::stoi from overflowing; "65536" passes this check and
  // fails the next one. Zero is accepted and later means any free port.
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return Fail("invalid port \"" + text + "\"");
  }
  const int port = std::stoi(text);
  if (port > 65535) {
    return Fail("invalid port \"" + text + "\"");
  }
  return port;
}

}  // namespace

namespace detail {

std::string newAPIKey() {
  return api::kAPIKeyPrefix + randomAlphanumeric(kTokenLength);
}

// Splits on '&' before decoding, so an encoded %26 stays inside a value. A pair without '=' gets
// an empty value, and emplace keeps the first of duplicate names, so "a=1&a=2" gives a = 1.
std::unordered_map<std::string, std::string> parseForm(const std::string& body) {
  std::unordered_map<std::string, std::string> fields;
  std::string_view rest(body);
  while (!rest.empty()) {
    std::size_t end = rest.find('&');
    std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::size_t eq = pair.find('=');
    std::string name = formDecode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : formDecode(pair.substr(eq + 1));
    fields.emplace(std::move(name), std::move(value));
  }
  return fields;
}

}  // namespace detail

std::string Usage() {
  return "usage: rozu-devserver [--listen ADDR] [--port N] [--account EMAIL:PASSWORD]...\n"
         "                      [--cert FILE --key FILE]\n"
         "\n"
         "A local stand-in for the Quillmere account service.\n"
         "  --listen ADDR              address to listen on (default 127.0.0.1)\n"
         "  --port N                   port to listen on; 0 picks a free one (default 8080)\n"
         "  --account EMAIL:PASSWORD   an account that can sign in; repeat for more\n"
         "  --cert FILE --key FILE     serve HTTPS with this PEM certificate and key\n"
         "\n"
         "The first line on standard output is the base URL being served.\n"
         "Runs until interrupted (SIGINT or SIGTERM).\n";
}

// Each option takes its value either after '=' or as the next argument, so "--port=0" and "--port
// 0" are the same.
Result<Options> ParseArguments(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    if (name == "-h" || name == "--help") {
      options.showHelp = true;
      continue;
    }
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != "--listen" && name != "--port" && name != "--account" && name != "--cert" &&
        name != "--key") {
      return Fail("unknown option \"" + name + "\"");
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return Fail("option " + name + " needs a value");
      }
      // The next argument is taken as the value even when it begins with "--".
      value = args[++i];
    }
    if (name == "--listen") {
      if (value->empty()) {
        return Fail("--listen needs an address");
      }
      options.listenAddress = *value;
    } else if (name == "--port") {
      auto port = parsePort(*value);
      if (!port) {
        return Fail(port.error());
      }
      options.port = *port;
    } else if (name == "--account") {
      const std::size_t colon = value->find(':');
      // The first colon splits the value, so the email cannot hold a colon but the password can:
      // "a@b:p:q" gives the password "p:q".
      if (colon == std::string::npos || colon == 0 || colon + 1 == value->size()) {
        // The value holds a password: never echo it.
        return Fail("--account needs EMAIL:PASSWORD, both non-empty");
      }
      Account account{value->substr(0, colon), value->substr(colon + 1)};
      for (const Account& other : options.accounts) {
        if (other.email == account.email) {
          return Fail("account " + account.email + " given twice");
        }
      }
      options.accounts.push_back(std::move(account));
    } else if (name == "--cert") {
      options.certFile = *value;
    } else {
      options.keyFile = *value;
    }
  }
  // Help skips the checks below, so "--help" alone succeeds without an account; an unknown option
  // still fails first.
  if (options.showHelp) {
    return options;
  }
  if (options.certFile.empty() != options.keyFile.empty()) {
    return Fail("--cert and --key go together");
  }
  if (options.accounts.empty()) {
    return Fail("at least one --account EMAIL:PASSWORD is needed");
  }
  return options;
}

// Only digests of the passwords are kept; an email is later looked up by its exact text.
DevServer::DevServer(const Options& options, LogFunction log) : log_(std::move(log)) {
  for (const Account& account : options.accounts) {
    passwordDigests_[account.email] = sha256(account.password);
  }
}

DevServer::~DevServer() {
  // Stop waits until a running Serve has returned, so the server is not destroyed under its
  // listening loop.
  Stop();
}

Result<std::unique_ptr<DevServer>> DevServer::New(const Options& options, LogFunction log) {
  std::unique_ptr<DevServer> self(new DevServer(options, std::move(log)));
  if (!options.certFile.empty()) {
    self->server_ =
        std::make_unique<httplib::SSLServer>(options.certFile.c_str(), options.keyFile.c_str());
    self->secure_ = true;
  } else {
    self->server_ = std::make_unique<httplib::Server>();
  }
  // is_valid is false when the certificate or the key cannot be loaded.
  if (!self->server_->is_valid()) {
    return Fail("cannot load the certificate " + options.certFile + " or the key " +
                options.keyFile);
  }

  // Handlers capture this raw pointer; the unique_ptr keeps the object at one address, and the
  // routes live in server_, which the object owns.
  DevServer* server = self.get();
  auto route = [server](void (DevServer::*handler)(const httplib::Request&, httplib::Response&)) {
    return [server, handler](const httplib::Request& req, httplib::Response& res) {
      (server->*handler)(req, res);
    };
  };
  httplib::Server& http = *self->server_;
  http.Get("/login", route(&DevServer::getLogin));
  http.Post("/login", route(&DevServer::postLogin));
  http.Get("/account", route(&DevServer::getAccount));
  http.Post("/apikeys", route(&DevServer::postAPIKeys));
  // The first group is the vendor, which proxy reads through req.matches[1]; the rest of the path
  // is optional and not read.
  const std::string proxyPaths = R"(/v1/(openai|google|anthropic)(/.*)?)";
  http.Get(proxyPaths, route(&DevServer::proxy));
  http.Post(proxyPaths, route(&DevServer::proxy));
  http.Put(proxyPaths, route(&DevServer::proxy));
  http.Patch(proxyPaths, route(&DevServer::proxy));
  http.Delete(proxyPaths, route(&DevServer::proxy));
  http.Options(proxyPaths, route(&DevServer::proxy));
  http.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        // Any exception from a handler becomes a bare 500 without its details.
        res.status = 500;
        res.set_content("internal error\n", "text/plain");
      });
  http.set_logger([server](const httplib::Request& req, const httplib::Response& res) {
    if (server->log_) {
      // The path alone: a query string might carry something secret.
      server->log_(req.remote_addr + " " + req.method + " " + req.path + " " +
                   std::to_string(res.status));
    }
  });

  int port = options.port;
  if (port == 0) {
    // With port 0 the system picks the port, which bind_to_any_port returns, or a negative value
    // on failure; the real port then goes into baseURL_.
    port = http.bind_to_any_port(options.listenAddress);
    if (port < 0) {
      return Fail("cannot listen on " + options.listenAddress);
    }
  } else if (!http.bind_to_port(options.listenAddress, port)) {
    return Fail("cannot listen on " + options.listenAddress + " port " + std::to_string(port));
  }
  const std::string host = options.listenAddress.find(':') != std::string::npos
                               ? "[" + options.listenAddress + "]"
                               : options.listenAddress;
  self->baseURL_ =
      std::string(self->secure_ ? "https" : "http") + "://" + host + ":" + std::to_string(port);
  return self;
}

// Blocks in the listening loop on the port that New bound. A Stop that came first makes it return
// true at once without serving, and a loop ended by Stop also counts as success.
bool DevServer::Serve() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      return true;
    }
    serving_ = true;
  }
  const bool ok = server_->listen_after_bind();
  {
    std::lock_guard lock(mu_);
    serving_ = false;
  }
  // Wakes a Stop that is waiting for serving_ to clear.
  servingDone_.notify_all();
  return ok || stopping_;
}

void DevServer::Stop() {
  // Sets stopping_ under mu_ so that a Serve which has not yet started returns at once; the wait
  // releases mu_, letting Serve clear serving_.
  std::unique_lock lock(mu_);
  stopping_ = true;
  while (serving_) {
    // The server ignores a stop that comes before its loop has started, so
    // keep asking until Serve() has returned.
    server_->stop();
    servingDone_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

// Callers hold mu_. The pointer refers into sessions_ and stays valid until that entry is erased;
// an empty or unknown cookie gives null.
DevServer::Session* DevServer::findSession(const httplib::Request& req) {
  const std::string id = cookieValue(req, kSessionCookie);
  if (id.empty()) {
    return nullptr;
  }
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

// Sets the cookie and stores the session under a fresh random identifier, which is returned to the
// caller; Secure is added only when serving HTTPS.
std::string DevServer::newSession(httplib::Response& res, Session session) {
  std::string id = randomAlphanumeric(kTokenLength);
  std::string cookie = std::string(kSessionCookie) + "=" + id + "; Path=/; HttpOnly";
  if (secure_) {
    cookie += "; Secure";
  }
  res.set_header("Set-Cookie", cookie);
  sessions_[id] = std::move(session);
  return id;
}

DevServer::Session& DevServer::sessionFor(const httplib::Request& req, httplib::Response& res) {
  if (Session* session = findSession(req)) {
    return *session;
  }
  // No cookie, or a cookie naming no session, gets a new empty session and a new cookie.
  return sessions_[newSession(res, Session{})];
}

bool DevServer::checkPassword(const std::string& email, const std::string& password) const {
  auto it = passwordDigests_.find(email);
  const std::string given = sha256(password);
  // An unknown address costs the same comparison as a known one.
  static const std::string kNoAccount(given.size(), '\0');
  const std::string& expected = it == passwordDigests_.end() ? kNoAccount : it->second;
  const bool match = CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
  // The last test rejects an unknown address whatever the comparison gave.
  return match && it != passwordDigests_.end();
}

// Checks the prefix before hashing. Only digests of issued keys are kept, so a key is recognised
// but never stored or shown again.
bool DevServer::isIssuedKey(const std::string& key) {
  if (!key.starts_with(api::kAPIKeyPrefix)) {
    return false;
  }
  const std::string digest = sha256(key);
  std::lock_guard lock(mu_);
  return issuedKeyDigests_.contains(digest);
}

void DevServer::getLogin(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  Session& session = sessionFor(req, res);
  // A new token on every load makes any form loaded earlier in this session fail its check.
  session.csrf = randomAlphanumeric(kTokenLength);
  if (session.email.empty()) {
    answerPage(res, 200, "Sign in", loginForm(session.csrf));
  } else {
    answerPage(res, 200, "Signed in",
               "<p>Signed in as " + htmlEscape(session.email) + ".</p>\n" + keyForm(session.csrf) +
                   "<p>Sign in as someone else:</p>\n" + loginForm(session.csrf));
  }
}

void DevServer::postLogin(const httplib::Request& req, httplib::Response& res) {
  // The body is parsed before mu_ is taken, which keeps the lock held for a short time.
  const auto form = detail::parseForm(req.body);
  auto field = [&form](const char* name) {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  std::lock_guard lock(mu_);
  Session* session = findSession(req);
  // An empty token, as in a session fresh from sign-in, never matches, so a form must be loaded
  // before it can be posted.
  if (session == nullptr || session->csrf.empty() || !secretsEqual(field("csrf"), session->csrf)) {
    answerPage(res, 403, "Forbidden",
               "<p>The form has expired. <a href=\"/login\">Load it again</a>.</p>\n");
    return;
  }
  const std::string email = field("email");
  // A wrong password leaves the session and its token as they were, so the same form can be tried
  // again.
  if (!checkPassword(email, field("password"))) {
    answerPage(res, 401, "Sign in failed", "<p>Wrong email address or password.</p>\n");
    return;
  }
  // A new session identifier at sign-in, so that an identifier planted
  // before it is worth nothing afterwards.
  sessions_.erase(cookieValue(req, kSessionCookie));
  // The new session starts with no token; the 303 redirect to /account loads one.
  newSession(res, Session{.csrf = "", .email = email});
  res.status = 303;
  res.set_header("Location", "/account");
}

void DevServer::getAccount(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  Session* session = findSession(req);
  if (session == nullptr || session->email.empty()) {
    res.status = 303;
    res.set_header("Location", "/login");
    return;
  }
  session->csrf = randomAlphanumeric(kTokenLength);
  answerPage(res, 200, "Account",
             "<p>Signed in as " + htmlEscape(session->email) + ".</p>\n" + keyForm(session->csrf));
}

void DevServer::postAPIKeys(const httplib::Request& req, httplib::Response& res) {
  const auto form = detail::parseForm(req.body);
  auto token = form.find("csrf");
  std::lock_guard lock(mu_);
  Session* session = findSession(req);
  // Sign-in is checked before the token, so a stranger gets 401 and a signed-in user with a stale
  // form gets 403.
  if (session == nullptr || session->email.empty()) {
    answerPage(res, 401, "Not signed in", "<p><a href=\"/login\">Sign in</a> first.</p>\n");
    return;
  }
  if (token == form.end() || session->csrf.empty() || !secretsEqual(token->second, session->csrf)) {
    answerPage(res, 403, "Forbidden",
               "<p>The form has expired. <a href=\"/login\">Load it again</a>.</p>\n");
    return;
  }
  const std::string key = detail::newAPIKey();
  // Only the digest is kept; the key itself leaves the server once, in this page.
  issuedKeyDigests_.insert(sha256(key));
  answerPage(res, 200, "New API key",
             "<p>Your new API key:</p>\n<pre>" + key + "</pre>\n<p>It is shown only once.</p>\n");
}

void DevServer::proxy(const httplib::Request& req, httplib::Response& res) {
  const std::string vendor = req.matches[1];
  // Each vendor's clients send the key their own way; any of them is fine on
  // any path.
  std::vector<std::string> presented;
  const std::string authorization = req.get_header_value("Authorization");
  // The scheme matches in any case, and a header of just "Bearer " yields no key.
  if (authorization.size() > 7 && strncasecmp(authorization.c_str(), "Bearer ", 7) == 0) {
    presented.push_back(authorization.substr(7));
  }
  for (const char* header : {"x-goog-api-key", "x-api-key"}) {
    if (req.has_header(header)) {
      presented.push_back(req.get_header_value(header));
    }
  }
  bool valid = false;
  for (const std::string& key : presented) {
    // The call comes first in the expression, so every presented key is checked even after one has
    // matched.
    valid = isIssuedKey(key) || valid;
  }
  if (!valid) {
    res.status = 401;
    res.set_content(R"({"error":"invalid API key"})", kJSON);
    return;
  }

  std::string tool;
  std::string input;
  if (!req.body.empty()) {
    // Parsing without exceptions yields a discarded value on bad JSON, which is not an object and
    // so gets 400.
    nlohmann::json request = nlohmann::json::parse(req.body, nullptr, false);
    const bool usable = request.is_object() &&
                        (!request.contains("tool") || request["tool"].is_string()) &&
                        (!request.contains("input") || request["input"].is_string());
    if (!usable) {
      res.status = 400;
      res.set_content(
          R"({"error":"the body must be a JSON object with string fields \"tool\" and \"input\""})",
          kJSON);
      return;
    }
    // Missing fields default to empty text: {"input":"hi"} gives an empty tool and a reply ending
    // "You said: hi".
    tool = request.value("tool", "");
    input = request.value("input", "");
  }
  nlohmann::json reply = {
      {"tool", tool},
      {"vendor", vendor},
      {"reply", "[" + vendor + " via rozu-devserver] You said: " + input},
  };
  res.status = 200;
  // The replace handler puts U+FFFD in place of invalid UTF-8 from the echoed input instead of
  // throwing.
  res.set_content(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), kJSON);
}

}  // namespace devserver
