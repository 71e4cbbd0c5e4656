// Misbehaving tools under the real tool manager, played by the stand-in tool.
// Each case says what reaches the reader of the tool's output (the terminal
// pane and the session's "assistant" messages) and checks that nothing the
// tool wrote is lost.
//
// Proved elsewhere, in toolmanager_lifecycle_test:
// - a tool that ignores SIGINT is killed 5 s after the stop and ends in
//   "error" (ToolThatIgnoresTheInterruptIsKilledAfterFiveSeconds);
// - a grandchild holding the output: the reads end once the tool has ended,
//   with every byte the tool wrote (OutputEndsWithTheToolWhileAGrandchildHoldsIt);
// - a tool flooding its standard error never blocks
//   (MegabytesOnStandardErrorDoNotBlockTheTool);
// - a write blocked on a tool that reads nothing ends when the tool is killed
//   (StopTokenKillsTheToolAndEndsABlockedWrite).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/toolmanager/tool_manager.h"
#include "tests/support/test_support.h"
#include "tests/support/tool_fixture.h"

namespace faults {
namespace {

using namespace std::chrono_literals;
using testsupport::Pattern;
using testsupport::ReadToEnd;
using testsupport::ReadUntil;
using testsupport::ScopedEnv;
using testsupport::WaitFor;
using toolmanager::ToolStatus;

using ToolFaultTest = testsupport::ToolFixture;

// A tool that writes and ends at once, before anyone reads: everything it
// wrote is shown and recorded all the same, even though the reader only
// comes once the tool's end has been collected.
TEST_F(ToolFaultTest, EndsAtOnce_EverythingItWroteStillArrives) {
  install("codex");
  ScopedEnv exiting("ROZU_TEST_TOOL_MODE", "exit");
  // Small enough for the pipe to hold it all while nobody reads.
  ScopedEnv bytes("ROZU_TEST_TOOL_BYTES", "4000");
  auto instance = start("codex");
  ASSERT_TRUE(instance->Cmd->WaitEnded(testsupport::kPatience));
  ASSERT_TRUE(tasksDone());
  EXPECT_EQ(instance->Status, ToolStatus::Stopped);
  EXPECT_EQ(ReadToEnd(*instance->StdoutPipe), Pattern(4000) + "bye\n");
}

// A tool that closes its output but keeps running: the reader ends at the
// end of the output, and "Stop Tool" still ends the tool.
TEST_F(ToolFaultTest, ClosesItsOutputButKeepsRunning_ReaderEndsAndStopEndsTheTool) {
  install("gemini");
  ScopedEnv closing("ROZU_TEST_TOOL_MODE", "close-output");
  auto instance = start("gemini");
  EXPECT_EQ(ReadToEnd(*instance->StdoutPipe), "ready\n");
  EXPECT_FALSE(instance->Cmd->WaitEnded(0ms));
  EXPECT_EQ(instance->Status, ToolStatus::Running);

  ASSERT_TRUE(manager->StopTool(instance->ID));
  ASSERT_TRUE(tasksDone());
  EXPECT_TRUE(instance->Cmd->WaitEnded(0ms));
  EXPECT_EQ(instance->Status, ToolStatus::Stopped);
}

// Bytes queued in the tool's standard input, read through a descriptor of
// our own on the same pipe.
int QueuedInput(std::int64_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/0";
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int queued = 0;
  if (fd >= 0 && ::ioctl(fd, FIONREAD, &queued) != 0) {
    queued = 0;
  }
  if (fd >= 0) {
    ::close(fd);
  }
  return queued;
}

// A tool that stops reading its input: a line sent to it waits while the pipe
// is full, and fails as soon as "Stop Tool" has ended the tool, instead of
// waiting for ever.
TEST_F(ToolFaultTest, StopsReadingItsInput_ABlockedWriteFailsOnceTheToolIsStopped) {
  install("claude");
  ScopedEnv deaf("ROZU_TEST_TOOL_MODE", "deaf");
  auto instance = start("claude");
  ASSERT_EQ(ReadUntil(*instance->StdoutPipe, "ready\n"), "ready\n");
  common::Result<std::size_t> written = 0;
  std::jthread writer([&] { written = instance->StdinPipe->Write(std::string(4 << 20, 'x')); });
  // The pipe holds far less than the write: once it fills, the write waits.
  ASSERT_TRUE(WaitFor([&] { return QueuedInput(instance->PID) > 0; }));

  ASSERT_TRUE(manager->StopTool(instance->ID));
  writer.join();
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().message().empty());
  ASSERT_TRUE(tasksDone());
  EXPECT_EQ(instance->Status, ToolStatus::Stopped);
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// A tool that writes bytes that are not UTF-8: they reach the reader exactly
// as written; turning them into text for the pane is the window's business.
TEST_F(ToolFaultTest, WritesInvalidUTF8_TheBytesArriveUnchanged) {
  install("codex");
  const std::string bytes = std::string("ok ") +
                            "\x80"              // a continuation byte alone
                            "\xC0\xAF"          // an overlong "/"
                            "\xED\xA0\x80"      // a UTF-16 surrogate
                            "\xF5\x80\x80\x80"  // beyond U+10FFFF
                            "\xFF\xFE" +
                            std::string(1, '\0') +  // NUL
                            "\xE2\x82";             // cut short at the end
  ScopedEnv writing("ROZU_TEST_TOOL_MODE", "hex");
  ScopedEnv hex("ROZU_TEST_TOOL_HEX", Hex(bytes));
  auto instance = start("codex");
  EXPECT_EQ(ReadToEnd(*instance->StdoutPipe), bytes);
  ASSERT_TRUE(tasksDone());
  EXPECT_EQ(instance->Status, ToolStatus::Stopped);
}

}  // namespace
}  // namespace faults
