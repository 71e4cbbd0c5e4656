// The whole login conversation against the real rozu-devserver executable,
// then the proxy path called with the key it issued.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "internal/api/auth_client.h"
#include "tests/support/test_support.h"

// posix_spawn is handed the environment explicitly; passing the current one means the proxy
// variables the test sets before spawning also apply to the child.
extern char** environ;

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testsupport::ScopedEnv;

// The only account the child is started with; the end of the test checks that this password never
// reaches its log.
constexpr char kEmail[] = "dev@example.com";
constexpr char kPassword[] = "s3cret-Pa55";

// rozu-devserver as a child process, its stdout on a pipe and its stderr in
// a file. Killed at the end if the test has not stopped it.
class DevServerProcess {
 public:
  // After spawning, the child holds the pipe's write end only as fd 1 and the parent closes its
  // own copy, so a read in firstLine returns 0 once the child's stdout is gone. Stderr is opened
  // inside the child, straight into the file, with mode 0600.
  explicit DevServerProcess(const std::string& stderrPath) {
    int out[2];
    if (::pipe(out) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string account = std::string(kEmail) + ":" + kPassword;
    // Port 0 lets the server take any free port; the test learns the port from the first line the
    // server prints.
    const char* argv[] = {ROZU_DEVSERVER_PATH, "--port",        "0",
                          "--account",         account.c_str(), nullptr};
    const int rc = posix_spawn(&pid_, ROZU_DEVSERVER_PATH, &actions, nullptr,
                               const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    stdout_ = out[0];
    // A throwing constructor skips the destructor, so the read end has to be closed here.
    if (rc != 0) {
      ::close(stdout_);
      throw std::runtime_error("cannot start " + std::string(ROZU_DEVSERVER_PATH));
    }
  }
  ~DevServerProcess() {
    // pid_ is -1 once stop() has reaped the child, so only a child not yet reaped is killed and
    // then waited for.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }

  // The first line of its standard output, without the line feed.
  std::optional<std::string> firstLine(std::chrono::seconds limit) {
    // Reads in chunks of up to 256 bytes until a line feed has arrived; anything after that first
    // line is discarded.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    while (text.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The remaining time is recomputed on every turn, so empty or interrupted polls never
      // stretch the total wait beyond limit.
      if (left.count() <= 0) {
        return std::nullopt;
      }
      pollfd fd{stdout_, POLLIN, 0};
      // A timeout (0) or an error such as EINTR (-1) just loops back; the deadline check above is
      // what ends the wait.
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
        continue;
      }
      char buffer[256];
      const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
      // 0 means the child closed its stdout before printing a whole line; -1 is a read error.
      // Either way there is no URL.
      if (n <= 0) {
        return std::nullopt;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text.substr(0, text.find('\n'));
  }

  // Sends sig and waits for the exit; the wait status, or nullopt if the
  // process did not end in time.
  std::optional<int> stop(int sig, std::chrono::seconds limit) {
    ::kill(pid_, sig);
    // Polls with WNOHANG every 10 ms instead of blocking, so a server that ignores the signal
    // cannot hang the test. Setting pid_ to -1 keeps the destructor from signalling a pid that has
    // already been reaped.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
};

TEST(DevServerEndToEndTest, LoginIssuesAKeyThatTheProxyAccepts) {
  // Loopback requests must never be handed to a proxy from the environment.
  ScopedEnv noProxy{"no_proxy", "*"};
  ScopedEnv noProxyUpper{"NO_PROXY", "*"};
  ScopedEnv httpProxy{"http_proxy", std::nullopt};
  ScopedEnv httpProxyUpper{"HTTP_PROXY", std::nullopt};
  ScopedEnv allProxy{"all_proxy", std::nullopt};
  ScopedEnv allProxyUpper{"ALL_PROXY", std::nullopt};

  // The child's stderr goes into this temporary file; its contents are printed if startup fails
  // and searched at the end.
  testsupport::TempDir dir;
  const std::string stderrPath = dir / "stderr.log";
  DevServerProcess process(stderrPath);
  const auto baseURL = process.firstLine(std::chrono::seconds(60));
  ASSERT_TRUE(baseURL.has_value()) << testsupport::ReadAll(stderrPath);
  ASSERT_THAT(*baseURL, MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+"));

  // A wrong password has to fail with the exact message the auth client gives for rejected
  // credentials.
  auto wrong = api::NewAuthClient(*baseURL)->LoginAndGetAPIKey(kEmail, "not-it");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "登录失败: 邮箱或密码错误");

  auto key = api::NewAuthClient(*baseURL)->LoginAndGetAPIKey(kEmail, kPassword);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_THAT(*key, MatchesRegex("qm-[A-Za-z0-9]{32}"));

  httplib::Client client(*baseURL);
  const std::string body = R"({"tool":"codex","input":"write a test"})";
  // The issued key travels as a bearer token on the openai path and as x-api-key on the anthropic
  // path below.
  auto res = client.Post("/v1/openai/responses", {{"Authorization", "Bearer " + *key}}, body,
                         "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  auto reply = nlohmann::json::parse(res->body);
  EXPECT_EQ(reply["tool"], "codex");
  EXPECT_EQ(reply["vendor"], "openai");
  EXPECT_THAT(reply["reply"].get<std::string>(), HasSubstr("write a test"));

  res = client.Post("/v1/anthropic/messages", {{"x-api-key", *key}},
                    R"({"tool":"claude","input":"hi"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(nlohmann::json::parse(res->body)["vendor"], "anthropic");

  // A key with the right prefix that was never issued is refused with 401 and a fixed JSON error
  // body.
  res = client.Post("/v1/openai/responses", {{"Authorization", "Bearer qm-wrong"}}, body,
                    "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(nlohmann::json::parse(res->body),
            nlohmann::json::parse(R"({"error":"invalid API key"})"));

  // SIGTERM has to end the server within 60 s with a normal exit and status 0.
  const auto status = process.stop(SIGTERM, std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "rozu-devserver did not stop on SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  // The log holds the request line (method, path, status) but neither the password nor the issued
  // key.
  const std::string log = testsupport::ReadAll(stderrPath);
  EXPECT_THAT(log, HasSubstr("POST /v1/openai/responses 200"));
  EXPECT_THAT(log, Not(HasSubstr(kPassword)));
  EXPECT_THAT(log, Not(HasSubstr(*key)));
}

}  // namespace
