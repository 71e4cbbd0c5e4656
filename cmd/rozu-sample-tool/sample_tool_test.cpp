/*
 * Drives the sample tool through the tool manager against a fake account service on loopback. The
 * fixture makes each type's binary a symlink to the sample tool, and the service records every
 * request and accepts only the right key in the right header. Each test starts a tool, reads up to
 * the prompt, writes a line, checks the printed answer and the recorded request, then ends the
 * tool and waits for Stopped.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/fs.h"
#include "internal/toolmanager/tool_manager.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using toolmanager::ToolInstance;
using toolmanager::ToolStatus;

// Twenty-one characters long, so the tool describes it as "key qm-... (21 characters)", the text
// the first test looks for.
constexpr char kGoodKey[] = "qm-GoodKey-0123456789";

// One role: the tool type, the proxy path its request must reach, the vendor name in the reply,
// and the header and prefix the key must arrive in.
struct Vendor {
  std::string type;
  std::string path;
  std::string vendor;
  std::string keyHeader;
  std::string keyPrefix;
};

const std::vector<Vendor> kVendors = {
    {"codex", "/v1/openai/chat", "openai", "Authorization", "Bearer "},
    {"gemini", "/v1/google/chat", "google", "x-goog-api-key", ""},
    {"claude", "/v1/anthropic/chat", "anthropic", "x-api-key", ""},
};

// The account service's proxy paths, on loopback.
class FakeService {
 public:
  FakeService() {
    for (const auto& vendor : kVendors) {
      server_.Post(vendor.path, [this, vendor](const httplib::Request& request,
                                               httplib::Response& response) {
        {
          std::lock_guard lock(mu_);
          requests_.push_back(request);
        }
        // A request that also carries another vendor's key header is refused, so a tool that sends
        // its key in the wrong header, or in several, gets 401.
        bool otherHeaders = false;
        for (const auto& other : kVendors) {
          if (other.keyHeader != vendor.keyHeader && request.has_header(other.keyHeader)) {
            otherHeaders = true;
          }
        }
        if (otherHeaders ||
            request.get_header_value(vendor.keyHeader) != vendor.keyPrefix + kGoodKey) {
          response.status = 401;
          response.set_content(R"({"error":"invalid API key"})", "application/json");
          return;
        }
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        // A body that is not a JSON object, or lacks a field, yields "?" for that field rather
        // than throwing.
        std::string input = body.is_object() ? body.value("input", "?") : "?";
        std::string tool = body.is_object() ? body.value("tool", "?") : "?";
        nlohmann::json reply = {{"tool", tool},
                                {"vendor", vendor.vendor},
                                {"reply", "[" + vendor.vendor + "] you said: " + input}};
        response.set_content(reply.dump(), "application/json");
      });
    }
    // Binding before listening gives the port at once, so base() is usable as soon as the
    // constructor returns; the loop then waits up to 6000 × 10 ms, 60 s, for the server thread to
    // run.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 6000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ~FakeService() {
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<httplib::Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<httplib::Request> requests_;
};

// Reads until the output ends with text, or ends.
std::string ReadUntilEndsWith(ToolInstance& tool, std::string_view text) {
  std::string output;
  char buffer[4096];
  // A read that yields no count ends the loop, so a tool that stops before printing the text gives
  // back what it did print instead of blocking.
  while (!output.ends_with(text)) {
    auto n = tool.StdoutPipe->Read(buffer, sizeof buffer);
    if (!n) {
      break;
    }
    output.append(buffer, *n);
  }
  return output;
}

class SampleToolTest : public ::testing::Test {
 protected:
  SampleToolTest() {
    cfg.DataDir = data.path();
    cfg.APIBaseURL = service.base();
    for (const auto& vendor : kVendors) {
      // Each tool sits at tools/<type>/bin/<type>, a symlink to the sample tool, so the name it
      // sees as argument zero selects its role.
      std::string dir = data.path() + "/tools/" + vendor.type + "/bin";
      EXPECT_TRUE(common::MkdirAll(dir, 0700));
      EXPECT_EQ(symlink(ROZU_SAMPLE_TOOL, (dir + "/" + vendor.type).c_str()), 0);
    }
  }

  std::shared_ptr<ToolInstance> start(const std::string& type) {
    auto [instance, started] = manager->StartTool({}, type);
    EXPECT_TRUE(started) << started.error().message();
    return instance;
  }

  bool waitForStatus(ToolInstance& tool, ToolStatus status) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // Polls every 5 ms for up to 60 s; false means the status never arrived.
    while (tool.Status != status) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  FakeService service;
  TempDir data;
  config::Config cfg;
  std::unique_ptr<toolmanager::ToolManager> manager = toolmanager::NewToolManager(cfg);
};

TEST_F(SampleToolTest, EachRoleAsksItsProxyPathWithItsKey) {
  cfg.APIKey = kGoodKey;
  for (const auto& vendor : kVendors) {
    SCOPED_TRACE(vendor.type);
    auto tool = start(vendor.type);
    std::string prompt = vendor.type + "> ";
    std::string greeting = ReadUntilEndsWith(*tool, prompt);
    EXPECT_NE(greeting.find("(" + vendor.type + ")"), std::string::npos) << greeting;
    EXPECT_NE(greeting.find("qm-... (21 characters)"), std::string::npos) << greeting;
    EXPECT_EQ(greeting.find("GoodKey"), std::string::npos) << "the key was shown";

    ASSERT_TRUE(tool->StdinPipe->Write("hello there\n"));
    EXPECT_EQ(ReadUntilEndsWith(*tool, prompt),
              "[" + vendor.vendor + "] you said: hello there\n" + prompt);

    auto requests = service.requests();
    ASSERT_FALSE(requests.empty());
    auto body = nlohmann::json::parse(requests.back().body, nullptr, false);
    EXPECT_EQ(body, (nlohmann::json{{"tool", vendor.type}, {"input", "hello there"}}));
    // The tool appends /chat to the base it is given, so this checks that its base leads to its
    // own vendor's path.
    EXPECT_EQ(requests.back().path, vendor.path);

    // Interrupted, it exits with status 0.
    ASSERT_TRUE(manager->StopTool(tool->ID));
    ASSERT_TRUE(waitForStatus(*tool, ToolStatus::Stopped));
  }
}

TEST_F(SampleToolTest, RefusedKeyIsReportedOnOneLine) {
  // Refused by the fake service, so each role must print the status followed by the service's
  // error text on one line.
  cfg.APIKey = "qm-WrongKey-9876543210";
  for (const auto& vendor : kVendors) {
    SCOPED_TRACE(vendor.type);
    auto tool = start(vendor.type);
    std::string prompt = vendor.type + "> ";
    ReadUntilEndsWith(*tool, prompt);
    ASSERT_TRUE(tool->StdinPipe->Write("hello\n"));
    EXPECT_EQ(ReadUntilEndsWith(*tool, prompt), "Error: HTTP 401: invalid API key\n" + prompt);
    // End of input ends it.
    tool->StdinPipe.reset();
    ASSERT_TRUE(waitForStatus(*tool, ToolStatus::Stopped));
  }
}

TEST_F(SampleToolTest, WithoutAKeyItAnswersLocally) {
  // With no key the tool is expected to answer locally and send nothing to the service.
  cfg.APIKey = "";
  auto tool = start("gemini");
  std::string greeting = ReadUntilEndsWith(*tool, "gemini> ");
  EXPECT_NE(greeting.find("answering locally"), std::string::npos) << greeting;
  ASSERT_TRUE(tool->StdinPipe->Write("ping\n"));
  EXPECT_EQ(ReadUntilEndsWith(*tool, "gemini> "), "You said: ping\ngemini> ");
  EXPECT_TRUE(service.requests().empty());
  ASSERT_TRUE(manager->StopTool(tool->ID));
  ASSERT_TRUE(waitForStatus(*tool, ToolStatus::Stopped));
}

}  // namespace
