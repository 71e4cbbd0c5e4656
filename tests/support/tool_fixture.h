#pragma once

// A tool manager over a temporary data directory, with the stand-in tool
// (toolmanager_test_tool) placed at the catalogue's paths, for the tests of
// the tool manager and the fault suite. A test target that includes this
// header defines ROZU_TEST_TOOL as the stand-in's path.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "internal/common/fs.h"
#include "internal/config/config.h"
#include "internal/toolmanager/test_peer.h"
#include "internal/toolmanager/tool_manager.h"
#include "tests/support/test_support.h"

#ifndef ROZU_TEST_TOOL
#error "ROZU_TEST_TOOL must name the stand-in tool"
#endif

namespace testsupport {

// Generous: machines are shared and may be slow.
inline constexpr std::chrono::seconds kPatience{60};

template <class Predicate>
bool WaitFor(Predicate predicate, std::chrono::seconds limit = kPatience) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Reads until the end of the output; the end must be reported as "EOF".
inline std::string ReadToEnd(toolmanager::OutputPipe& pipe) {
  std::string text;
  char buffer[4096];
  for (;;) {
    auto n = pipe.Read(buffer, sizeof buffer);
    if (!n) {
      EXPECT_EQ(n.error().message(), "EOF");
      return text;
    }
    text.append(buffer, *n);
  }
}

// Reads until the output holds needle, or ends.
inline std::string ReadUntil(toolmanager::OutputPipe& pipe, std::string_view needle) {
  std::string text;
  char buffer[4096];
  while (text.find(needle) == std::string::npos) {
    auto n = pipe.Read(buffer, sizeof buffer);
    if (!n) {
      break;
    }
    text.append(buffer, *n);
  }
  return text;
}

// The byte pattern the stand-in tool writes: it shows loss and reordering.
inline std::string Pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>('a' + i % 23);
  }
  return data;
}

class ToolFixture : public ::testing::Test {
 protected:
  ToolFixture() {
    cfg.DataDir = data.path();
    cfg.APIBaseURL = "http://127.0.0.1:9";
    cfg.APIKey = "qm-test-key";
    manager = toolmanager::NewToolManager(cfg);
  }

  std::string toolPath(const std::string& type) const {
    return data.path() + "/tools/" + type + "/bin/" + type;
  }

  // Places the stand-in tool at the type's path.
  void install(const std::string& type) {
    ASSERT_TRUE(common::MkdirAll(data.path() + "/tools/" + type + "/bin", 0700));
    ASSERT_EQ(::symlink(ROZU_TEST_TOOL, toolPath(type).c_str()), 0);
  }

  std::shared_ptr<toolmanager::ToolInstance> start(const std::string& type,
                                                   std::stop_token token = {}) {
    auto [instance, started] = manager->StartTool(std::move(token), type);
    EXPECT_TRUE(instance);
    EXPECT_TRUE(started) << started.error().message();
    return instance;
  }

  // Waits until every monitor and drain task of the manager has finished.
  bool tasksDone() {
    return WaitFor([&] { return peer().allTasksDone(); });
  }

  toolmanager::ToolManagerTestPeer peer() { return toolmanager::ToolManagerTestPeer(*manager); }

  TempDir data;
  config::Config cfg;
  std::unique_ptr<toolmanager::ToolManager> manager;
  ScopedEnv mode{"ROZU_TEST_TOOL_MODE", "echo"};
};

}  // namespace testsupport
