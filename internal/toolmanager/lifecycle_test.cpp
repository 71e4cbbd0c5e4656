/*
 * Exercises the tool manager's lifecycle end to end against a helper tool, and the Process layer
 * beneath it directly. The fixture supplies manager, install, start, toolPath, tasksDone and
 * peer(), and peer() gives the tests the table's identifiers and the count of tasks. Most tests
 * follow one path: install a tool, start it, read its "ready" line, stop it, wait for tasksDone,
 * then check Status and the table. Environment variables such as ROZU_TEST_TOOL_MODE switch how
 * the helper tool behaves. ProcessTest cases drive Process with an EndNotice and MakePipe, with no
 * manager involved.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/fs.h"
#include "internal/toolmanager/process.h"
#include "internal/toolmanager/test_peer.h"
#include "internal/toolmanager/tool_manager.h"
#include "tests/support/test_support.h"
#include "tests/support/tool_fixture.h"

namespace toolmanager {
namespace {

using namespace std::chrono_literals;
using testsupport::kPatience;
using testsupport::Pattern;
using testsupport::ReadToEnd;
using testsupport::ReadUntil;
using testsupport::ScopedChdir;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WaitFor;

// Adds to the shared fixture a helper for tests that need two live tools under one identifier.
class LifecycleTest : public testsupport::ToolFixture {
 protected:
  // Starts two tools of a type that share an identifier: identifiers are
  // whole seconds, so tries again should the clock tick in between.
  std::pair<std::shared_ptr<ToolInstance>, std::shared_ptr<ToolInstance>> startTwoWithOneIdentifier(
      const std::string& type) {
    // Gives up after ten attempts and returns the pair even if the identifiers differ, so each
    // caller asserts that they match.
    for (int attempt = 1;; ++attempt) {
      auto first = start(type);
      auto second = start(type);
      // If the first start lands in second N and the second in second N+1, the identifiers differ
      // and the loop tries again.
      if (first->ID == second->ID || attempt == 10) {
        return {first, second};
      }
      // StopAll ends the tools still in the table. Signal on the first returns false without
      // effect if its exit has already been collected.
      manager->StopAll();
      first->Cmd->Signal(SIGKILL);
    }
  }
};

// Counts directory entries whose names do not start with '.', which also skips "." and "..".
// Returns 0 if the directory cannot be opened. The descriptor that opendir holds is counted too,
// but it is counted the same way in every measurement.
std::size_t CountEntries(const char* dir) {
  std::size_t count = 0;
  DIR* d = opendir(dir);
  if (d == nullptr) {
    return 0;
  }
  while (dirent* entry = readdir(d)) {
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  closedir(d);
  return count;
}

// Whether a child of this process has ended without its exit collected.
bool HasZombie() {
  siginfo_t info{};
  // WNOWAIT leaves any ended child collectable, so the check reaps nothing. With WNOHANG the call
  // returns at once and si_pid stays 0 when children exist but none has ended.
  if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;  // no children at all
  }
  return info.si_pid != 0;
}

std::map<std::string, std::string> ParseReport(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    std::size_t eq = line.find('=');
    fields[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return fields;
}

TEST_F(LifecycleTest, StartFailsForAFileThatCannotRun) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> place;
  };
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) {}},
      {"not executable",
       [](const std::string& path) {
         testsupport::WriteAll(path, "#!/bin/sh\nexit 0\n");
         // Mode 0600 leaves the file readable but without an execute bit.
         chmod(path.c_str(), 0600);
       }},
      {"a directory", [](const std::string& path) { mkdir(path.c_str(), 0700); }},
  };
  // The bin directory is made once; each case places something at the tool's path, or nothing for
  // "missing".
  ASSERT_TRUE(common::MkdirAll(data.path() + "/tools/codex/bin", 0700));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = toolPath("codex");
    c.place(path);
    // A failed start still yields an instance, which records the failure alongside the error
    // result.
    auto [instance, started] = manager->StartTool({}, "codex");
    ASSERT_TRUE(instance);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().message().find(path), std::string::npos) << started.error().message();
    EXPECT_EQ(instance->Status, ToolStatus::Error);
    EXPECT_EQ(instance->PID, 0);
    EXPECT_TRUE(peer().ids().empty());
    EXPECT_EQ(peer().taskCount(), 0u);
    // Clears whatever the case placed, so the next case starts from an empty path.
    std::filesystem::remove_all(path);
  }
}

TEST_F(LifecycleTest, UnknownTypeLeavesNoHandleAndNoPipes) {
  // Type matching is exact: a different case, a trailing space and the empty string are all
  // unknown, and the message embeds the type verbatim.
  for (const std::string type : {"Codex", "codex ", ""}) {
    auto [instance, started] = manager->StartTool({}, type);
    ASSERT_TRUE(instance);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "unknown tool type: " + type);
    EXPECT_EQ(instance->Status, ToolStatus::Error);
    EXPECT_EQ(instance->Type, type);
    EXPECT_EQ(instance->PID, 0);
    EXPECT_FALSE(instance->Cmd);
    EXPECT_FALSE(instance->StdoutPipe);
    EXPECT_FALSE(instance->StderrPipe);
    EXPECT_FALSE(instance->StdinPipe);
  }
  EXPECT_TRUE(peer().ids().empty());
  EXPECT_EQ(peer().taskCount(), 0u);
}

TEST_F(LifecycleTest, StartedToolIsRunningInTheTableAndAnswers) {
  install("gemini");
  auto before = std::chrono::system_clock::now();
  auto instance = start("gemini");
  ASSERT_TRUE(instance);
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(instance->StartTime.time_since_epoch())
          .count();
  // The identifier is the type, a dash and the whole seconds of StartTime since the epoch.
  EXPECT_EQ(instance->ID, "gemini-" + std::to_string(seconds));
  EXPECT_GE(instance->StartTime, before - 1s);
  EXPECT_EQ(instance->Type, "gemini");
  EXPECT_EQ(instance->Status, ToolStatus::Running);
  EXPECT_GT(instance->PID, 0);
  EXPECT_EQ(peer().find(instance->ID), instance);

  EXPECT_EQ(ReadUntil(*instance->StdoutPipe, "ready\n"), "ready\n");
  auto written = instance->StdinPipe->Write("hello there\n");
  ASSERT_TRUE(written) << written.error().message();
  // "hello there\n" is 11 characters plus the newline, so 12 bytes.
  EXPECT_EQ(*written, 12u);
  EXPECT_EQ(ReadUntil(*instance->StdoutPipe, "\n"), "echo: hello there\n");
  ASSERT_TRUE(manager->StopTool(instance->ID));
}

TEST_F(LifecycleTest, StopOfAToolThatExitsOnInterrupt) {
  install("codex");
  auto instance = start("codex");
  ASSERT_EQ(ReadUntil(*instance->StdoutPipe, "ready\n"), "ready\n");
  auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(manager->StopTool(instance->ID));
  // The stop learns of the end at once instead of waiting out the 5 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_EQ(instance->Status, ToolStatus::Stopped);
  EXPECT_TRUE(peer().ids().empty());
  // The output ends with the tool.
  EXPECT_EQ(ReadToEnd(*instance->StdoutPipe), "");
  ASSERT_TRUE(tasksDone());
  // Exit status 0 after the interrupt: it was not killed.
  EXPECT_EQ(instance->Status, ToolStatus::Stopped);
  // The first stop removed the entry, so a second stop finds nothing.
  auto again = manager->StopTool(instance->ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "instance not found: " + instance->ID);
}

TEST_F(LifecycleTest, ToolThatIgnoresTheInterruptIsKilledAfterFiveSeconds) {
  install("claude");
  // In this mode the helper ignores SIGINT, so only the kill after the grace period ends it.
  ScopedEnv ignoring("ROZU_TEST_TOOL_MODE", "ignore-interrupt");
  auto instance = start("claude");
  ASSERT_EQ(ReadUntil(*instance->StdoutPipe, "ready\n"), "ready\n");
  auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(manager->StopTool(instance->ID));
  // The stop returns only after the five-second grace period has run out.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_TRUE(peer().ids().empty());
  ASSERT_TRUE(tasksDone());
  // A tool that had to be killed ends up in Error, not Stopped.
  EXPECT_EQ(instance->Status, ToolStatus::Error);
}

TEST_F(LifecycleTest, ToolThatEndsByItselfLeavesTheTable) {
  struct Case {
    std::string status;
    ToolStatus final;
  };
  install("codex");
  ScopedEnv exiting("ROZU_TEST_TOOL_MODE", "exit");
  // Exit status 0 counts as Stopped; any failing status, 3 here, counts as Error.
  for (const auto& c : {Case{"0", ToolStatus::Stopped}, Case{"3", ToolStatus::Error}}) {
    SCOPED_TRACE("exit status " + c.status);
    ScopedEnv status("ROZU_TEST_TOOL_STATUS", c.status);
    auto instance = start("codex");
    EXPECT_EQ(ReadToEnd(*instance->StdoutPipe), "bye\n");
    ASSERT_TRUE(tasksDone());
    EXPECT_EQ(instance->Status, c.final);
    EXPECT_TRUE(peer().ids().empty());
    // A tool that ended by itself has already left the table.
    auto stopped = manager->StopTool(instance->ID);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "instance not found: " + instance->ID);
  }
}

TEST_F(LifecycleTest, StopToolWithAnUnknownIdentifierChangesNothing) {
  install("codex");
  auto instance = start("codex");
  // "codex-1" would belong to a tool started one second after the epoch, which the running tool
  // cannot have.
  auto stopped = manager->StopTool("codex-1");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "instance not found: codex-1");
  EXPECT_EQ(peer().ids(), std::vector<std::string>{instance->ID});
  EXPECT_EQ(instance->Status, ToolStatus::Running);
  manager->StopAll();
}

TEST_F(LifecycleTest, StopAllStopsEveryTool) {
  manager->StopAll();  // nothing runs: returns at once
  std::vector<std::shared_ptr<ToolInstance>> running;
  // kToolTypes holds three types, as the size check below expects.
  for (auto type : kToolTypes) {
    install(std::string(type));
    running.push_back(start(std::string(type)));
    ASSERT_EQ(ReadUntil(*running.back()->StdoutPipe, "ready\n"), "ready\n");
  }
  EXPECT_EQ(peer().ids().size(), 3u);
  manager->StopAll();
  EXPECT_TRUE(peer().ids().empty());
  ASSERT_TRUE(tasksDone());
  for (const auto& instance : running) {
    EXPECT_EQ(instance->Status, ToolStatus::Stopped) << instance->ID;
  }
}

TEST_F(LifecycleTest, EndOfAnEarlierToolWithTheSameIdentifierKeepsTheLaterEntry) {
  install("codex");
  const auto [first, second] = startTwoWithOneIdentifier("codex");
  ASSERT_EQ(first->ID, second->ID);
  // The table keeps one entry per identifier, and the later start replaced the earlier one.
  EXPECT_EQ(peer().find(first->ID), second);

  // The earlier tool ends on end of input; its monitor must leave the later
  // entry alone, or StopAll would not stop the later tool.
  ASSERT_EQ(ReadUntil(*first->StdoutPipe, "ready\n"), "ready\n");
  // Dropping the input pipe releases its write end, which gives the tool the end of input
  // described above.
  first->StdinPipe.reset();
  ASSERT_TRUE(first->Cmd->WaitEnded(kPatience));
  // WaitFor polls because the monitor sets Status after the process ends, not at the same moment.
  ASSERT_TRUE(WaitFor([&] { return first->Status == ToolStatus::Stopped; }));
  EXPECT_EQ(peer().find(second->ID), second);

  ASSERT_EQ(ReadUntil(*second->StdoutPipe, "ready\n"), "ready\n");
  manager->StopAll();
  EXPECT_TRUE(peer().ids().empty());
  ASSERT_TRUE(second->Cmd->WaitEnded(kPatience));
}

TEST_F(LifecycleTest, ChildGetsPathAloneWorkingDirectoryStdioOnlyAndDefaultSignals) {
  // A relative data directory resolves against the working directory.
  TempDir work;
  ScopedChdir chdir(work.path());
  // The data directory is relative, so tool paths are built against the working directory set just
  // above.
  cfg.DataDir = "rel-data";
  for (auto type : kToolTypes) {
    std::string dir = "rel-data/tools/" + std::string(type) + "/bin";
    ASSERT_TRUE(common::MkdirAll(dir, 0700));
    // Each type's bin directory gets a link to the helper tool named after the type.
    ASSERT_EQ(symlink(ROZU_TEST_TOOL, (dir + "/" + std::string(type)).c_str()), 0);
  }
  // In report mode the helper prints name=value lines and exits. Each variable is reported as
  // "1:value" when set and "0:" when unset.
  ScopedEnv reporting("ROZU_TEST_TOOL_MODE", "report");
  ScopedEnv mark("ROZU_TEST_MARK", "inherited");
  ScopedEnv openaiKey("OPENAI_API_KEY", "inherited-openai");
  ScopedEnv googleKey("GOOGLE_API_KEY", std::nullopt);
  ScopedEnv anthropicKey("ANTHROPIC_API_KEY", std::nullopt);
  ScopedEnv openaiBase("OPENAI_API_BASE", std::nullopt);
  ScopedEnv googleBase("GOOGLE_API_BASE", std::nullopt);
  ScopedEnv anthropicBase("ANTHROPIC_API_BASE", std::nullopt);

  // Things of the program that must not reach the tool: a descriptor without
  // close-on-exec, a blocked signal, and the ignored SIGPIPE.
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // SIGUSR1 stays blocked in this thread until the old mask is restored at the end of the test.
  pthread_sigmask(SIG_BLOCK, &usr1, &old);
  struct sigaction pipeAction {};
  sigaction(SIGPIPE, nullptr, &pipeAction);
  EXPECT_EQ(pipeAction.sa_handler, SIG_IGN);

  char real[PATH_MAX];
  // The helper reports its resolved working directory, so the expected value goes through realpath
  // as well.
  ASSERT_NE(realpath(work.path().c_str(), real), nullptr);

  struct Expected {
    std::string type;
    std::map<std::string, std::string> env;
  };
  // Each tool gets its own base URL and key from the configuration, replacing what the program
  // had. Other variables pass through unchanged: OPENAI_API_KEY is inherited by gemini and claude,
  // while keys that were unset stay unset.
  const std::vector<Expected> cases = {
      {"codex",
       {{"OPENAI_API_BASE", "1:http://127.0.0.1:9/v1/openai"},
        {"OPENAI_API_KEY", "1:qm-test-key"},
        {"GOOGLE_API_KEY", "0:"},
        {"ANTHROPIC_API_KEY", "0:"}}},
      {"gemini",
       {{"GOOGLE_API_BASE", "1:http://127.0.0.1:9/v1/google"},
        {"GOOGLE_API_KEY", "1:qm-test-key"},
        {"OPENAI_API_KEY", "1:inherited-openai"},
        {"OPENAI_API_BASE", "0:"}}},
      {"claude",
       {{"ANTHROPIC_API_BASE", "1:http://127.0.0.1:9/v1/anthropic"},
        {"ANTHROPIC_API_KEY", "1:qm-test-key"},
        {"OPENAI_API_KEY", "1:inherited-openai"},
        {"GOOGLE_API_KEY", "0:"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto instance = start(c.type);
    ASSERT_TRUE(instance->StdoutPipe);
    auto report = ParseReport(ReadToEnd(*instance->StdoutPipe));
    EXPECT_EQ(report["argc"], "1");
    // The helper sees itself under the relative path the manager built; that path is its only
    // argument.
    EXPECT_EQ(report["argv0"], "rel-data/tools/" + c.type + "/bin/" + c.type);
    EXPECT_EQ(report["cwd"], real);
    // Only stdio is open in the helper, so neither the stray descriptor nor the pipe ends above 2
    // reach it.
    EXPECT_EQ(report["fds"], "0,1,2");
    EXPECT_EQ(report["sigpipe"], "default");
    EXPECT_EQ(report["blocked"], "none");
    EXPECT_EQ(report["ROZU_TEST_MARK"], "1:inherited");
    for (const auto& [name, value] : c.env) {
      EXPECT_EQ(report[name], value) << name;
    }
  }
  // Restores the signal mask and closes the stray descriptor so later tests start from the usual
  // state.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(stray);
}

TEST_F(LifecycleTest, OutputEndsWithTheToolWhileAGrandchildHoldsIt) {
  install("codex");
  ScopedEnv grandchild("ROZU_TEST_TOOL_MODE", "grandchild");
  ScopedEnv bytes("ROZU_TEST_TOOL_BYTES", "300000");
  // With "0" the grandchild only holds the pipes open; with "1" it also keeps writing to the
  // output.
  for (std::string flood : {"0", "1"}) {
    SCOPED_TRACE("grandchild floods the output: " + flood);
    ScopedEnv flooding("ROZU_TEST_TOOL_FLOOD", flood);
    auto instance = start("codex");
    // Small reads, so that a flooding grandchild keeps the pipe full: the
    // read must end all the same. The cap stops a test that would otherwise
    // read for ever.
    constexpr std::size_t kCap = 300000 + (8 << 20);
    std::string output;
    char buffer[16];
    for (;;) {
      auto n = instance->StdoutPipe->Read(buffer, sizeof buffer);
      if (!n) {
        // The pipe reports the end of output as an error whose message is "EOF".
        EXPECT_EQ(n.error().message(), "EOF");
        break;
      }
      output.append(buffer, *n);
      ASSERT_LT(output.size(), kCap) << "the read did not end with the tool";
    }
    // Every byte the tool wrote arrives, in order; a flooding grandchild may
    // add at most what the pipe held when the end was seen.
    ASSERT_GE(output.size(), 300000u);
    EXPECT_EQ(output.substr(0, 300000), Pattern(300000));
    // Without flooding nothing beyond the tool's 300000 bytes may arrive; with flooding, up to 1
    // MiB more is tolerated.
    EXPECT_LE(output.size(), flood == "0" ? 300000u : 300000u + (1u << 20));
    // A zero timeout passes only if the process has already ended.
    EXPECT_TRUE(instance->Cmd->WaitEnded(0ms));
    // The grandchild still holds the input open, yet the tool is gone.
    auto written = instance->StdinPipe->Write("anyone there?\n");
    EXPECT_FALSE(written);
    ASSERT_TRUE(tasksDone());
    EXPECT_EQ(instance->Status, ToolStatus::Stopped);
  }
}

TEST_F(LifecycleTest, WriteAfterTheEndFailsAndTheProgramLivesOn) {
  install("gemini");
  ScopedEnv exiting("ROZU_TEST_TOOL_MODE", "exit");
  auto instance = start("gemini");
  EXPECT_EQ(ReadToEnd(*instance->StdoutPipe), "bye\n");
  ASSERT_TRUE(instance->Cmd->WaitEnded(kPatience));
  // Each write fails once the end notice is raised, without taking the program down with SIGPIPE.
  for (int i = 0; i < 3; ++i) {
    auto written = instance->StdinPipe->Write("hello\n");
    ASSERT_FALSE(written);
    EXPECT_FALSE(written.error().message().empty());
  }
  // Reads after the end keep reporting it.
  char buffer[16];
  auto n = instance->StdoutPipe->Read(buffer, sizeof buffer);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "EOF");
}

TEST_F(LifecycleTest, StopTokenKillsTheToolAndEndsABlockedWrite) {
  install("codex");
  ScopedEnv ignoring("ROZU_TEST_TOOL_MODE", "ignore-interrupt");
  std::stop_source source;
  // The stop token is passed to StartTool, so requesting a stop ends this tool.
  auto instance = start("codex", source.get_token());
  ASSERT_EQ(ReadUntil(*instance->StdoutPipe, "ready\n"), "ready\n");
  // The tool never reads its input, so this write fills the pipe and waits.
  common::Result<std::size_t> written = 0;
  // 4 MiB is more than the pipe holds, so Write blocks in its poll until the tool's end is raised.
  std::thread writer([&] { written = instance->StdinPipe->Write(std::string(4 << 20, 'x')); });
  // The tool ignores SIGINT, so the stop has to kill it. Process::Wait then raises the end notice,
  // which wakes the blocked poll, and Write fails with EPIPE.
  source.request_stop();
  writer.join();
  EXPECT_FALSE(written);
  ASSERT_TRUE(tasksDone());
  EXPECT_EQ(instance->Status, ToolStatus::Error);
  EXPECT_TRUE(peer().ids().empty());

  // A token that has already stopped starts nothing.
  auto [late, started] = manager->StartTool(source.get_token(), "codex");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "context canceled");
  EXPECT_EQ(late->Status, ToolStatus::Error);
  EXPECT_EQ(late->PID, 0);
  EXPECT_TRUE(peer().ids().empty());
}

TEST_F(LifecycleTest, MegabytesOnStandardErrorDoNotBlockTheTool) {
  install("claude");
  ScopedEnv flooding("ROZU_TEST_TOOL_MODE", "stderr-flood");
  // 16 MiB is far more than a pipe buffer holds.
  ScopedEnv bytes("ROZU_TEST_TOOL_BYTES", std::to_string(16 << 20));
  auto instance = start("claude");
  // Were standard error not drained, the tool would block on it for good.
  ASSERT_TRUE(WaitFor([&] { return instance->Status != ToolStatus::Running; }));
  // The helper writes "done" to standard output only after the whole flood has gone through.
  EXPECT_EQ(ReadToEnd(*instance->StdoutPipe), "done\n");
  ASSERT_TRUE(tasksDone());
  EXPECT_EQ(instance->Status, ToolStatus::Stopped);
}

TEST_F(LifecycleTest, DestroyingTheManagerEndsEveryToolAndTask) {
  install("codex");
  const auto [first, second] = startTwoWithOneIdentifier("codex");
  // The earlier tool is outside the table; it must not outlive the manager.
  ASSERT_EQ(first->ID, second->ID);
  // Destroying the manager must end both tools, including the earlier one that the table no longer
  // reaches.
  manager.reset();
  EXPECT_TRUE(first->Cmd->WaitEnded(0ms));
  EXPECT_TRUE(second->Cmd->WaitEnded(0ms));
  // Both exits were collected, so no child is left as a zombie.
  EXPECT_FALSE(HasZombie());
}

TEST(ProcessTest, NoSignalAfterTheExitIsCollected) {
  auto end = EndNotice::Create();
  ASSERT_TRUE(end);
  auto out = MakePipe();
  ASSERT_TRUE(out);
  Process process("/bin/true", {}, *end);
  // pid_ is still 0 before Start, so Signal sends nothing.
  EXPECT_FALSE(process.Signal(SIGINT));  // not started
  // /bin/true reads nothing, so the same pipe's read end can serve as its standard input.
  ASSERT_TRUE(process.Start(out->read.get(), out->write.get(), out->write.get()));
  EXPECT_GT(process.Pid(), 0);
  // Wait collects the exit, sets ended_ and raises the end notice, which the next line checks.
  EXPECT_TRUE(process.Wait());
  EXPECT_TRUE((*end)->Raised());
  // The id may belong to another process by now.
  EXPECT_FALSE(process.Signal(SIGINT));
  // After the exit is collected, Signal returns false without calling kill, whichever signal is
  // asked for.
  EXPECT_FALSE(process.Signal(SIGKILL));
  EXPECT_TRUE(process.WaitEnded(0ms));
}

TEST(ProcessTest, WaitReportsHowTheProcessEnded) {
  struct Case {
    std::string path;
    int signal;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/bin/true", 0, ""},
      {"/bin/false", 0, "exit status 1"},
      {"/bin/cat", SIGKILL, "signal: killed"},
      {"/bin/cat", SIGINT, "signal: interrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.signal));
    auto end = EndNotice::Create();
    auto in = MakePipe();
    auto out = MakePipe();
    ASSERT_TRUE(end && in && out);
    Process process(c.path, {}, *end);
    // /bin/cat blocks on its input because the test still holds the pipe's write end, so it lives
    // until signalled.
    ASSERT_TRUE(process.Start(in->read.get(), out->write.get(), out->write.get()));
    if (c.signal != 0) {
      // A zero-timeout wait fails while cat is still running, which shows the signal does the
      // ending.
      EXPECT_FALSE(process.WaitEnded(0ms));
      EXPECT_TRUE(process.Signal(c.signal));
    }
    auto outcome = process.Wait();
    if (c.error.empty()) {
      EXPECT_TRUE(outcome) << outcome.error().message();
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(), c.error);
    }
  }
}

TEST_F(LifecycleTest, SoakLeavesNoZombieDescriptorOrThread) {
  install("codex");
  // One full start, ready and stop cycle; it returns false instead of asserting, so the loop can
  // report the cycle number.
  auto cycle = [&] {
    auto instance = start("codex");
    if (!instance || !instance->StdoutPipe) {
      return false;
    }
    bool ready = ReadUntil(*instance->StdoutPipe, "ready\n") == "ready\n";
    bool stopped = manager->StopTool(instance->ID).has_value();
    return ready && stopped;
  };
  // One cycle runs before the baseline, so threads and descriptors created once on first use are
  // already counted.
  ASSERT_TRUE(cycle());
  ASSERT_TRUE(tasksDone());
  const std::size_t fds = CountEntries("/proc/self/fd");
  const std::size_t threads = CountEntries("/proc/self/task");

  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(cycle()) << "cycle " << i;
    // Finished tasks are joined as tools start: they never pile up.
    ASSERT_LE(peer().taskCount(), 8u);
  }
  EXPECT_TRUE(peer().ids().empty());
  ASSERT_TRUE(tasksDone());
  // WaitFor allows descriptors and threads a moment to be released after the last stop.
  EXPECT_TRUE(WaitFor([&] { return CountEntries("/proc/self/fd") <= fds; }))
      << CountEntries("/proc/self/fd") << " descriptors, " << fds << " before";
  EXPECT_TRUE(WaitFor([&] { return CountEntries("/proc/self/task") <= threads; }))
      << CountEntries("/proc/self/task") << " threads, " << threads << " before";
  EXPECT_FALSE(HasZombie());
  // Destroying the manager must itself leave no zombie and let its threads finish.
  manager.reset();
  EXPECT_FALSE(HasZombie());
  EXPECT_TRUE(WaitFor([&] { return CountEntries("/proc/self/task") <= threads; }));
}

}  // namespace
}  // namespace toolmanager
