#pragma once

// Operations private to the configuration subsystem, declared here for the
// two files that implement it and for its tests.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/config/config.h"

namespace config::detail {

// HOME joined with "Library", "Application Support" and "Quillmere",
// computed afresh at every call.
std::string getDefaultDataDir();
std::string getConfigPath();
std::string getEncryptedKeyPath();

// config.json text for the record, in the file's exact layout.
std::string marshalConfig(const Config& config);
// Parses config.json text into a record of zero values plus what the text
// sets. The error is the cause without the "failed to parse config: " prefix.
common::Result<Config> unmarshalConfig(std::string_view text);

// Bytes that are wiped from memory when they are freed.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size, '\0') {}
  explicit SecretBytes(std::string_view bytes) : bytes_(bytes) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes& operator=(const SecretBytes& other);
  ~SecretBytes();

  unsigned char* data() { return reinterpret_cast<unsigned char*>(bytes_.data()); }
  const unsigned char* data() const {
    return reinterpret_cast<const unsigned char*>(bytes_.data());
  }
  std::size_t size() const { return bytes_.size(); }
  std::string_view view() const { return bytes_; }

 private:
  std::string bytes_;
};

// Host name, "-", then USER or else USERNAME.
std::string getMachineID();
// PBKDF2-HMAC-SHA-256 over the machine identity with the fixed salt,
// 100000 iterations, 32 bytes.
common::Result<SecretBytes> deriveEncryptionKey();
// nonce (12 random bytes) || ciphertext || tag (16 bytes).
common::Result<std::string> encryptAESGCM(std::string_view plaintext, const SecretBytes& key);
common::Result<SecretBytes> decryptAESGCM(std::string_view data, const SecretBytes& key);
common::Result<> saveEncryptedAPIKey(const std::string& key);
common::Result<std::string> loadEncryptedAPIKey();

// Pieces of the above, exposed so that tests can hold them to the standards'
// known answers.
inline constexpr int kPBKDF2Iterations = 100000;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
std::string keyDerivationSalt();
common::Result<SecretBytes> pbkdf2SHA256(std::string_view password, std::string_view salt,
                                         int iterations, std::size_t length);
common::Result<std::string> sealAESGCM(std::string_view plaintext, const SecretBytes& key,
                                       std::string_view nonce);

// Replaces the host-name lookup for tests; an empty function restores
// gethostname. The source returns nullopt when the name cannot be obtained.
void setHostnameSourceForTesting(std::function<std::optional<std::string>()> source);

}  // namespace config::detail
