/*
 * Runs the account-service client against a scripted local server and checks both its result and
 * the requests that server recorded. Each table case starts from the HappyScript routes, overrides
 * some of them with With, runs one LoginAndGetAPIKey on a fresh client, then matches the key or
 * the failure message and may inspect the recorded requests. The cases index those requests in
 * conversation order: GET /login for a token, POST /login with the form, a second GET /login for a
 * new token, then POST /apikeys. Standalone tests cover decompression, per-client cookies,
 * connection and certificate failures and, through AuthClientTestPeer, the time limits.
 */
#include "internal/api/auth_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/api/auth_client_internal.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"

namespace api {
namespace {

using ::testing::AllOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;

using testsupport::HappyScript;
using testsupport::LoopbackSocket;
using testsupport::Redirect;
using testsupport::Reply;
using testsupport::ScriptedServer;
using testsupport::Seen;
using testsupport::TokenPage;
using testsupport::With;

class AuthClientTest : public ::testing::Test {
 protected:
  // Without this, a write to a socket the client has already closed raises SIGPIPE and ends the
  // whole test binary instead of failing that one write.
  static void SetUpTestSuite() {
    // The fixture server writes to connections that the client may drop.
    ::signal(SIGPIPE, SIG_IGN);
  }
  // As a member it is built before and destroyed after each test body, so whatever it sets up
  // spans the entire conversation.
  testsupport::NoProxyEnvironment noProxy;
};

// GET /login answered by a chain of `count` redirects before the token page.
std::map<std::string, Reply> redirectChain(int count) {
  // Hop 0 replaces the /login route and hop k sends /hop/k to /hop/k+1. For count 2: /login to
  // /hop/1, /hop/1 to /hop/2, and /hop/2 serves the token page, which makes two redirect answers.
  // So 9 meets the client's limit exactly and 10 exceeds it.
  auto script = HappyScript();
  for (int hop = 0; hop < count; ++hop) {
    const std::string from = hop == 0 ? "/login" : "/hop/" + std::to_string(hop);
    script["GET " + from] = Redirect(302, "/hop/" + std::to_string(hop + 1));
  }
  // The page that ends the chain carries tok-1, the token the rest of HappyScript expects in the
  // posted forms.
  script["GET /hop/" + std::to_string(count)] = {.body = TokenPage("tok-1")};
  return script;
}

// Each entry has the same "METHOD path" shape as a script key, so ElementsAre can compare the
// exact order of the conversation.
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
  // Runs after the result has been matched, on every request the server recorded; nullptr skips
  // it.
  std::function<void(const std::vector<Seen>&)> check = nullptr;
  // With these defaults and token tok-1, the login post must equal loginForm in conversationCases.
  std::string email = "ann@example.com";
  std::string password = "secret";
  // Receives the scripted server's URL and returns the URL the client is built with. The identity
  // is the default; the base-URL cases append a slash or strip the scheme.
  std::function<std::string(const std::string&)> baseURL = [](const std::string& url) {
    return url;
  };
};

// googletest uses this to print a parameter, so a failing case is reported by its name instead of
// as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Exactly kMaxBodySize bytes. The exact-limit case trims it by the token page's size and then
// appends the page, totalling the limit, which passes. The over-limit case appends all of it to
// the page, which is over by the page's size and fails.
const std::string kBig(detail::kMaxBodySize, 'x');

std::vector<Case> conversationCases() {
  // The fields come out sorted as csrf, email, password, and "@" is sent as %40.
  const std::string loginForm = "csrf=tok-1&email=ann%40example.com&password=secret";
  // Fields are given in declaration order, and the trailing check, email, password and baseURL may
  // be omitted. A failure message is the failing step's prefix and a colon, then the step's own
  // text. Cut-short, redirect-limit and connection failures end in libcurl's description, so those
  // cases match only a prefix. The table shows that the token step ignores the page's status and
  // that the login step goes by status alone. In the table, the key "GET /login#2" answers only
  // the second fetch of that route.
  return {
      // Step 1, the token.
      {"TokenInSingleQuotes",
       With(HappyScript(), {{"GET /login", {.body = "<input name='csrf' value='tok'>"}}}), false,
       Eq("获取CSRF令牌失败: 未找到CSRF令牌")},
      {"TokenValueBeforeName",
       With(HappyScript(), {{"GET /login", {.body = "<input value=\"tok\" name=\"csrf\">"}}}),
       false, Eq("获取CSRF令牌失败: 未找到CSRF令牌")},
      {"TokenWithoutWhiteSpace",
       With(HappyScript(), {{"GET /login", {.body = "<input name=\"csrf\"value=\"tok\">"}}}), false,
       Eq("获取CSRF令牌失败: 未找到CSRF令牌")},
      {"TokenEmpty", With(HappyScript(), {{"GET /login", {.body = TokenPage("")}}}), false,
       Eq("获取CSRF令牌失败: 未找到CSRF令牌")},
      {"TokenFirstFieldWins",
       With(HappyScript(), {{"GET /login", {.body = TokenPage("first") + TokenPage("second")}}}),
       true, Eq("qm-Key123"),
       [](const std::vector<Seen>& seen) {
         // Both token fetches got the doubled page. Requests 1 and 3 both carry "first", so each
         // lookup stops at the first field.
         ASSERT_EQ(seen.size(), 4u);
         EXPECT_THAT(seen[1].body, StartsWith("csrf=first&"));
         EXPECT_EQ(seen[3].body, "csrf=first");
       }},
      {"TokenAfterTabsAndLineBreaks",
       With(HappyScript(),
            {{"GET /login", {.body = "<input name=\"csrf\" \t\r\n\f value=\"tok-1\">"}}}),
       true, Eq("qm-Key123"),
       [loginForm](const std::vector<Seen>& seen) { EXPECT_EQ(seen[1].body, loginForm); }},
      {"TokenPageAnswered404",
       With(HappyScript(), {{"GET /login", {.status = 404, .body = TokenPage("tok-1")}}}), true,
       Eq("qm-Key123")},
      {"TokenPageAnswered500",
       With(HappyScript(), {{"GET /login", {.status = 500, .body = TokenPage("tok-1")}}}), true,
       Eq("qm-Key123")},
      {"TokenEntityKeptAndFieldsFormEncoded",
       With(HappyScript(), {{"GET /login", {.body = TokenPage("a&amp;b")}}}), true, Eq("qm-Key123"),
       [](const std::vector<Seen>& seen) {
         // Traced: the token a&amp;b is sent byte for byte, so "&" becomes %26 and ";" becomes
         // %3B. In the email, "+" becomes %2B and "@" becomes %40. In the password, the space
         // becomes "+", "ä" becomes its two UTF-8 bytes %C3%A4, "&" and "=" are escaped, and "~"
         // stays.
         ASSERT_EQ(seen.size(), 4u);
         EXPECT_EQ(seen[1].body,
                   "csrf=a%26amp%3Bb&email=ann%2B1%40example.com&password=p+%C3%A4%26%3D~");
         // Both posts are form-encoded, and the key post carries only the csrf field.
         EXPECT_EQ(seen[1].contentType, "application/x-www-form-urlencoded");
         EXPECT_EQ(seen[3].body, "csrf=a%26amp%3Bb");
         EXPECT_EQ(seen[3].contentType, "application/x-www-form-urlencoded");
       },
       "ann+1@example.com", "p ä&=~"},
      {"TokenPageOfExactlyTheLimit",
       With(
           HappyScript(),
           {{"GET /login", {.body = kBig.substr(TokenPage("tok-1").size()) + TokenPage("tok-1")}}}),
       true, Eq("qm-Key123")},
      {"TokenPageOverTheLimit",
       With(HappyScript(), {{"GET /login", {.body = TokenPage("tok-1") + kBig}}}), false,
       Eq("获取CSRF令牌失败: 响应内容超过 8 MiB 上限")},
      {"TokenPageCutShort",
       With(HappyScript(),
            {{"GET /login", {.body = TokenPage("tok-1"), .announcedLength = 10000}}}),
       false, StartsWith("获取CSRF令牌失败: Transferred a partial file")},
      {"SecondTokenMissing", With(HappyScript(), {{"GET /login#2", {.body = "<p>Signed in.</p>"}}}),
       false, Eq("获取API密钥CSRF令牌失败: 未找到CSRF令牌")},

      // Step 2, the login.
      {"LoginWrongCredentials",
       With(HappyScript(), {{"POST /login", {.status = 401, .body = "bad password"}}}), false,
       Eq("登录失败: 邮箱或密码错误")},
      {"LoginServerError", With(HappyScript(), {{"POST /login", {.status = 500, .body = "boom"}}}),
       false, Eq("登录失败: 登录失败 (状态码 500): boom")},
      {"LoginOKWithErrorPage",
       With(HappyScript(),
            {{"POST /login", {.status = 200, .body = "<p>Wrong email or password</p>"}}}),
       true, Eq("qm-Key123")},
      {"Login303WithoutLocation", HappyScript(), true, Eq("qm-Key123"),
       [loginForm](const std::vector<Seen>& seen) {
         // HappyScript's login answer is a 303 with no Location. No redirect is followed, and the
         // next request is the second token fetch.
         EXPECT_THAT(routesOf(seen), ::testing::ElementsAre("GET /login", "POST /login",
                                                            "GET /login", "POST /apikeys"));
         EXPECT_EQ(seen[1].body, loginForm);
         EXPECT_EQ(seen[1].contentType, "application/x-www-form-urlencoded");
         // The form content type of the login post does not carry over to the following GET.
         EXPECT_EQ(seen[2].contentType, "");
       }},
      {"Login301FollowedWithGet",
       With(HappyScript(),
            {{"POST /login", Redirect(301, "/home")}, {"GET /home", {.body = "hello"}}}),
       true, Eq("qm-Key123"),
       [](const std::vector<Seen>& seen) {
         // A 301 after a POST becomes GET /home with no body, and the conversation then continues
         // with the second token fetch.
         EXPECT_THAT(routesOf(seen),
                     ::testing::ElementsAre("GET /login", "POST /login", "GET /home", "GET /login",
                                            "POST /apikeys"));
         EXPECT_EQ(seen[2].body, "");
       }},
      {"Login302FollowedWithGet",
       With(HappyScript(),
            {{"POST /login", Redirect(302, "/home")}, {"GET /home", {.body = "hello"}}}),
       true, Eq("qm-Key123"),
       [](const std::vector<Seen>& seen) {
         // A 302 after a POST also drops both the body and the form content type.
         ASSERT_EQ(seen.size(), 5u);
         EXPECT_EQ(seen[2].method + " " + seen[2].path, "GET /home");
         EXPECT_EQ(seen[2].body, "");
         EXPECT_EQ(seen[2].contentType, "");
       }},
      {"Login303JudgedByTheNextPage",
       With(HappyScript(), {{"POST /login", Redirect(303, "/home")},
                            {"GET /home", {.status = 500, .body = "down"}}}),
       false, Eq("登录失败: 登录失败 (状态码 500): down")},
      {"Login303ToUnauthorized",
       With(HappyScript(),
            {{"POST /login", Redirect(303, "/home")}, {"GET /home", {.status = 401}}}),
       false, Eq("登录失败: 邮箱或密码错误")},
      {"Login201", With(HappyScript(), {{"POST /login", {.status = 201, .body = "created"}}}),
       false, Eq("登录失败: 登录失败 (状态码 201): created")},
      {"Login204", With(HappyScript(), {{"POST /login", {.status = 204}}}), false,
       Eq("登录失败: 登录失败 (状态码 204): ")},
      {"Login302WithoutLocation",
       With(HappyScript(), {{"POST /login", {.status = 302, .body = "moved"}}}), false,
       Eq("登录失败: 登录失败 (状态码 302): moved")},
      {"Login307RepeatsThePost",
       With(HappyScript(),
            {{"POST /login", Redirect(307, "/session")}, {"POST /session", {.status = 200}}}),
       true, Eq("qm-Key123"),
       [loginForm](const std::vector<Seen>& seen) {
         // A 307 repeats the POST to the new location with the same body and content type, and the
         // 200 from /session counts as a successful login.
         ASSERT_EQ(seen.size(), 5u);
         EXPECT_EQ(seen[2].method + " " + seen[2].path, "POST /session");
         EXPECT_EQ(seen[2].body, loginForm);
         EXPECT_EQ(seen[2].contentType, "application/x-www-form-urlencoded");
       }},
      {"Login308RepeatsThePost",
       With(HappyScript(),
            {{"POST /login", Redirect(308, "/session")}, {"POST /session", {.status = 303}}}),
       true, Eq("qm-Key123"),
       [loginForm](const std::vector<Seen>& seen) {
         // A 308 also repeats the body. The final 303 without Location is accepted, as in the
         // happy path.
         ASSERT_EQ(seen.size(), 5u);
         EXPECT_EQ(seen[2].body, loginForm);
       }},
      {"LoginOKCutShortStillSucceeds",
       With(HappyScript(),
            {{"POST /login", {.status = 200, .body = "welc", .announcedLength = 1000}}}),
       true, Eq("qm-Key123")},
      {"LoginErrorCutShortKeepsWhatArrived",
       With(HappyScript(),
            {{"POST /login", {.status = 500, .body = "part", .announcedLength = 1000}}}),
       false, Eq("登录失败: 登录失败 (状态码 500): part")},

      // Redirect limit.
      {"NineRedirectsFollowed", redirectChain(9), true, Eq("qm-Key123")},
      {"BodiesOfFollowedRedirectsIgnored",
       With(HappyScript(), {{"GET /login",
                             {.status = 302,
                              .body = TokenPage("from-the-redirect"),
                              .headers = {{"Location", "/form"}}}},
                            {"GET /form", {.body = TokenPage("tok-1")}}}),
       true, Eq("qm-Key123"),
       [](const std::vector<Seen>& seen) {
         // The redirect's own body holds a different token, yet the login post uses tok-1 from
         // /form. Only the last page of a chain is searched.
         ASSERT_GE(seen.size(), 3u);
         EXPECT_THAT(seen[2].body, StartsWith("csrf=tok-1&"));
       }},
      {"TenRedirectsFail", redirectChain(10), false,
       StartsWith("获取CSRF令牌失败: Number of redirects hit maximum amount")},

      // Cookies.
      {"CookiesCarriedThroughTheConversation",
       With(HappyScript(),
            {{"GET /login",
              {.body = TokenPage("tok-1"), .headers = {{"Set-Cookie", "a=1; Path=/"}}}},
             {"POST /login",
              {.status = 302, .headers = {{"Location", "/home"}, {"Set-Cookie", "b=2; Path=/"}}}},
             {"GET /home", {.body = "hi", .headers = {{"Set-Cookie", "c=3; Path=/"}}}}}),
       true, Eq("qm-Key123"),
       [](const std::vector<Seen>& seen) {
         // The first request sends no cookie. Each later request carries every cookie set so far,
         // including ones set on a redirect answer and on its target. HasSubstr is used so that
         // the cookie order is not checked.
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
       With(HappyScript(), {{"POST /apikeys", {.status = 201, .body = "made qm-abc"}}}), false,
       Eq("生成API密钥失败: 生成API密钥失败 (状态码 201): made qm-abc")},
      {"KeyIssuingCutShortErrorKeepsWhatArrived",
       With(HappyScript(),
            {{"POST /apikeys", {.status = 503, .body = "busy", .announcedLength = 100}}}),
       false, Eq("生成API密钥失败: 生成API密钥失败 (状态码 503): busy")},
      {"KeyPageCutShort",
       With(HappyScript(), {{"POST /apikeys", {.body = "qm-abc", .announcedLength = 100}}}), false,
       StartsWith("生成API密钥失败: Transferred a partial file")},
      {"KeyMissing",
       With(HappyScript(), {{"POST /apikeys", {.body = "no key: qm- QM-abc Qm-abc qm_abc"}}}),
       false, Eq("生成API密钥失败: 未找到API密钥")},
      {"KeyFirstInThePageWins",
       With(HappyScript(), {{"POST /apikeys", {.body = "old: qm-Old1<br>new: qm-New2"}}}), true,
       Eq("qm-Old1")},
      {"KeyInsideALongerWord",
       With(HappyScript(), {{"POST /apikeys", {.body = "see Alqm-7b_c9 here"}}}), true,
       Eq("qm-7b")},
      {"KeyAfterRedirect",
       With(HappyScript(),
            {{"POST /apikeys", Redirect(303, "/keys/1")}, {"GET /keys/1", {.body = "qm-Fresh9"}}}),
       true, Eq("qm-Fresh9")},

      // The base URL.
      {"BaseURLEndingInSlash", HappyScript("/"), true, Eq("qm-Key123"),
       [](const std::vector<Seen>& seen) {
         // The paths are appended to the base unchanged, so a trailing slash yields a double slash
         // on every request.
         EXPECT_THAT(routesOf(seen), ::testing::ElementsAre("GET //login", "POST //login",
                                                            "GET //login", "POST //apikeys"));
       },
       "ann@example.com", "secret", [](const std::string& url) { return url + "/"; }},
      {"BaseURLWithoutScheme", HappyScript(), false,
       Eq("获取CSRF令牌失败: URL using bad/illegal format or missing URL: Unsupported URL scheme"),
       [](const std::vector<Seen>& seen) { EXPECT_TRUE(seen.empty()); }, "ann@example.com",
       "secret", [](const std::string& url) { return url.substr(std::string("http://").size()); }},
      {"BaseURLHostOnlyWithoutScheme", HappyScript(), false,
       Eq("获取CSRF令牌失败: URL using bad/illegal format or missing URL: Bad scheme"),
       [](const std::vector<Seen>& seen) { EXPECT_TRUE(seen.empty()); }, "ann@example.com",
       "secret", [](const std::string&) { return std::string("localhost"); }},
  };
}

// Joins the fixture's SIGPIPE and proxy setup with the Case parameter.
class ConversationTest : public AuthClientTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ConversationTest, Runs) {
  const Case& c = GetParam();
  // A new server and a new client per case keep the cookies and the recorded requests from
  // carrying over between cases.
  ScriptedServer server(c.script);
  auto client = NewAuthClient(c.baseURL(server.url()));
  auto key = client->LoginAndGetAPIKey(c.email, c.password);
  if (c.succeeds) {
    // The streamed text is evaluated only when the assertion fails, so the message is read only
    // when one exists.
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_THAT(*key, c.result);
  } else {
    // For the same reason, *key is read only when a key was unexpectedly returned.
    ASSERT_FALSE(key.has_value()) << *key;
    EXPECT_THAT(key.error().message(), c.result);
  }
  if (c.check) {
    c.check(server.seen());
  }
}

// The generator names each test after Case::name, so every name must be unique and a valid
// test-name identifier.
INSTANTIATE_TEST_SUITE_P(Cases, ConversationTest, ::testing::ValuesIn(conversationCases()),
                         [](const auto& test) { return test.param.name; });

TEST_F(AuthClientTest, AnswersAreDecompressed) {
  // The 4096 padding bytes give compression something to work on. Getting a key proves the token
  // was found in the decoded page.
  auto script =
      With(HappyScript(), {{"GET /login", {.body = TokenPage("tok-1") + kBig.substr(0, 4096)}}});
  ScriptedServer server(script);
  auto key = NewAuthClient(server.url())->LoginAndGetAPIKey("ann@example.com", "secret");
  ASSERT_TRUE(key.has_value()) << key.error().message();
  const auto seen = server.seen();
  ASSERT_FALSE(seen.empty());
  // The first request offered an encoding, and the server answered with one.
  EXPECT_FALSE(seen[0].acceptEncoding.empty());
  // The fixture compresses pages whenever the client offers it.
  EXPECT_FALSE(seen[0].answerEncoding.empty());
}

TEST_F(AuthClientTest, NewClientStartsWithoutCookies) {
  // Two clients share one server. The first stops at the failing key post after sending s=1 there.
  // The second client's first request carries no cookie, so the cookies live only in the client
  // object.
  auto script = With(
      HappyScript(),
      {{"GET /login", {.body = TokenPage("tok-1"), .headers = {{"Set-Cookie", "s=1; Path=/"}}}},
       {"POST /apikeys", {.status = 500, .body = "no"}}});
  ScriptedServer server(script);
  // A first attempt that fails after the service has set a cookie.
  auto first = NewAuthClient(server.url())->LoginAndGetAPIKey("ann@example.com", "secret");
  ASSERT_FALSE(first.has_value());
  // This marks where the second client's requests start in the server's shared log.
  const std::size_t firstCount = server.seen().size();
  ASSERT_EQ(firstCount, 4u);
  EXPECT_EQ(server.seen()[3].cookie, "s=1");

  auto second = NewAuthClient(server.url())->LoginAndGetAPIKey("ann@example.com", "secret");
  ASSERT_FALSE(second.has_value());
  const auto seen = server.seen();
  ASSERT_GT(seen.size(), firstCount);
  EXPECT_EQ(seen[firstCount].cookie, "");
}

TEST_F(AuthClientTest, RefusedConnectionFailsWithCurlDescriptionAndDetail) {
  LoopbackSocket closed(false);
  auto key = NewAuthClient(closed.url())->LoginAndGetAPIKey("ann@example.com", "secret");
  ASSERT_FALSE(key.has_value());
  // The message is the step prefix, then libcurl's description, then its detail text, which names
  // the port.
  EXPECT_THAT(key.error().message(),
              AllOf(StartsWith("获取CSRF令牌失败: Couldn't connect to server: "),
                    HasSubstr("port " + std::to_string(closed.port()))));
}

TEST_F(AuthClientTest, UntrustedCertificateFails) {
  testsupport::TempDir dir;
  // The client does not accept this self-signed certificate, so the handshake fails before any
  // request reaches the server, and seen stays empty.
  const auto cert = testsupport::MakeSelfSignedCertificate(dir.path());
  ScriptedServer server(HappyScript(), &cert);
  auto key = NewAuthClient(server.url())->LoginAndGetAPIKey("ann@example.com", "secret");
  ASSERT_FALSE(key.has_value());
  EXPECT_THAT(key.error().message(),
              StartsWith("获取CSRF令牌失败: SSL peer certificate or SSH remote key was not OK"));
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(AuthClientTest, TimeLimitsDefaultToTenAndThirtySeconds) {
  // The URL is never contacted. It only satisfies the factory, because the test reads the limits
  // without starting a conversation.
  auto client = NewAuthClient("http://127.0.0.1:1");
  const auto limits = AuthClientTestPeer::timeLimits(*client);
  EXPECT_EQ(limits.connect, std::chrono::seconds(10));
  EXPECT_EQ(limits.request, std::chrono::seconds(30));
}

TEST_F(AuthClientTest, ServerThatNeverAnswersTimesOut) {
  LoopbackSocket silent(true);
  auto client = NewAuthClient(silent.url());
  // Only the request limit is cut, to 300 ms. The 5000 ms connect limit stays high, so the timeout
  // comes from the request limit, well under the default 30 s.
  AuthClientTestPeer::setTimeLimits(
      *client, {std::chrono::milliseconds(5000), std::chrono::milliseconds(300)});
  auto key = client->LoginAndGetAPIKey("ann@example.com", "secret");
  ASSERT_FALSE(key.has_value());
  EXPECT_THAT(key.error().message(), StartsWith("获取CSRF令牌失败: Timeout was reached: "));
}

}  // namespace
}  // namespace api
