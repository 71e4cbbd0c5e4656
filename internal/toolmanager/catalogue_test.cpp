/*
 * Tests the tool manager's fixed set of tool types through a test peer: the path of each tool's
 * binary under the data directory, the environment a tool starts with, and DedupEnv, which keeps
 * the last entry of each name. Each test builds a config, hands it to a ToolManager and calls its
 * private helpers through ToolManagerTestPeer. Environment checks compare against this process's
 * own environ, read at the same moment.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/toolmanager/process.h"
#include "internal/toolmanager/test_peer.h"
#include "internal/toolmanager/tool_manager.h"
#include "tests/support/test_support.h"

// Declared by hand; it is the POSIX list of this process's NAME=value entries, ending in a null
// pointer.
extern char** environ;

namespace toolmanager {
namespace {

using testsupport::ScopedEnv;

// Taken just before each prepareEnvironment call so both see the same inherited entries.
std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    env.emplace_back(*entry);
  }
  return env;
}

TEST(ToolStatusTest, Texts) {
  EXPECT_EQ(ToString(ToolStatus::Starting), "starting");
  EXPECT_EQ(ToString(ToolStatus::Running), "running");
  EXPECT_EQ(ToString(ToolStatus::Stopped), "stopped");
  EXPECT_EQ(ToString(ToolStatus::Error), "error");
}

TEST(GetToolPathTest, Table) {
  struct Case {
    std::string dataDir;
    std::string type;
    std::string path;   // expected path, or
    std::string error;  // expected error
  };
  // The data directory is normalised, so a trailing slash, doubled slashes and ".." vanish, and an
  // empty one gives a relative path; types match only exactly, and case, spaces or a ".." prefix
  // are refused with the type echoed in the error.
  const std::vector<Case> cases = {
      {"/d/Quillmere", "codex", "/d/Quillmere/tools/codex/bin/codex", ""},
      {"/d/Quillmere", "gemini", "/d/Quillmere/tools/gemini/bin/gemini", ""},
      {"/d/Quillmere/", "gemini", "/d/Quillmere/tools/gemini/bin/gemini", ""},
      {"/d/Quillmere", "claude", "/d/Quillmere/tools/claude/bin/claude", ""},
      {"/d//x/../Quillmere", "claude", "/d/Quillmere/tools/claude/bin/claude", ""},
      {"", "codex", "tools/codex/bin/codex", ""},
      {"rel/data", "gemini", "rel/data/tools/gemini/bin/gemini", ""},
      {"/d/Quillmere", "Codex", "", "unknown tool type: Codex"},
      {"/d/Quillmere", "codex ", "", "unknown tool type: codex "},
      {"/d/Quillmere", "", "", "unknown tool type: "},
      {"/d/Quillmere", "../codex", "", "unknown tool type: ../codex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("dataDir=\"" + c.dataDir + "\" type=\"" + c.type + "\"");
    config::Config cfg;
    cfg.DataDir = c.dataDir;
    ToolManager manager(cfg);
    auto path = ToolManagerTestPeer(manager).getToolPath(c.type);
    if (c.error.empty()) {
      ASSERT_TRUE(path) << path.error().message();
      EXPECT_EQ(*path, c.path);
    } else {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().message(), c.error);
    }
  }
}

TEST(PrepareEnvironmentTest, AppendsBaseThenKeyOfTheToolsOwnType) {
  struct Case {
    std::string type;
    std::string baseURL;
    std::string key;
    std::string baseEntry;
    std::string keyEntry;
  };
  // The base URL is joined by plain concatenation, so a trailing slash yields "//" and an empty
  // base leaves only the path; an empty key still adds an entry with nothing after "=".
  const std::vector<Case> cases = {
      {"codex", "https://svc.test", "qm-k1", "OPENAI_API_BASE=https://svc.test/v1/openai",
       "OPENAI_API_KEY=qm-k1"},
      {"gemini", "https://svc.test", "qm-k1", "GOOGLE_API_BASE=https://svc.test/v1/google",
       "GOOGLE_API_KEY=qm-k1"},
      {"claude", "https://svc.test", "qm-k1", "ANTHROPIC_API_BASE=https://svc.test/v1/anthropic",
       "ANTHROPIC_API_KEY=qm-k1"},
      {"codex", "https://svc.test/", "qm-k1", "OPENAI_API_BASE=https://svc.test//v1/openai",
       "OPENAI_API_KEY=qm-k1"},
      {"codex", "https://svc.test", "", "OPENAI_API_BASE=https://svc.test/v1/openai",
       "OPENAI_API_KEY="},
      {"claude", "", "qm-k1", "ANTHROPIC_API_BASE=/v1/anthropic", "ANTHROPIC_API_KEY=qm-k1"},
  };
  // An inherited key for one type's variable shows that, for that type, the appended entry wins,
  // while the other types leave it as inherited.
  ScopedEnv inheritedKey("OPENAI_API_KEY", "inherited-key");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " base=\"" + c.baseURL + "\" key=\"" + c.key + "\"");
    config::Config cfg;
    cfg.APIBaseURL = c.baseURL;
    cfg.APIKey = c.key;
    ToolManager manager(cfg);
    auto inherited = CurrentEnvironment();
    auto env = ToolManagerTestPeer(manager).prepareEnvironment(c.type);
    // Exactly two entries follow an unchanged copy of the inherited environment.
    ASSERT_EQ(env.size(), inherited.size() + 2);
    EXPECT_EQ(std::vector<std::string>(env.begin(), env.end() - 2), inherited);
    EXPECT_EQ(env[env.size() - 2], c.baseEntry);
    EXPECT_EQ(env[env.size() - 1], c.keyEntry);

    // What the tool sees once the last entry of each name has won.
    auto seen = DedupEnv(env);
    int openaiKeys = 0;
    for (const auto& entry : seen) {
      if (entry.starts_with("OPENAI_API_KEY=")) {
        ++openaiKeys;
        EXPECT_EQ(entry, c.type == "codex" ? c.keyEntry : "OPENAI_API_KEY=inherited-key");
      }
    }
    // Exactly one such entry survives in either case.
    EXPECT_EQ(openaiKeys, 1);
  }
}

TEST(PrepareEnvironmentTest, UnknownTypeGetsTheInheritedEnvironmentAlone) {
  config::Config cfg;
  cfg.APIBaseURL = "https://svc.test";
  cfg.APIKey = "qm-k1";
  ToolManager manager(cfg);
  // Unknown types add no entries and raise no error.
  for (const std::string type : {"Codex", "", "codex "}) {
    EXPECT_EQ(ToolManagerTestPeer(manager).prepareEnvironment(type), CurrentEnvironment());
  }
}

TEST(PrepareEnvironmentTest, ReadsTheConfigurationAtEachCall) {
  config::Config cfg;
  cfg.APIBaseURL = "https://one.test";
  cfg.APIKey = "";
  ToolManager manager(cfg);
  ToolManagerTestPeer peer(manager);
  EXPECT_EQ(peer.prepareEnvironment("gemini").back(), "GOOGLE_API_KEY=");
  // Changes made to cfg after the manager was built show up in the next call.
  cfg.APIKey = "qm-after-login";
  cfg.APIBaseURL = "https://two.test";
  auto env = peer.prepareEnvironment("gemini");
  EXPECT_EQ(env[env.size() - 2], "GOOGLE_API_BASE=https://two.test/v1/google");
  EXPECT_EQ(env.back(), "GOOGLE_API_KEY=qm-after-login");
}

TEST(DedupEnvTest, LastEntryOfEachNameWins) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  // Survivors keep the position of their last occurrence; the name ends at the first "=", so "A"
  // and "AB" differ and "A=x=y" is named "A".
  const std::vector<Case> cases = {
      {{}, {}},
      {{"A=1", "B=2"}, {"A=1", "B=2"}},
      {{"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
      {{"K=old", "X=1", "Y=2", "K=new"}, {"X=1", "Y=2", "K=new"}},
      {{"A=1", "AB=2", "A="}, {"AB=2", "A="}},
      {{"A=x=y", "A=z"}, {"A=z"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DedupEnv(c.in), c.out);
  }
}

}  // namespace
}  // namespace toolmanager
