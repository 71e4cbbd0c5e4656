/*
 * Tests that pin down how the configuration is located, read, defaulted and written. Each test
 * runs in a ConfigTest fixture whose HOME points at a fresh temporary directory and whose USER is
 * fixed, so config.json and config.enc both land under that directory. Reading is exercised
 * through detail::unmarshalConfig for accepted and rejected JSON shapes, and through LoadConfig
 * for file errors. Writing goes through Config::Save, and its output is compared byte for byte,
 * including escapes, member order, omitted members and file modes.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/common/fs.h"
#include "internal/config/config_internal.h"
#include "tests/support/test_support.h"

namespace config {
namespace {

using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteAll;

// Points HOME at a temporary directory for one test.
class ConfigTest : public ::testing::Test {
 protected:
  // Declared first because members are initialised in declaration order: the ScopedEnv members,
  // dataDir and configPath all read home.path().
  TempDir home;
  ScopedEnv homeEnv{"HOME", home.path()};
  // Fixes USER so that anything keyed by the user name, such as the key file's derived key, comes
  // out the same in every environment.
  ScopedEnv userEnv{"USER", "tester"};
  // The exact path that getDefaultDataDir is expected to compute from HOME; the tests compare
  // against it verbatim.
  const std::string dataDir = home.path() + "/Library/Application Support/Quillmere";
  const std::string configPath = dataDir + "/config.json";

  // The data directory is created with owner-only permissions before writing, because the file
  // cannot be written until its parent exists. A failed ASSERT here only returns from the helper,
  // not from the test.
  void writeConfig(const std::string& text) {
    ASSERT_TRUE(common::MkdirAll(dataDir, 0700));
    WriteAll(configPath, text);
  }
};

TEST_F(ConfigTest, DataDirectoryFollowsHome) {
  EXPECT_EQ(detail::getDefaultDataDir(), dataDir);
  EXPECT_EQ(detail::getConfigPath(), configPath);
  EXPECT_EQ(detail::getEncryptedKeyPath(), dataDir + "/config.enc");
  {
    // A trailing slash on HOME must not give a doubled separator, so the result still equals
    // dataDir exactly.
    ScopedEnv slash("HOME", home.path() + "/");
    EXPECT_EQ(detail::getDefaultDataDir(), dataDir);
  }
  {
    // With HOME unset, and in the next scope with it empty, the data directory falls back to a
    // relative path, resolved against the current directory.
    ScopedEnv unset("HOME", std::nullopt);
    EXPECT_EQ(detail::getDefaultDataDir(), "Library/Application Support/Quillmere");
  }
  {
    ScopedEnv empty("HOME", "");
    EXPECT_EQ(detail::getDefaultDataDir(), "Library/Application Support/Quillmere");
  }
}

TEST_F(ConfigTest, MissingFileGivesDefaultsWithoutKeyAndWritesNothing) {
  // A key file alone is not consulted while config.json is missing.
  ASSERT_TRUE(common::MkdirAll(dataDir, 0700));
  // The key file is written first, so the test shows that LoadConfig ignores an existing key file,
  // not merely that none was found.
  ASSERT_TRUE(detail::saveEncryptedAPIKey("qm-StoredKey1"));
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The result is compared with DefaultConfig as a whole and then field by field, so a change to
  // the defaults fails with a precise message.
  EXPECT_EQ(*loaded, DefaultConfig());
  EXPECT_EQ(loaded->APIKey, "");
  EXPECT_EQ(loaded->APIBaseURL, kDefaultAPIBaseURL);
  EXPECT_EQ(loaded->DataDir, dataDir);
  EXPECT_EQ(loaded->Theme, "dark");
  EXPECT_EQ(loaded->Language, "en-US");
  EXPECT_TRUE(loaded->AutoSave);
  // The two optional fields default differently: ProxySettings is absent, while AdvancedOptions is
  // present and empty.
  EXPECT_FALSE(loaded->ProxySettings);
  ASSERT_TRUE(loaded->AdvancedOptions);
  EXPECT_TRUE(loaded->AdvancedOptions->empty());
  // Loading defaults must not create config.json as a side effect.
  EXPECT_FALSE(Exists(configPath));
}

TEST_F(ConfigTest, DefaultConfigCreatesTheDataDirectory) {
  // A umask of 022 would allow 0755, so the 0700 expected below shows that every directory level
  // created, Library included, gets owner-only permissions explicitly.
  testsupport::ScopedUmask mask(022);
  ASSERT_FALSE(Exists(dataDir));
  Config config = DefaultConfig();
  EXPECT_EQ(config.DataDir, dataDir);
  EXPECT_EQ(testsupport::ModeOf(dataDir), 0700);
  EXPECT_EQ(testsupport::ModeOf(home.path() + "/Library"), 0700);
  EXPECT_FALSE(Exists(configPath));
}

TEST_F(ConfigTest, ReadingFollowsTheAcceptedShapes) {
  // A default-constructed Config: the value that every absent or null member leaves in place.
  Config zero;

  Config full;
  full.APIBaseURL = "https://example.test";
  full.DataDir = "/data";
  full.Theme = "light";
  full.Language = "de-DE";
  full.AutoSave = true;
  full.ProxySettings = ProxySettings{true, "socks5", "proxy", 1080, "u", "p"};
  full.AdvancedOptions = std::map<std::string, std::string>{{"a", "1"}, {"b", ""}};

  Config themeOnly;
  themeOnly.Theme = "blue";

  Config lastWins;
  lastWins.Theme = "second";

  Config autoSave;
  autoSave.AutoSave = true;

  Config emptyMap;
  emptyMap.AdvancedOptions.emplace();

  Config maxPort;
  maxPort.ProxySettings = ProxySettings{};
  // The largest signed 64-bit value, which must be accepted exactly; one more is rejected in the
  // next test.
  maxPort.ProxySettings->Port = 9223372036854775807;

  struct Case {
    const char* name;
    std::string text;
    Config want;
  };
  // Each text is parsed on its own and compared with the whole expected Config. A top-level null
  // reads like an empty object, and member names match fields regardless of ASCII case. Any
  // api_key member is ignored. The last member naming a field wins, even when it is null. A null
  // inside advanced_options becomes an empty string.
  const Case cases[] = {
      {"empty object", "{}", zero},
      {"top-level null", " null\n", zero},
      {"all members",
       R"({"api_base_url":"https://example.test","data_dir":"/data","theme":"light",)"
       R"("language":"de-DE","auto_save":true,"proxy_settings":{"enabled":true,"type":"socks5",)"
       R"("host":"proxy","port":1080,"username":"u","password":"p"},)"
       R"("advanced_options":{"a":"1","b":null}})",
       full},
      {"unknown members and the key ignored",
       R"({"theme":"blue","api_key":"secret","APIKey":"secret","extra":[1,{}]})", themeOnly},
      {"case-insensitive match", R"({"THEME":"blue"})", themeOnly},
      {"other letters do not fold", "{\"Theme\":\"blue\",\"th\xC3\xA9me\":\"y\"}", themeOnly},
      {"long s folds to s", "{\"auto_\xC5\xBF\x61ve\":true}", autoSave},
      {"later member for a field wins", R"({"theme":"first","Theme":"second"})", lastWins},
      {"nulls leave zero values",
       R"({"theme":null,"auto_save":null,"proxy_settings":null,"advanced_options":null})", zero},
      {"null after a value clears the record",
       R"({"proxy_settings":{"port":1},"proxy_settings":null})", zero},
      {"empty map is kept in memory", R"({"advanced_options":{}})", emptyMap},
      {"largest port", R"({"proxy_settings":{"port":9223372036854775807}})", maxPort},
  };
  for (const auto& c : cases) {
    auto parsed = detail::unmarshalConfig(c.text);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.want) << c.name;
  }
}

TEST_F(ConfigTest, ReadingRejectsWhatIsNotOneObjectOfTheRightTypes) {
  // Trailing content after the object fails the whole read, and so does a leading byte-order mark,
  // a top level that is not an object, or a trailing comma. The same goes for a port that is
  // fractional, written with an exponent or outside the signed 64-bit range, and for any member of
  // the wrong JSON type.
  const char* cases[] = {
      "",
      "   ",
      "{",
      "{} {}",
      "{}x",
      "[]",
      "\"text\"",
      "42",
      "\xEF\xBB\xBF{}",
      R"({"auto_save":"true"})",
      R"({"theme":1})",
      R"({"proxy_settings":[]})",
      R"({"proxy_settings":{"port":1.5}})",
      R"({"proxy_settings":{"port":1e3}})",
      R"({"proxy_settings":{"port":9223372036854775808}})",
      R"({"proxy_settings":{"port":-9223372036854775809}})",
      R"({"proxy_settings":{"port":"80"}})",
      R"({"advanced_options":{"a":1}})",
      R"({"advanced_options":[]})",
      R"({"theme":"a",})",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(detail::unmarshalConfig(text)) << "accepted: " << text;
  }
}

// A file nested far deeper than any field is read like any other: the depth
// of a document must not decide whether the program can start.
TEST_F(ConfigTest, DeepNestingDoesNotExhaustTheStack) {
  // One million nested arrays, about two megabytes of brackets, placed inside a member that is
  // otherwise ignored.
  const std::size_t depth = 1'000'000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  Config themeOnly;
  themeOnly.Theme = "blue";

  auto unknown = detail::unmarshalConfig(R"({"theme":"blue","extra":)" + deep + "}");
  ASSERT_TRUE(unknown) << unknown.error().message();
  EXPECT_EQ(*unknown, themeOnly);

  auto option = detail::unmarshalConfig(R"({"advanced_options":{"a":)" + deep + "}}");
  ASSERT_FALSE(option);
  // The error names the dotted path of the offending member and the outer type it found.
  EXPECT_EQ(option.error().message(),
            "wrong type for \"advanced_options.a\": expected a string, got an array");

  // Brackets that are opened and never closed must fail as malformed input.
  EXPECT_FALSE(detail::unmarshalConfig(std::string(depth, '[')));
}

TEST_F(ConfigTest, LoadReportsParseAndReadFailures) {
  // An empty file is a parse failure, reported under the parse prefix.
  writeConfig("");
  auto empty = LoadConfig();
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message().starts_with("failed to parse config: "))
      << empty.error().message();

  writeConfig(R"({"auto_save":"yes"})");
  auto wrongType = LoadConfig();
  ASSERT_FALSE(wrongType);
  EXPECT_EQ(wrongType.error().message(),
            "failed to parse config: wrong type for \"auto_save\": expected a boolean, got a "
            "string");

  // Replacing the file with a directory of the same name makes the read itself fail. That failure
  // carries a different prefix, followed by the path and the system error text.
  ASSERT_EQ(::unlink(configPath.c_str()), 0);
  ASSERT_EQ(::mkdir(configPath.c_str(), 0700), 0);
  auto directory = LoadConfig();
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(),
            "failed to read config: read " + configPath + ": Is a directory");
}

TEST_F(ConfigTest, EmptyObjectFileLoadsZeroValues) {
  writeConfig("{}");
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded);
  // An empty object is not filled in from DefaultConfig: the fields keep their zero values, unlike
  // the case of a missing file.
  EXPECT_EQ(*loaded, Config{});
}

TEST_F(ConfigTest, SavedDefaultsMatchTheFileLayoutByteForByte) {
  Config config = DefaultConfig();
  // The key is set only to show that Save never writes it to config.json.
  config.APIKey = "qm-NeverWritten";
  ASSERT_TRUE(config.Save());
  // Two-space indentation and no trailing newline. proxy_settings is left out when unset, and
  // advanced_options is left out when empty.
  const std::string expected =
      "{\n"
      "  \"api_base_url\": \"https://api.quillmere.ai\",\n"
      "  \"data_dir\": \"" +
      dataDir +
      "\",\n"
      "  \"theme\": \"dark\",\n"
      "  \"language\": \"en-US\",\n"
      "  \"auto_save\": true\n"
      "}";
  EXPECT_EQ(ReadAll(configPath), expected);
}

TEST_F(ConfigTest, EveryFieldSurvivesARoundTripAndEscapesAreWritten) {
  Config config;
  config.APIKey = "qm-Secret";
  config.APIBaseURL = "https://a.test/?x=1&y=<2>";
  // Quotes, a backslash, a control byte, a tab and a newline, so that each escape form appears in
  // the output.
  config.DataDir = "dir \"quoted\"\\ \x01\t\n";
  config.Theme = "caf\xC3\xA9 \xE2\x80\xA8";
  config.Language = "";
  config.AutoSave = false;
  config.ProxySettings = ProxySettings{false, "http", "h", -1, "", "pw"};
  config.AdvancedOptions = std::map<std::string, std::string>{{"b", "2"}, {"B", "1"}, {"a", "x"}};
  ASSERT_TRUE(config.Save());

  const std::string text = ReadAll(configPath);
  const std::string expected =
      "{\n"
      "  \"api_base_url\": \"https://a.test/?x=1\\u0026y=\\u003c2\\u003e\",\n"
      "  \"data_dir\": \"dir \\\"quoted\\\"\\\\ \\u0001\\t\\n\",\n"
      "  \"theme\": \"caf\xC3\xA9 \\u2028\",\n"
      "  \"language\": \"\",\n"
      "  \"auto_save\": false,\n"
      "  \"proxy_settings\": {\n"
      "    \"enabled\": false,\n"
      "    \"type\": \"http\",\n"
      "    \"host\": \"h\",\n"
      "    \"port\": -1,\n"
      "    \"password\": \"pw\"\n"
      "  },\n"
      "  \"advanced_options\": {\n"
      "    \"B\": \"1\",\n"
      "    \"a\": \"x\",\n"
      "    \"b\": \"2\"\n"
      "  }\n"
      "}";
  EXPECT_EQ(text, expected);
  // The in-memory key must not appear anywhere in the written text.
  EXPECT_EQ(text.find("Secret"), std::string::npos);

  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded) << loaded.error().message();
  Config expectedBack = config;
  expectedBack.APIKey = "";  // No key file was written.
  EXPECT_EQ(*loaded, expectedBack);
}

TEST_F(ConfigTest, UnknownMembersAreDroppedAtTheNextSave) {
  writeConfig(R"({"theme":"light","unknown":1,"auto_save":true})");
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->Save());
  // Fields absent from the file are written back with their zero values, and the unknown member is
  // gone.
  EXPECT_EQ(ReadAll(configPath),
            "{\n  \"api_base_url\": \"\",\n  \"data_dir\": \"\",\n"
            "  \"theme\": \"light\",\n  \"language\": \"\",\n"
            "  \"auto_save\": true\n}");
}

TEST_F(ConfigTest, NewFileGetsModeUnderUmaskAndOverwriteKeepsMode) {
  // Under umask 027 a new file gets 0600. After a chmod to 0644, saving again keeps 0644, so an
  // existing file's mode is preserved.
  testsupport::ScopedUmask mask(027);
  Config config = DefaultConfig();
  ASSERT_TRUE(config.Save());
  EXPECT_EQ(testsupport::ModeOf(configPath), 0600);
  ASSERT_EQ(::chmod(configPath.c_str(), 0644), 0);
  config.Theme = "light";
  ASSERT_TRUE(config.Save());
  EXPECT_EQ(testsupport::ModeOf(configPath), 0644);
}

TEST_F(ConfigTest, SaveCreatesTheDirectoryAndReportsWriteFailures) {
  Config config;
  // This Config has an empty DataDir, yet the file appears at configPath, so where Save writes is
  // decided by HOME, not by the DataDir field.
  ASSERT_TRUE(config.Save());
  EXPECT_TRUE(Exists(configPath));

  ASSERT_EQ(::unlink(configPath.c_str()), 0);
  ASSERT_EQ(::mkdir(configPath.c_str(), 0700), 0);
  auto failed = config.Save();
  ASSERT_FALSE(failed);
  // An open failure is reported with the write prefix, then the path and the system error text.
  EXPECT_EQ(failed.error().message(),
            "failed to write config: open " + configPath + ": Is a directory");
}

}  // namespace
}  // namespace config
