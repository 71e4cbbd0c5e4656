/*
 * Tests for the API key's encrypted file and the primitives beneath it. Key derivation and the
 * AES-GCM seal are first checked against fixed vectors. A further test ties derivation to PBKDF2
 * of "host-user" with the salt, 100000 iterations and 32 bytes. The KeyFileTest fixture fixes HOME
 * and USER, clears USERNAME and pins the host name, so every derived key is reproducible. storeKey
 * goes through Config::SetAPIKey and loadedKey through LoadConfig, the same path that saving a key
 * and loading it later take.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <set>

#include "internal/common/fs.h"
#include "internal/config/config.h"
#include "internal/config/config_internal.h"
#include "tests/support/test_support.h"

namespace config {
namespace {

using detail::SecretBytes;
using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteAll;

// Reads hex digits in pairs and ignores a trailing odd digit: "0a1" gives the single byte 0x0a.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Lowercase output, matching the case of the vectors it is compared with.
std::string toHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Pins the host name for one test.
class ScopedHostname {
 public:
  // The lambda captures its own copy of the name. A nullopt name imitates a failed host name
  // lookup.
  explicit ScopedHostname(std::optional<std::string> name) {
    detail::setHostnameSourceForTesting([name] { return name; });
  }
  // Resets to the system host name, not to any source installed earlier.
  ~ScopedHostname() { detail::setHostnameSourceForTesting(nullptr); }
};

class KeyFileTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv homeEnv{"HOME", home.path()};
  ScopedEnv userEnv{"USER", "alice"};
  // USERNAME is cleared so that it cannot stand in when USER is empty.
  ScopedEnv usernameEnv{"USERNAME", std::nullopt};
  ScopedHostname host{std::string("workstation")};
  const std::string dataDir = home.path() + "/Library/Application Support/Quillmere";
  const std::string keyPath = dataDir + "/config.enc";
  const std::string configPath = dataDir + "/config.json";

  // A stored configuration with a key, as a successful login leaves it.
  void storeKey(const std::string& key) {
    Config config = DefaultConfig();
    ASSERT_TRUE(config.SetAPIKey(key));
  }
  // A failed load returns a marker that differs from the empty key, so the two cases cannot be
  // confused.
  std::string loadedKey() {
    auto loaded = LoadConfig();
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded ? loaded->APIKey : "<load failed>";
  }
};

// RFC 7914, section 11: PBKDF2-HMAC-SHA-256 test vectors.
TEST(KeyDerivationTest, PBKDF2MatchesTheStandardVectors) {
  struct Case {
    const char* password;
    const char* salt;
    int iterations;
    const char* hex;
  };
  const Case cases[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
  };
  for (const auto& c : cases) {
    auto key = detail::pbkdf2SHA256(c.password, c.salt, c.iterations, 64);
    ASSERT_TRUE(key);
    EXPECT_EQ(toHex(key->view()), c.hex) << c.password;
  }
}

TEST(KeyDerivationTest, KeyComesFromIdentitySaltAndIterations) {
  EXPECT_EQ(detail::keyDerivationSalt().size(), 19u);
  ScopedHostname host{std::string("host")};
  ScopedEnv user("USER", "user");
  auto key = detail::deriveEncryptionKey();
  ASSERT_TRUE(key);
  // The identity string that host "host" and USER "user" produce through getMachineID.
  auto expected = detail::pbkdf2SHA256("host-user", detail::keyDerivationSalt(), 100000, 32);
  ASSERT_TRUE(expected);
  EXPECT_EQ(key->view(), expected->view());
  EXPECT_EQ(key->size(), 32u);
}

// The published GCM test cases 13 to 15 (AES-256, 96-bit IV).
TEST(CipherTest, GCMMatchesTheStandardVectors) {
  struct Case {
    const char* key;
    const char* nonce;
    const char* plaintext;
    const char* sealed;  // ciphertext || tag
  };
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& c : cases) {
    const SecretBytes key(fromHex(c.key));
    const std::string nonce = fromHex(c.nonce);
    auto sealed = detail::sealAESGCM(fromHex(c.plaintext), key, nonce);
    ASSERT_TRUE(sealed) << sealed.error().message();
    // The seal is the nonce followed by the vector's ciphertext and tag.
    EXPECT_EQ(toHex(*sealed), c.nonce + std::string(c.sealed));
    auto opened = detail::decryptAESGCM(*sealed, key);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(toHex(opened->view()), c.plaintext);
  }
}

TEST(CipherTest, RejectsBadKeysShortDataAndAlteredBytes) {
  const SecretBytes key(std::string(32, 'k'));
  EXPECT_EQ(detail::encryptAESGCM("x", SecretBytes(std::string(7, 'k'))).error().message(),
            "invalid AES key size 7");
  EXPECT_EQ(detail::decryptAESGCM(std::string(11, 'x'), key).error().message(),
            "ciphertext too short");
  // Each size holds a nonce but not a nonce plus a 16-byte tag, so each is reported as an
  // authentication failure.
  for (std::size_t size : {12u, 20u, 27u}) {
    EXPECT_EQ(detail::decryptAESGCM(std::string(size, 'x'), key).error().message(),
              "message authentication failed")
        << size;
  }
  auto sealed = detail::encryptAESGCM("qm-Key", key);
  ASSERT_TRUE(sealed);
  // Every byte is flipped in turn, including those in the nonce and the tag, and each change must
  // make decryption fail.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    std::string flipped = *sealed;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    EXPECT_FALSE(detail::decryptAESGCM(flipped, key)) << "bit flipped at " << i;
  }
}

TEST(MachineIDTest, HostDashUser) {
  struct Case {
    std::optional<std::string> host;
    std::optional<std::string> user;
    std::optional<std::string> username;
    const char* want;
  };
  // A non-empty USER wins. An empty or unset USER falls through to USERNAME. A missing host leaves
  // nothing before the dash.
  const Case cases[] = {
      {"h", "u", "n", "h-u"},
      {"h", "", "n", "h-n"},
      {"h", std::nullopt, "n", "h-n"},
      {"h", std::nullopt, std::nullopt, "h-"},
      {"h", "", "", "h-"},
      {std::nullopt, "u", std::nullopt, "-u"},
  };
  for (const auto& c : cases) {
    ScopedHostname host(c.host);
    ScopedEnv user("USER", c.user);
    ScopedEnv username("USERNAME", c.username);
    EXPECT_EQ(detail::getMachineID(), c.want);
  }
}

TEST_F(KeyFileTest, FileIsNoncePlusCiphertextPlusTagWithAFreshNonce) {
  const std::string key = "qm-AbCdEf0123456789";
  std::set<std::string> nonces;
  for (int i = 0; i < 3; ++i) {
    storeKey(key);
    const std::string file = ReadAll(keyPath);
    // The extra 28 bytes are the 12-byte nonce and the 16-byte tag; the ciphertext is as long as
    // the key.
    EXPECT_EQ(file.size(), key.size() + 28);
    EXPECT_EQ(file.find(key), std::string::npos);
    nonces.insert(file.substr(0, 12));
    EXPECT_EQ(loadedKey(), key);
  }
  // Three distinct leading 12-byte slices show that each save drew a new nonce.
  EXPECT_EQ(nonces.size(), 3u);
}

TEST_F(KeyFileTest, SetAPIKeyWritesBothFilesWithModesAndNoKeyInJSON) {
  // Under umask 022 both new files still get 0600.
  testsupport::ScopedUmask mask(022);
  storeKey("qm-Secret42");
  EXPECT_EQ(testsupport::ModeOf(keyPath), 0600);
  EXPECT_EQ(testsupport::ModeOf(configPath), 0600);
  EXPECT_EQ(ReadAll(configPath).find("qm-Secret42"), std::string::npos);
  ASSERT_EQ(::chmod(keyPath.c_str(), 0640), 0);
  // The second store rewrites the key file in place, so the 0640 set by chmod survives.
  storeKey("qm-Other");
  EXPECT_EQ(testsupport::ModeOf(keyPath), 0640);
  EXPECT_EQ(loadedKey(), "qm-Other");
}

TEST_F(KeyFileTest, KeyDoesNotOpenElsewhereAndLoadStillSucceeds) {
  storeKey("qm-Portable");
  {
    ScopedHostname other{std::string("another-host")};
    // Under another host the key does not decrypt, yet LoadConfig still succeeds, with an empty
    // key.
    EXPECT_EQ(loadedKey(), "");
  }
  {
    ScopedEnv other("USER", "mallory");
    EXPECT_EQ(loadedKey(), "");
  }
  {
    ScopedHostname none{std::nullopt};
    EXPECT_EQ(loadedKey(), "");
  }
  // The scopes above reset the host-name source; name the original host again.
  ScopedHostname back{std::string("workstation")};
  EXPECT_EQ(loadedKey(), "qm-Portable");
}

TEST_F(KeyFileTest, DamagedKeyFilesLoadAsNoKey) {
  storeKey("qm-Intact");
  const std::string good = ReadAll(keyPath);
  struct Case {
    const char* name;
    std::string content;
  };
  std::string flipped = good;
  // Flips the high bit of a byte just past the 12-byte nonce, inside the ciphertext.
  flipped[15] = static_cast<char>(flipped[15] ^ 0x80);
  // Sizes on each side of the 12-byte and 28-byte thresholds, plus a truncated tag and a flipped
  // ciphertext bit.
  const Case cases[] = {
      {"empty", ""},
      {"11 bytes", good.substr(0, 11)},
      {"12 bytes", good.substr(0, 12)},
      {"27 bytes", good.substr(0, 27)},
      {"cut by one", good.substr(0, good.size() - 1)},
      {"bit flipped", flipped},
  };
  for (const auto& c : cases) {
    WriteAll(keyPath, c.content);
    EXPECT_EQ(loadedKey(), "") << c.name;
  }
  ASSERT_EQ(::unlink(keyPath.c_str()), 0);
  EXPECT_EQ(loadedKey(), "");
  // LoadConfig turns each of these failures into an empty key, while loadEncryptedAPIKey itself
  // reports the underlying error.
  EXPECT_EQ(detail::loadEncryptedAPIKey().error().message(),
            "open " + keyPath + ": No such file or directory");
  WriteAll(keyPath, good.substr(0, 11));
  EXPECT_EQ(detail::loadEncryptedAPIKey().error().message(), "ciphertext too short");
}

TEST_F(KeyFileTest, UnwritableKeyFileLeavesConfigUnwrittenAndKeyInMemory) {
  ASSERT_TRUE(common::MkdirAll(keyPath, 0700));  // a directory where the file goes
  Config config = DefaultConfig();
  auto stored = config.SetAPIKey("qm-OnlyInMemory");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "open " + keyPath + ": Is a directory");
  EXPECT_EQ(config.APIKey, "qm-OnlyInMemory");
  // config.json is not written, because SetAPIKey stops as soon as the key file fails.
  EXPECT_FALSE(Exists(configPath));
}

TEST_F(KeyFileTest, FailedConfigSaveIsReportedAfterTheKeyFileIsWritten) {
  ASSERT_TRUE(common::MkdirAll(configPath, 0700));
  Config config = DefaultConfig();
  auto stored = config.SetAPIKey("qm-KeyFileOnly");
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().message().starts_with("failed to write config: "));
  // The key file stays written even though saving config.json failed afterwards.
  EXPECT_EQ(ReadAll(keyPath).size(), std::string("qm-KeyFileOnly").size() + 28);
}

}  // namespace
}  // namespace config
