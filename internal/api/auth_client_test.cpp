#include "internal/api/auth_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/auth_client_internal.h"
#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"

namespace api {
namespace {

using ::testing::AllOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;
using testsupport::ScopedEnv;

// Loopback requests of the tests must never be handed to a proxy that the
// environment names.
struct NoProxyEnvironment {
  ScopedEnv httpProxy{"http_proxy", std::nullopt};
  ScopedEnv httpProxyUpper{"HTTP_PROXY", std::nullopt};
  ScopedEnv httpsProxy{"https_proxy", std::nullopt};
  ScopedEnv httpsProxyUpper{"HTTPS_PROXY", std::nullopt};
  ScopedEnv allProxy{"all_proxy", std::nullopt};
  ScopedEnv allProxyUpper{"ALL_PROXY", std::nullopt};
  ScopedEnv noProxy{"no_proxy", "*"};
  ScopedEnv noProxyUpper{"NO_PROXY", "*"};
};

// One scripted answer of the fixture server.
struct Reply {
  int status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string contentType = "text/html";
  // When set, the answer announces this length but ends the connection after
  // `body`, as a server that goes away mid-answer.
  std::optional<std::size_t> announcedLength{};
};

// One request as the fixture server saw it.
struct Seen {
  std::string method;
  std::string path;
  std::string body;
  std::string cookie;
  std::string contentType;
  std::string acceptEncoding;
  std::string answerEncoding;
};

std::string tokenPage(const std::string& token) {
  return "<html><form method=\"post\"><input type=\"hidden\" name=\"csrf\" value=\"" + token +
         "\"><input name=\"email\"></form></html>";
}

// Answers "METHOD path" from a script on loopback, over HTTP or, given a
// certificate, HTTPS, and records every request. "METHOD path#N" scripts the
// Nth request of that route alone. Anything unscripted gets 404.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::map<std::string, Reply> script,
                          const testsupport::CertificateFiles* tls = nullptr)
      : script_(std::move(script)) {
    if (tls != nullptr) {
      server_ = std::make_unique<httplib::SSLServer>(tls->certPath.c_str(), tls->keyPath.c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      answer(req, res);
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->set_logger([this](const httplib::Request&, const httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (!seen_.empty()) {
        seen_.back().answerEncoding = res.get_header_value("Content-Encoding");
      }
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      throw std::runtime_error("fixture cannot bind");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~ScriptedServer() {
    server_->stop();
    thread_.join();
  }

  std::string url() const {
    return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  int port() const { return port_; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  bool tls() const { return dynamic_cast<httplib::SSLServer*>(server_.get()) != nullptr; }

  void answer(const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.path, req.body, req.get_header_value("Cookie"),
                       req.get_header_value("Content-Type"),
                       req.get_header_value("Accept-Encoding"), ""});
      const std::string route = req.method + " " + req.path;
      auto it = script_.find(route + "#" + std::to_string(++hits_[route]));
      if (it == script_.end()) {
        it = script_.find(route);
      }
      if (it == script_.end()) {
        res.status = 404;
        res.set_content("not scripted: " + req.method + " " + req.path, "text/plain");
        return;
      }
      reply = it->second;
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) {
      res.headers.emplace(name, value);
    }
    if (reply.announcedLength) {
      std::string body = reply.body;
      res.set_content_provider(*reply.announcedLength, reply.contentType,
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0 && !body.empty()) {
                                   sink.write(body.data(), body.size());
                                   return true;
                                 }
                                 return false;  // hang up
                               });
    } else if (!reply.body.empty()) {
      res.set_content(reply.body, reply.contentType);
    }
  }

  std::map<std::string, Reply> script_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::map<std::string, int> hits_;
};

class AuthClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fixture server writes to connections that the client may drop.
    ::signal(SIGPIPE, SIG_IGN);
  }
  NoProxyEnvironment noProxy;
};

