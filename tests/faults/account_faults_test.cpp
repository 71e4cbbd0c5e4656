// The account service misbehaving on loopback, driven through the client the
// login screen uses. Each case gives the text of the error dialog the user
// sees: the prefix of the step that failed, then the cause. A failed attempt
// writes nothing: the login screen stays with what was typed, and the key
// file and config.json are left as they were.
//
// Proved elsewhere, in api_test: a page cut short at the first step
// (ConversationTest TokenPageCutShort), a page just over the 8 MiB bound
// (TokenPageOverTheLimit), a chain of ten redirects (TenRedirectsFail), and a
// service that accepts no connection at all (ServerThatNeverAnswersTimesOut).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "internal/api/auth_client.h"
#include "internal/api/auth_client_internal.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"

namespace faults {
namespace {

using namespace std::chrono_literals;
using ::testing::Eq;
using ::testing::Matcher;
using ::testing::MatchesRegex;
using testsupport::HappyScript;
using testsupport::Redirect;
using testsupport::Reply;
using testsupport::ScriptedServer;
using testsupport::TokenPage;
using testsupport::With;

struct ServiceCase {
  std::string name;
  std::map<std::string, Reply> script;
  // The text of the error dialog.
  Matcher<std::string> dialog;
  // Every request the service saw: none is retried, and none follows the
  // failed one.
  std::vector<std::string> requests;
  bool tls = false;
  // The client's limit for one request.
  std::chrono::milliseconds requestLimit = api::detail::kRequestTimeout;
};

void PrintTo(const ServiceCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<ServiceCase> ServiceCases() {
  const std::vector<std::string> toKeyIssuing = {"GET /login", "POST /login", "GET /login",
                                                 "POST /apikeys"};
  std::vector<std::string> loop = {"GET /login", "POST /login"};
  loop.insert(loop.end(), api::detail::kMaxRedirects, "GET /home");
  return {
      // After the login, the key request is taken in and never answered: the
      // dialog comes once the request time limit has passed.
      {"NeverAnswersTheKeyRequest_DialogAfterTheTimeLimit",
       With(HappyScript(), {{"POST /apikeys", {.never = true}}}),
       MatchesRegex("生成API密钥失败: Timeout was reached: Operation timed out after [0-9]+ "
                    "milliseconds with 0 bytes received"),
       toKeyIssuing, false, 2s},
      // A login page without end is read up to the 8 MiB bound and no
      // further, well before the time limit.
      {"EndlessLoginPage_DialogAtTheSizeBound",
       With(HappyScript(),
            {{"GET /login",
              {.body = TokenPage("tok-1") + std::string(65536, 'x'), .endless = true}}}),
       Eq("获取CSRF令牌失败: 响应内容超过 8 MiB 上限"),
       {"GET /login"}},
      // The login is answered with a redirect to a page that redirects to
      // itself: the ninth hop ends it.
      {"RedirectLoopAfterTheLogin_DialogAtTheRedirectLimit",
       With(HappyScript(),
            {{"POST /login", Redirect(302, "/home")}, {"GET /home", Redirect(302, "/home")}}),
       Eq("登录失败: Number of redirects hit maximum amount: Maximum (9) redirects followed"),
       loop},
      // A certificate no one vouches for: not one request is sent.
      {"UntrustedCertificate_DialogBeforeAnyRequest",
       HappyScript(),
       Eq("获取CSRF令牌失败: SSL peer certificate or SSH remote key was not OK: SSL certificate "
          "problem: self-signed certificate"),
       {},
       true},
      // The connection drops in the middle of the second login page, after
      // its token has arrived: a page cut short is not trusted, and no key
      // is asked for.
      {"ConnectionDroppedMidAnswer_DialogAndNoKeyRequested",
       With(HappyScript(),
            {{"GET /login#2", {.body = TokenPage("tok-2"), .announcedLength = 100000}}}),
       MatchesRegex("获取API密钥CSRF令牌失败: Transferred a partial file: transfer closed with "
                    "[0-9]+ bytes remaining to read"),
       {"GET /login", "POST /login", "GET /login"}},
  };
}

class AccountServiceFaultTest : public ::testing::TestWithParam<ServiceCase> {
 protected:
  static void SetUpTestSuite() {
    // The server writes to connections that the client drops.
    ::signal(SIGPIPE, SIG_IGN);
  }
  testsupport::NoProxyEnvironment noProxy;
  testsupport::TempDir dir;
};

TEST_P(AccountServiceFaultTest, Runs) {
  const ServiceCase& c = GetParam();
  const auto certificate = testsupport::MakeSelfSignedCertificate(dir.path());
  ScriptedServer server(c.script, c.tls ? &certificate : nullptr);
  auto client = api::NewAuthClient(server.url());
  api::AuthClientTestPeer::setTimeLimits(*client, {api::detail::kConnectTimeout, c.requestLimit});

  auto key = client->LoginAndGetAPIKey("ann@example.com", "secret");
  ASSERT_FALSE(key) << "got a key: " << *key;
  EXPECT_THAT(key.error().message(), c.dialog);
  std::vector<std::string> requests;
  for (const auto& seen : server.seen()) {
    requests.push_back(seen.method + " " + seen.path);
  }
  EXPECT_EQ(requests, c.requests);
}

INSTANTIATE_TEST_SUITE_P(Cases, AccountServiceFaultTest, ::testing::ValuesIn(ServiceCases()),
                         [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace faults
