/*
 * Tests rozu-devserver in process: argument parsing, form decoding and key generation as plain
 * functions, then DevServer instances that RunningServer serves on loopback from their own thread.
 * The form test walks the cookie and CSRF token by hand: GET /login sets a session cookie and
 * embeds a token, POST /login replaces the session, and GET /account gives the token that /apikeys
 * requires. Other tests check which headers may carry a key and that only issued keys pass, the
 * per-request log lines, HTTPS, certificate failure, Stop before Serve and concurrent logins.
 */
#include "cmd/rozu-devserver/devserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "internal/api/auth_client.h"
#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"

// The system's cpp-httplib is not built with ThreadSanitizer, so the sanitizer
// cannot see the synchronisation inside it and reports the library's own
// copies and compares as races. Only the accesses the library makes through
// intercepted calls are ignored; the server's handlers stay checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}

namespace devserver {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::ScopedEnv;

// RunningServer's default accounts are this one plus bob with a different password, so a password
// is shown to be checked against its own account only.
constexpr char kEmail[] = "ann@example.com";
constexpr char kPassword[] = "correct horse";

struct ArgsCase {
  std::vector<std::string> args;
  std::string error;  // empty: parses
};

TEST(ParseArgumentsTest, RejectsWhatCannotServe) {
  // Every case must fail with exactly this message. 65536 is one past the largest TCP port; "-1"
  // and "http" are out of range or not a number.
  const ArgsCase cases[] = {
      {{}, "at least one --account EMAIL:PASSWORD is needed"},
      {{"--account"}, "option --account needs a value"},
      {{"--account", "ann"}, "--account needs EMAIL:PASSWORD, both non-empty"},
      {{"--account", ":pw"}, "--account needs EMAIL:PASSWORD, both non-empty"},
      {{"--account", "ann@example.com:"}, "--account needs EMAIL:PASSWORD, both non-empty"},
      {{"--account", "a@b:1", "--account", "a@b:2"}, "account a@b given twice"},
      {{"--account", "a@b:1", "--port", "65536"}, "invalid port \"65536\""},
      {{"--account", "a@b:1", "--port", "-1"}, "invalid port \"-1\""},
      {{"--account", "a@b:1", "--port", "http"}, "invalid port \"http\""},
      {{"--account", "a@b:1", "--cert", "c.pem"}, "--cert and --key go together"},
      {{"--account", "a@b:1", "--key", "k.pem"}, "--cert and --key go together"},
      {{"--account", "a@b:1", "--verbose"}, "unknown option \"--verbose\""},
      {{"--account", "a@b:1", "--listen", ""}, "--listen needs an address"},
  };
  for (const ArgsCase& c : cases) {
    auto options = ParseArguments(c.args);
    ASSERT_FALSE(options.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(options.error().message(), c.error);
  }
}

TEST(ParseArgumentsTest, ReadsEveryOption) {
  auto defaults = ParseArguments({"--account", "a@b:pw"});
  ASSERT_TRUE(defaults.has_value()) << defaults.error().message();
  EXPECT_EQ(defaults->listenAddress, "127.0.0.1");
  EXPECT_EQ(defaults->port, 8080);
  EXPECT_TRUE(defaults->certFile.empty());

  // Both "--name value" and "--name=value" are accepted. Only the first colon separates email from
  // password, so "a@b:p:w" yields the password "p:w".
  auto options = ParseArguments({"--listen", "::1", "--port=0", "--account", "a@b:p:w",
                                 "--account=c@d:x", "--cert", "c.pem", "--key=k.pem"});
  ASSERT_TRUE(options.has_value()) << options.error().message();
  EXPECT_EQ(options->listenAddress, "::1");
  EXPECT_EQ(options->port, 0);
  ASSERT_EQ(options->accounts.size(), 2u);
  EXPECT_EQ(options->accounts[0].email, "a@b");
  EXPECT_EQ(options->accounts[0].password, "p:w");
  EXPECT_EQ(options->accounts[1].email, "c@d");
  EXPECT_EQ(options->certFile, "c.pem");
  EXPECT_EQ(options->keyFile, "k.pem");

  // --help parses on its own, even though it comes without the otherwise required --account.
  auto help = ParseArguments({"--help"});
  ASSERT_TRUE(help.has_value());
  EXPECT_TRUE(help->showHelp);
}

TEST(ParseFormTest, DecodesFields) {
  // Trace: "a%26b+c" becomes "a&b c" (%26 gives '&', '+' gives a space). "flag" has no '=' and
  // gets an empty value. The second csrf is ignored because the first wins. The malformed escapes
  // in "%zz%4" are kept as they are.
  auto fields = detail::parseForm("csrf=a%26b+c&email=ann%40x&flag&csrf=second&bad=%zz%4");
  EXPECT_EQ(fields["csrf"], "a&b c");
  EXPECT_EQ(fields["email"], "ann@x");
  EXPECT_EQ(fields["flag"], "");
  EXPECT_EQ(fields["bad"], "%zz%4");
}

TEST(NewAPIKeyTest, IsPrefixAndThirtyTwoRandomCharacters) {
  std::set<std::string> keys;
  // A hundred calls must give a hundred distinct keys; with 32 characters drawn from 62, any
  // repeat would point to a broken generator.
  for (int i = 0; i < 100; ++i) {
    const std::string key = detail::newAPIKey();
    EXPECT_THAT(key, MatchesRegex("qm-[A-Za-z0-9]{32}"));
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 100u);
}

// A DevServer serving on loopback from a thread of its own.
class RunningServer {
 public:
  // The port is forced to 0 so that every test gets its own free port; the two default accounts
  // apply when the options name none.
  explicit RunningServer(Options options = {}) {
    options.port = 0;
    if (options.accounts.empty()) {
      options.accounts = {{kEmail, kPassword}, {"bob@example.com", "hunter2"}};
    }
    // The callback runs on the server's threads, so lines are appended under logMutex_ and log()
    // returns a copy.
    auto server = DevServer::New(options, [this](const std::string& line) {
      std::lock_guard lock(logMutex_);
      log_.push_back(line);
    });
    if (!server) {
      throw std::runtime_error(server.error().message());
    }
    server_ = std::move(*server);
    // Serve() blocks until Stop(), so the destructor has to call Stop() before join(); in the
    // other order the join would wait forever.
    thread_ = std::thread([this] { server_->Serve(); });
  }
  ~RunningServer() {
    server_->Stop();
    thread_.join();
  }
  const std::string& url() const { return server_->BaseURL(); }
  std::vector<std::string> log() {
    std::lock_guard lock(logMutex_);
    return log_;
  }

 private:
  std::unique_ptr<DevServer> server_;
  std::thread thread_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

// Value of the first csrf input in an HTML page, or empty when there is none; callers assert that
// it is non-empty.
std::string tokenOf(const std::string& page) {
  std::smatch match;
  static const std::regex pattern(R"re(name="csrf"\s+value="([^"]+)")re");
  if (!std::regex_search(page, match, pattern)) {
    return {};
  }
  return match[1];
}

// "rozu_session=…" out of a Set-Cookie header.
std::string sessionCookieOf(const httplib::Result& res) {
  // Keeps the part before the first ';', i.e. name=value, which can be sent back as a Cookie
  // header. Gives an empty string when there is no Set-Cookie.
  const std::string header = res->get_header_value("Set-Cookie");
  return header.substr(0, header.find(';'));
}

class DevServerTest : public ::testing::Test {
 protected:
  // Ignoring SIGPIPE keeps the test process alive when a peer closes a socket during a write.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  testsupport::NoProxyEnvironment noProxy;
};

TEST_F(DevServerTest, IssuesKeysThatTheProxyAccepts) {
  RunningServer server;
  EXPECT_THAT(server.url(), MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+"));
  // Two separate logins must give different keys, and both must be accepted by the proxy.
  auto first = api::NewAuthClient(server.url())->LoginAndGetAPIKey(kEmail, kPassword);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_THAT(*first, MatchesRegex("qm-[A-Za-z0-9]{32}"));
  auto second = api::NewAuthClient(server.url())->LoginAndGetAPIKey(kEmail, kPassword);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_NE(*first, *second);

  httplib::Client client(server.url());
  for (const std::string& key : {*first, *second}) {
    auto res = client.Post("/v1/openai/responses", {{"Authorization", "Bearer " + key}},
                           R"({"tool":"codex","input":"hello"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
}

TEST_F(DevServerTest, WrongCredentialsAnswer401) {
  RunningServer server;
  // Cases: wrong password, the right password plus a space (nothing is trimmed), an unknown email,
  // and ann's password used for bob's account.
  for (const auto& [email, password] :
       std::vector<std::pair<std::string, std::string>>{{kEmail, "wrong"},
                                                        {kEmail, std::string(kPassword) + " "},
                                                        {"nobody@example.com", kPassword},
                                                        {"bob@example.com", kPassword}}) {
    auto key = api::NewAuthClient(server.url())->LoginAndGetAPIKey(email, password);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message(), "登录失败: 邮箱或密码错误");
  }
}

TEST_F(DevServerTest, FormsNeedTheSessionAndItsToken) {
  RunningServer server;
  httplib::Client client(server.url());
  // The form ends in "csrf=" so that each request can append the token it tries.
  const std::string form = "email=ann%40example.com&password=correct+horse&csrf=";

  // No session at all.
  auto res = client.Post("/login", form + "x", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);

  auto page = client.Get("/login");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // Over plain HTTP the cookie is HttpOnly with Path=/ and carries no Secure attribute; the HTTPS
  // test checks that one.
  EXPECT_THAT(page->get_header_value("Set-Cookie"),
              MatchesRegex("rozu_session=[A-Za-z0-9]{32}; Path=/; HttpOnly"));
  const std::string cookie = sessionCookieOf(page);
  const std::string token = tokenOf(page->body);
  ASSERT_FALSE(token.empty());
  const httplib::Headers withCookie = {{"Cookie", cookie}};

  // A session, but not its token.
  res = client.Post("/login", withCookie, form + "wrong", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  // Not signed in yet: no key.
  res = client.Post("/apikeys", withCookie, "csrf=" + token, "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);

  res = client.Post("/login", withCookie, form + token, "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/account");
  // Signing in gives a new session; the old identifier is worth nothing.
  const std::string signedIn = sessionCookieOf(res);
  EXPECT_THAT(signedIn, StartsWith("rozu_session="));
  EXPECT_NE(signedIn, cookie);
  // The pre-login cookie now gets a redirect (303) instead of the account page.
  res = client.Get("/account", withCookie);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);

  auto account = client.Get("/account", {{"Cookie", signedIn}});
  ASSERT_TRUE(account);
  EXPECT_EQ(account->status, 200);
  // The account page carries the token of the new session; the login page's token is rejected
  // below with 403.
  const std::string keyToken = tokenOf(account->body);
  res = client.Post("/apikeys", {{"Cookie", signedIn}}, "csrf=" + token,
                    "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  res = client.Post("/apikeys", {{"Cookie", signedIn}}, "csrf=" + keyToken,
                    "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr("qm-"));
}

struct ProxyCase {
  std::string method;
  std::string path;
  // For Authorization the value needs a "Bearer " prefix; the other two headers carry the bare
  // key.
  std::string header;  // how the key travels
  std::string vendor;
};

TEST_F(DevServerTest, ProxyAcceptsOnlyIssuedKeys) {
  RunningServer server;
  auto key = api::NewAuthClient(server.url())->LoginAndGetAPIKey(kEmail, kPassword);
  ASSERT_TRUE(key.has_value()) << key.error().message();

  // The vendor comes from the path segment after /v1, whichever header carries the key. PUT, PATCH
  // and DELETE are proxied too, and a bare "/v1/openai" counts as a proxy path.
  const ProxyCase cases[] = {
      {"POST", "/v1/openai", "Authorization", "openai"},
      {"POST", "/v1/openai/chat/completions", "Authorization", "openai"},
      {"POST", "/v1/google/models/x:generateContent", "x-goog-api-key", "google"},
      {"POST", "/v1/anthropic/messages", "x-api-key", "anthropic"},
      {"PUT", "/v1/anthropic/messages", "Authorization", "anthropic"},
      {"PATCH", "/v1/google", "x-api-key", "google"},
      {"DELETE", "/v1/openai/files/1", "x-goog-api-key", "openai"},
  };
  httplib::Client client(server.url());
  const std::string body = R"({"tool":"gemini","input":"list the files"})";
  auto send = [&](const ProxyCase& c, const std::string& value) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = {{c.header, value}};
    req.body = body;
    req.set_header("Content-Type", "application/json");
    return client.send(req);
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.header);
    const std::string prefix = c.header == "Authorization" ? "Bearer " : "";
    auto res = send(c, prefix + *key);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    auto reply = nlohmann::json::parse(res->body);
    EXPECT_EQ(reply["tool"], "gemini");
    EXPECT_EQ(reply["vendor"], c.vendor);
    EXPECT_THAT(reply["reply"].get<std::string>(), HasSubstr("list the files"));

    // Near misses: a well-formed key that was never issued, the prefix with no key, a truncated
    // key, and the key with one extra character. For Authorization, also the key without a scheme
    // and the key under "Basic".
    std::vector<std::string> wrongValues = {prefix + "qm-" + std::string(32, 'A'), prefix,
                                            prefix + key->substr(0, 20), prefix + *key + "x"};
    if (!prefix.empty()) {
      wrongValues.push_back(*key);
      wrongValues.push_back("Basic " + *key);
    }
    for (const std::string& wrong : wrongValues) {
      auto denied = send(c, wrong);
      ASSERT_TRUE(denied);
      EXPECT_EQ(denied->status, 401);
      EXPECT_EQ(denied->body, R"({"error":"invalid API key"})");
    }
  }

  // Without any key, and on a GET.
  auto res = client.Get("/v1/google/models");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  res = client.Get("/v1/google/models", {{"x-goog-api-key", *key}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Not a proxy path.
  res = client.Post("/v1/openaix", {{"Authorization", "Bearer " + *key}}, body, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  // A valid key with a body that is not the expected JSON.
  res =
      client.Post("/v1/openai", {{"Authorization", "Bearer " + *key}}, "[1,2]", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

TEST_F(DevServerTest, LogsOneLinePerRequestWithoutSecrets) {
  RunningServer server;
  auto key = api::NewAuthClient(server.url())->LoginAndGetAPIKey(kEmail, kPassword);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  httplib::Client client(server.url());
  // The key also appears in the query string; the log keeps only the path without the query, so it
  // must not show up there.
  auto res = client.Post("/v1/openai/x?key=" + *key, {{"Authorization", "Bearer " + *key}}, "",
                         "application/json");
  ASSERT_TRUE(res);

  // The logger runs after the answer is sent; wait for the last line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The login conversation accounts for the first five lines and the proxy call is the sixth; the
  // first line is matched whole, including the peer address 127.0.0.1.
  while (server.log().size() < 6 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto log = server.log();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0], "127.0.0.1 GET /login 200");
  EXPECT_THAT(log[1], HasSubstr(" POST /login 303"));
  EXPECT_THAT(log[2], HasSubstr(" GET /account 200"));
  EXPECT_THAT(log[5], HasSubstr(" POST /v1/openai/x 200"));
  for (const std::string& line : log) {
    EXPECT_THAT(line, Not(HasSubstr(*key)));
    EXPECT_THAT(line, Not(HasSubstr(kPassword)));
    EXPECT_THAT(line, Not(HasSubstr("correct")));
    EXPECT_THAT(line, Not(HasSubstr("rozu_session")));
    EXPECT_THAT(line, Not(HasSubstr("csrf")));
  }
}

TEST_F(DevServerTest, ServesHTTPSWithTheGivenCertificate) {
  testsupport::TempDir dir;
  const auto cert = testsupport::MakeSelfSignedCertificate(dir.path());
  Options options;
  options.certFile = cert.certPath;
  options.keyFile = cert.keyPath;
  RunningServer server(options);
  EXPECT_THAT(server.url(), StartsWith("https://127.0.0.1:"));
  // The port is whatever follows the last ':' in the URL. The client trusts only the self-signed
  // certificate, so a successful GET proves the server presented it.
  httplib::SSLClient client("127.0.0.1",
                            std::stoi(server.url().substr(server.url().rfind(':') + 1)));
  client.set_ca_cert_path(cert.certPath.c_str());
  client.enable_server_certificate_verification(true);
  auto res = client.Get("/login");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->get_header_value("Set-Cookie"), HasSubstr("; Secure"));
}

TEST_F(DevServerTest, UnreadableCertificateFails) {
  testsupport::TempDir dir;
  Options options;
  options.port = 0;
  options.accounts = {{kEmail, kPassword}};
  options.certFile = dir / "missing.pem";
  options.keyFile = dir / "missing-key.pem";
  // New fails before serving when the certificate cannot be loaded; a null log function is
  // accepted here.
  auto server = DevServer::New(options, nullptr);
  ASSERT_FALSE(server.has_value());
  EXPECT_THAT(server.error().message(), StartsWith("cannot load the certificate "));
}

TEST_F(DevServerTest, StopBeforeServeReturnsAtOnce) {
  Options options;
  options.port = 0;
  options.accounts = {{kEmail, kPassword}};
  auto server = DevServer::New(options, nullptr);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  (*server)->Stop();
  EXPECT_TRUE((*server)->Serve());
}

TEST_F(DevServerTest, ConcurrentConversationsGetDistinctKeys) {
  RunningServer server;
  constexpr int kClients = 6;
  std::vector<std::string> keys(kClients);
  std::vector<std::string> errors(kClients);
  {
    // The jthreads join when this block ends, so all six conversations are finished before the
    // keys are compared. Failures are recorded per index rather than asserted inside the threads.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        auto key = api::NewAuthClient(server.url())->LoginAndGetAPIKey(kEmail, kPassword);
        if (key) {
          keys[i] = *key;
        } else {
          errors[i] = key.error().message();
        }
      });
    }
  }
  std::set<std::string> distinct;
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(errors[i], "");
    distinct.insert(keys[i]);
  }
  // Six distinct keys show that concurrent sessions do not mix and that no key is handed out
  // twice.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kClients));
}

}  // namespace
}  // namespace devserver