// The script of a service that lets everyone in.
std::map<std::string, Reply> happyScript(const std::string& prefix = "") {
  return {
      {"GET " + prefix + "/login", {.body = tokenPage("tok-1")}},
      {"POST " + prefix + "/login", {.status = 303}},
      {"POST " + prefix + "/apikeys", {.body = "<p>Your key: <code>qm-Key123</code></p>"}},
  };
}

std::map<std::string, Reply> with(std::map<std::string, Reply> script,
                                  std::map<std::string, Reply> changes) {
  for (auto& [route, reply] : changes) {
    script[route] = std::move(reply);
  }
  return script;
}

Reply redirect(int status, const std::string& location) {
  return {.status = status, .headers = {{"Location", location}}};
}

// GET /login answered by a chain of `count` redirects before the token page.
std::map<std::string, Reply> redirectChain(int count) {
  auto script = happyScript();
  for (int hop = 0; hop < count; ++hop) {
    const std::string from = hop == 0 ? "/login" : "/hop/" + std::to_string(hop);
    script["GET " + from] = redirect(302, "/hop/" + std::to_string(hop + 1));
  }
  script["GET /hop/" + std::to_string(count)] = {.body = tokenPage("tok-1")};
  return script;
}

std::vector<std::string> routesOf(const std::vector<Seen>& seen) {
  std::vector<std::string> routes;
  for (const Seen& s : seen) {
    routes.push_back(s.method + " " + s.path);
  }
  return routes;
}

struct Case {
  std::string name;
  std::map<std::string, Reply> script;
  // The key, or the message of the failure.
  bool succeeds;
  Matcher<std::string> result;
  std::function<void(const std::vector<Seen>&)> check = nullptr;
  std::string email = "ann@example.com";
  std::string password = "secret";
  std::function<std::string(const std::string&)> baseURL = [](const std::string& url) {
    return url;
  };
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

const std::string kBig(detail::kMaxBodySize, 'x');

std::vector<Case> conversationCases() {
  const std::string loginForm = "csrf=tok-1&email=ann%40example.com&password=secret";
  return {
      // Step 1, the token.
      {"TokenInSingleQuotes",
       with(happyScript(), {{"GET /login", {.body = "<input name='csrf' value='tok'>"}}}), false,
       Eq("获取CSRF令牌失败: 未找到CSRF令牌")},
      {"TokenValueBeforeName",
       with(happyScript(), {{"GET /login", {.body = "<input value=\"tok\" name=\"csrf\">"}}}),
       false, Eq("获取CSRF令牌失败: 未找到CSRF令牌")},
      {"TokenWithoutWhiteSpace",
       with(happyScript(), {{"GET /login", {.body = "<input name=\"csrf\"value=\"tok\">"}}}), false,
       Eq("获取CSRF令牌失败: 未找到CSRF令牌")},
      {"TokenEmpty", with(happyScript(), {{"GET /login", {.body = tokenPage("")}}}), false,
       Eq("获取CSRF令牌失败: 未找到CSRF令牌")},
      {"TokenFirstFieldWins",
       with(happyScript(), {{"GET /login", {.body = tokenPage("first") + tokenPage("second")}}}),
       true, Eq("qm-Key123"),
       [](const std::vector<Seen>& seen) {
         ASSERT_EQ(seen.size(), 4u);
         EXPECT_THAT(seen[1].body, StartsWith("csrf=first&"));
         EXPECT_EQ(seen[3].body, "csrf=first");
       }},
      {"TokenAfterTabsAndLineBreaks",
       with(happyScript(),
            {{"GET /login", {.body = "<input name=\"csrf\" \t\r\n\f value=\"tok-1\">"}}}),
       true, Eq("qm-Key123"),
       [loginForm](const std::vector<Seen>& seen) { EXPECT_EQ(seen[1].body, loginForm); }},
      {"TokenPageAnswered404",
       with(happyScript(), {{"GET /login", {.status = 404, .body = tokenPage("tok-1")}}}), true,
       Eq("qm-Key123")},
      {"TokenPageAnswered500",
       with(happyScript(), {{"GET /login", {.status = 500, .body = tokenPage("tok-1")}}}), true,
       Eq("qm-Key123")},
      {"TokenEntityKeptAndFieldsFormEncoded",
       with(happyScript(), {{"GET /login", {.body = tokenPage("a&amp;b")}}}), true, Eq("qm-Key123"),
       [](const std::vector<Seen>& seen) {
         ASSERT_EQ(seen.size(), 4u);
         EXPECT_EQ(seen[1].body,
                   "csrf=a%26amp%3Bb&email=ann%2B1%40example.com&password=p+%C3%A4%26%3D~");
         EXPECT_EQ(seen[1].contentType, "application/x-www-form-urlencoded");
         EXPECT_EQ(seen[3].body, "csrf=a%26amp%3Bb");
         EXPECT_EQ(seen[3].contentType, "application/x-www-form-urlencoded");
       },
       "ann+1@example.com", "p ä&=~"},
      {"TokenPageOfExactlyTheLimit",
       with(
           happyScript(),
           {{"GET /login", {.body = kBig.substr(tokenPage("tok-1").size()) + tokenPage("tok-1")}}}),
       true, Eq("qm-Key123")},
      {"TokenPageOverTheLimit",
       with(happyScript(), {{"GET /login", {.body = tokenPage("tok-1") + kBig}}}), false,
       Eq("获取CSRF令牌失败: 响应内容超过 8 MiB 上限")},
      {"TokenPageCutShort",
       with(happyScript(),
            {{"GET /login", {.body = tokenPage("tok-1"), .announcedLength = 10000}}}),
       false, StartsWith("获取CSRF令牌失败: Transferred a partial file")},
      {"SecondTokenMissing", with(happyScript(), {{"GET /login#2", {.body = "<p>Signed in.</p>"}}}),
       false, Eq("获取API密钥CSRF令牌失败: 未找到CSRF令牌")},

      // Step 2, the login.
      {"LoginWrongCredentials",
       with(happyScript(), {{"POST /login", {.status = 401, .body = "bad password"}}}), false,
       Eq("登录失败: 邮箱或密码错误")},
      {"LoginServerError", with(happyScript(), {{"POST /login", {.status = 500, .body = "boom"}}}),
       false, Eq("登录失败: 登录失败 (状态码 500): boom")},
      {"LoginOKWithErrorPage",
       with(happyScript(),
            {{"POST /login", {.status = 200, .body = "<p>Wrong email or password</p>"}}}),
       true, Eq("qm-Key123")},
      {"Login303WithoutLocation", happyScript(), true, Eq("qm-Key123"),
       [loginForm](const std::vector<Seen>& seen) {
         EXPECT_THAT(routesOf(seen), ::testing::ElementsAre("GET /login", "POST /login",
                                                            "GET /login", "POST /apikeys"));
         EXPECT_EQ(seen[1].body, loginForm);
         EXPECT_EQ(seen[1].contentType, "application/x-www-form-urlencoded");
         EXPECT_EQ(seen[2].contentType, "");
       }},
      {"Login301FollowedWithGet",
       with(happyScript(),
            {{"POST /login", redirect(301, "/home")}, {"GET /home", {.body = "hello"}}}),
       true, Eq("qm-Key123"),
       [](const std::vector<Seen>& seen) {
         EXPECT_THAT(routesOf(seen),
                     ::testing::ElementsAre("GET /login", "POST /login", "GET /home", "GET /login",
                                            "POST /apikeys"));
         EXPECT_EQ(seen[2].body, "");
       }},
      {"Login302FollowedWithGet",
       with(happyScript(),
            {{"POST /login", redirect(302, "/home")}, {"GET /home", {.body = "hello"}}}),
       true, Eq("qm-Key123"),
       [](const std::vector<Seen>& seen) {
         ASSERT_EQ(seen.size(), 5u);
         EXPECT_EQ(seen[2].method + " " + seen[2].path, "GET /home");
         EXPECT_EQ(seen[2].body, "");
         EXPECT_EQ(seen[2].contentType, "");
       }},
      {"Login303JudgedByTheNextPage",
       with(happyScript(), {{"POST /login", redirect(303, "/home")},
                            {"GET /home", {.status = 500, .body = "down"}}}),
       false, Eq("登录失败: 登录失败 (状态码 500): down")},
      {"Login303ToUnauthorized",
       with(happyScript(),
            {{"POST /login", redirect(303, "/home")}, {"GET /home", {.status = 401}}}),
       false, Eq("登录失败: 邮箱或密码错误")},
      {"Login201", with(happyScript(), {{"POST /login", {.status = 201, .body = "created"}}}),
       false, Eq("登录失败: 登录失败 (状态码 201): created")},
      {"Login204", with(happyScript(), {{"POST /login", {.status = 204}}}), false,
       Eq("登录失败: 登录失败 (状态码 204): ")},
      {"Login302WithoutLocation",
       with(happyScript(), {{"POST /login", {.status = 302, .body = "moved"}}}), false,
       Eq("登录失败: 登录失败 (状态码 302): moved")},
      {"Login307RepeatsThePost",
       with(happyScript(),
            {{"POST /login", redirect(307, "/session")}, {"POST /session", {.status = 200}}}),
       true, Eq("qm-Key123"),
       [loginForm](const std::vector<Seen>& seen) {
         ASSERT_EQ(seen.size(), 5u);
         EXPECT_EQ(seen[2].method + " " + seen[2].path, "POST /session");
         EXPECT_EQ(seen[2].body, loginForm);
         EXPECT_EQ(seen[2].contentType, "application/x-www-form-urlencoded");
       }},
      {"Login308RepeatsThePost",
       with(happyScript(),
            {{"POST /login", redirect(308, "/session")}, {"POST /session", {.status = 303}}}),
       true, Eq("qm-Key123"),
       [loginForm](const std::vector<Seen>& seen) {
         ASSERT_EQ(seen.size(), 5u);
         EXPECT_EQ(seen[2].body, loginForm);
       }},
      {"LoginOKCutShortStillSucceeds",
       with(happyScript(),
            {{"POST /login", {.status = 200, .body = "welc", .announcedLength = 1000}}}),
       true, Eq("qm-Key123")},
      {"LoginErrorCutShortKeepsWhatArrived",
       with(happyScript(),
            {{"POST /login", {.status = 500, .body = "part", .announcedLength = 1000}}}),
       false, Eq("登录失败: 登录失败 (状态码 500): part")},

      // Redirect limit.
      {"NineRedirectsFollowed", redirectChain(9), true, Eq("qm-Key123")},
      {"BodiesOfFollowedRedirectsIgnored",
       with(happyScript(), {{"GET /login",
                             {.status = 302,
                              .body = tokenPage("from-the-redirect"),
                              .headers = {{"Location", "/form"}}}},
                            {"GET /form", {.body = tokenPage("tok-1")}}}),
       true, Eq("qm-Key123"),
       [](const std::vector<Seen>& seen) {
         ASSERT_GE(seen.size(), 3u);
         EXPECT_THAT(seen[2].body, StartsWith("csrf=tok-1&"));
       }},
      {"TenRedirectsFail", redirectChain(10), false,
       StartsWith("获取CSRF令牌失败: Number of redirects hit maximum amount")},

      // Cookies.
      {"CookiesCarriedThroughTheConversation",
       with(happyScript(),
            {{"GET /login",
              {.body = tokenPage("tok-1"), .headers = {{"Set-Cookie", "a=1; Path=/"}}}},
             {"POST /login",
              {.status = 302, .headers = {{"Location", "/home"}, {"Set-Cookie", "b=2; Path=/"}}}},
             {"GET /home", {.body = "hi", .headers = {{"Set-Cookie", "c=3; Path=/"}}}}}),
       true, Eq("qm-Key123"),
       [](const std::vector<Seen>& seen) {
         ASSERT_EQ(seen.size(), 5u);
         EXPECT_EQ(seen[0].cookie, "");
         EXPECT_EQ(seen[1].cookie, "a=1");
         EXPECT_THAT(seen[2].cookie, AllOf(HasSubstr("a=1"), HasSubstr("b=2")));
         for (int i : {3, 4}) {
           EXPECT_THAT(seen[i].cookie, AllOf(HasSubstr("a=1"), HasSubstr("b=2"), HasSubstr("c=3")));
         }
       }},

      // Step 4, key issuing.
      {"KeyIssuing201",
       with(happyScript(), {{"POST /apikeys", {.status = 201, .body = "made qm-abc"}}}), false,
       Eq("生成API密钥失败: 生成API密钥失败 (状态码 201): made qm-abc")},
      {"KeyIssuingCutShortErrorKeepsWhatArrived",
       with(happyScript(),
            {{"POST /apikeys", {.status = 503, .body = "busy", .announcedLength = 100}}}),
       false, Eq("生成API密钥失败: 生成API密钥失败 (状态码 503): busy")},
      {"KeyPageCutShort",
       with(happyScript(), {{"POST /apikeys", {.body = "qm-abc", .announcedLength = 100}}}), false,
       StartsWith("生成API密钥失败: Transferred a partial file")},
      {"KeyMissing",
       with(happyScript(), {{"POST /apikeys", {.body = "no key: qm- QM-abc Qm-abc qm_abc"}}}),
       false, Eq("生成API密钥失败: 未找到API密钥")},
      {"KeyFirstInThePageWins",
       with(happyScript(), {{"POST /apikeys", {.body = "old: qm-Old1<br>new: qm-New2"}}}), true,
       Eq("qm-Old1")},
      {"KeyInsideALongerWord",
       with(happyScript(), {{"POST /apikeys", {.body = "see Alqm-7b_c9 here"}}}), true,
       Eq("qm-7b")},
      {"KeyAfterRedirect",
       with(happyScript(),
            {{"POST /apikeys", redirect(303, "/keys/1")}, {"GET /keys/1", {.body = "qm-Fresh9"}}}),
       true, Eq("qm-Fresh9")},

      // The base URL.
      {"BaseURLEndingInSlash", happyScript("/"), true, Eq("qm-Key123"),
       [](const std::vector<Seen>& seen) {
         EXPECT_THAT(routesOf(seen), ::testing::ElementsAre("GET //login", "POST //login",
                                                            "GET //login", "POST //apikeys"));
       },
       "ann@example.com", "secret", [](const std::string& url) { return url + "/"; }},
      {"BaseURLWithoutScheme", happyScript(), false,
       Eq("获取CSRF令牌失败: URL using bad/illegal format or missing URL: Unsupported URL scheme"),
       [](const std::vector<Seen>& seen) { EXPECT_TRUE(seen.empty()); }, "ann@example.com",
       "secret", [](const std::string& url) { return url.substr(std::string("http://").size()); }},
      {"BaseURLHostOnlyWithoutScheme", happyScript(), false,
       Eq("获取CSRF令牌失败: URL using bad/illegal format or missing URL: Bad scheme"),
       [](const std::vector<Seen>& seen) { EXPECT_TRUE(seen.empty()); }, "ann@example.com",
       "secret", [](const std::string&) { return std::string("localhost"); }},
  };
}

class ConversationTest : public AuthClientTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ConversationTest, Runs) {
  const Case& c = GetParam();
  ScriptedServer server(c.script);
  auto client = NewAuthClient(c.baseURL(server.url()));
  auto key = client->LoginAndGetAPIKey(c.email, c.password);
  if (c.succeeds) {
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_THAT(*key, c.result);
  } else {
    ASSERT_FALSE(key.has_value()) << *key;
    EXPECT_THAT(key.error().message(), c.result);
  }
  if (c.check) {
    c.check(server.seen());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConversationTest, ::testing::ValuesIn(conversationCases()),
                         [](const auto& test) { return test.param.name; });

TEST_F(AuthClientTest, AnswersAreDecompressed) {
  auto script =
      with(happyScript(), {{"GET /login", {.body = tokenPage("tok-1") + kBig.substr(0, 4096)}}});
  ScriptedServer server(script);
  auto key = NewAuthClient(server.url())->LoginAndGetAPIKey("ann@example.com", "secret");
  ASSERT_TRUE(key.has_value()) << key.error().message();
  const auto seen = server.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_FALSE(seen[0].acceptEncoding.empty());
  // The fixture compresses pages whenever the client offers it.
  EXPECT_FALSE(seen[0].answerEncoding.empty());
}

TEST_F(AuthClientTest, NewClientStartsWithoutCookies) {
  auto script = with(
      happyScript(),
      {{"GET /login", {.body = tokenPage("tok-1"), .headers = {{"Set-Cookie", "s=1; Path=/"}}}},
       {"POST /apikeys", {.status = 500, .body = "no"}}});
  ScriptedServer server(script);
  // A first attempt that fails after the service has set a cookie.
  auto first = NewAuthClient(server.url())->LoginAndGetAPIKey("ann@example.com", "secret");
  ASSERT_FALSE(first.has_value());
  const std::size_t firstCount = server.seen().size();
  ASSERT_EQ(firstCount, 4u);
  EXPECT_EQ(server.seen()[3].cookie, "s=1");

  auto second = NewAuthClient(server.url())->LoginAndGetAPIKey("ann@example.com", "secret");
  ASSERT_FALSE(second.has_value());
  const auto seen = server.seen();
  ASSERT_GT(seen.size(), firstCount);
  EXPECT_EQ(seen[firstCount].cookie, "");
}

// A loopback socket bound to a free port; with listening on, connections are
// made but never accepted or answered, without it they are refused.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd_, 8) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("loopback socket");
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackSocket() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST_F(AuthClientTest, RefusedConnectionFailsWithCurlDescriptionAndDetail) {
  LoopbackSocket closed(false);
  auto key = NewAuthClient(closed.url())->LoginAndGetAPIKey("ann@example.com", "secret");
  ASSERT_FALSE(key.has_value());
  EXPECT_THAT(key.error().message(),
              AllOf(StartsWith("获取CSRF令牌失败: Couldn't connect to server: "),
                    HasSubstr("port " + std::to_string(closed.port()))));
}

TEST_F(AuthClientTest, UntrustedCertificateFails) {
  testsupport::TempDir dir;
  const auto cert = testsupport::MakeSelfSignedCertificate(dir.path());
  ScriptedServer server(happyScript(), &cert);
  auto key = NewAuthClient(server.url())->LoginAndGetAPIKey("ann@example.com", "secret");
  ASSERT_FALSE(key.has_value());
  EXPECT_THAT(key.error().message(),
              StartsWith("获取CSRF令牌失败: SSL peer certificate or SSH remote key was not OK"));
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(AuthClientTest, TimeLimitsDefaultToTenAndThirtySeconds) {
  auto client = NewAuthClient("http://127.0.0.1:1");
  const auto limits = AuthClientTestPeer::timeLimits(*client);
  EXPECT_EQ(limits.connect, std::chrono::seconds(10));
  EXPECT_EQ(limits.request, std::chrono::seconds(30));
}

TEST_F(AuthClientTest, ServerThatNeverAnswersTimesOut) {
  LoopbackSocket silent(true);
  auto client = NewAuthClient(silent.url());
  AuthClientTestPeer::setTimeLimits(
      *client, {std::chrono::milliseconds(5000), std::chrono::milliseconds(300)});
  auto key = client->LoginAndGetAPIKey("ann@example.com", "secret");
  ASSERT_FALSE(key.has_value());
  EXPECT_THAT(key.error().message(), StartsWith("获取CSRF令牌失败: Timeout was reached: "));
}

}  // namespace
}  // namespace api
