// The API key's file: AES-256-GCM under a key that PBKDF2 derives from the
// host and user names. It keeps the key from working when the data directory
// is copied to another machine or account; it does not keep it from anyone
// who can read the file and knows (or shares) those two names.

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "internal/common/fs.h"
#include "internal/common/paths.h"
#include "internal/config/config.h"
#include "internal/config/config_internal.h"

namespace config {

using common::Error;
using common::Fail;
using common::Result;

namespace detail {

namespace {

// Thirty-two bytes, which makes gcmCipher choose AES-256 for the derived key.
constexpr std::size_t kKeySize = 32;
// Returned both for data too short to hold a tag and for a tag that does not verify, so callers
// cannot tell the two apart.
constexpr char kAuthenticationFailed[] = "message authentication failed";

// Function-local statics, constructed on first use. The mutex guards both installing the test
// source and calling it.
std::mutex& hostnameSourceMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<std::optional<std::string>()>& hostnameSource() {
  static std::function<std::optional<std::string>()> source;
  return source;
}

// The buffer is zeroed and gethostname is given one byte less than its size, so the result is
// NUL-terminated even when a long name is cut short.
std::optional<std::string> systemHostname() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    return std::nullopt;
  }
  return std::string(name);
}

// Only the earliest queued OpenSSL error is included. The queue is then cleared, so stale entries
// cannot appear in a later message.
std::string openSSLError(std::string_view what) {
  std::string text(what);
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// AES in GCM mode for a key of 16, 24 or 32 bytes.
Result<const EVP_CIPHER*> gcmCipher(const SecretBytes& key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return Fail("invalid AES key size " + std::to_string(key.size()));
  }
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// The old bytes are wiped before the copy, because assignment may reuse or release the buffer. The
// self-check keeps the source from being wiped when it is the target.
SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

// Passing nullptr makes getMachineID use the system host name again.
void setHostnameSourceForTesting(std::function<std::optional<std::string>()> source) {
  std::lock_guard lock(hostnameSourceMutex());
  hostnameSource() = std::move(source);
}

std::string getEncryptedKeyPath() {
  return common::JoinPath({getDefaultDataDir(), "config.enc"});
}

// Combines the host name and user name with a dash: host "workstation" with USER "alice" gives
// "workstation-alice". A failed host lookup and no user name give just "-".
std::string getMachineID() {
  std::optional<std::string> host;
  {
    std::lock_guard lock(hostnameSourceMutex());
    host = hostnameSource() ? hostnameSource()() : systemHostname();
  }
  std::string user;
  // USER wins when it is set and not empty; only otherwise is USERNAME consulted.
  if (const char* u = std::getenv("USER"); u != nullptr && *u != '\0') {
    user = u;
  } else if (const char* name = std::getenv("USERNAME"); name != nullptr && *name != '\0') {
    user = name;
  }
  return host.value_or("") + "-" + user;
}

std::string keyDerivationSalt() {
  // Assembled from pieces so that the value does not stand in the binary as
  // one string. 19 ASCII bytes.
  std::string salt = "quill";
  salt += "mere";
  salt += '-';
  salt += "rozu";
  salt += "-salt";
  return salt;
}

Result<SecretBytes> pbkdf2SHA256(std::string_view password, std::string_view salt, int iterations,
                                 std::size_t length) {
  // The output is SecretBytes, so the derived key is wiped when it is destroyed, including on the
  // failure path.
  SecretBytes out(length);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes(salt),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(length), out.data()) != 1) {
    return Fail(openSSLError("key derivation failed"));
  }
  return out;
}

Result<SecretBytes> deriveEncryptionKey() {
  // The machine ID is held in SecretBytes, so this copy of it is wiped after derivation. The tests
  // expect the iteration count here to be 100000.
  const SecretBytes identity(getMachineID());
  return pbkdf2SHA256(identity.view(), keyDerivationSalt(), kPBKDF2Iterations, kKeySize);
}

// The output is nonce, then ciphertext, then tag. GCM ciphertext has the plaintext's length, so a
// 19-byte key with a 12-byte nonce and a 16-byte tag gives 47 bytes. The nonce is supplied by the
// caller so that fixed vectors can be checked; encryptAESGCM supplies a random one.
Result<std::string> sealAESGCM(std::string_view plaintext, const SecretBytes& key,
                               std::string_view nonce) {
  auto cipher = gcmCipher(key);
  if (!cipher) {
    return Fail(cipher.error());
  }
  CipherContext ctx(EVP_CIPHER_CTX_new());
  std::string out(nonce);
  out.resize(nonce.size() + plaintext.size() + kTagSize);
  unsigned char* body = reinterpret_cast<unsigned char*>(out.data()) + nonce.size();
  int written = 0;
  int final = 0;
  // The calls short-circuit at the first failure. The nonce length must be set before the key and
  // nonce are installed. Final writes no bytes in GCM, and the tag goes straight after the
  // ciphertext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &written, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + written, &final) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          body + plaintext.size()) != 1) {
    return Fail(openSSLError("encryption failed"));
  }
  return out;
}

Result<std::string> encryptAESGCM(std::string_view plaintext, const SecretBytes& key) {
  // The key size is checked before any random bytes are drawn.
  if (auto cipher = gcmCipher(key); !cipher) {
    return Fail(cipher.error());
  }
  unsigned char nonce[kNonceSize];
  // A fresh random nonce is drawn for every call, because GCM must never reuse a nonce under the
  // same key.
  if (RAND_bytes(nonce, sizeof nonce) != 1) {
    return Fail(openSSLError("secure random source failed"));
  }
  return sealAESGCM(plaintext, key,
                    std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
}

Result<SecretBytes> decryptAESGCM(std::string_view data, const SecretBytes& key) {
  auto cipher = gcmCipher(key);
  if (!cipher) {
    return Fail(cipher.error());
  }
  // Under 12 bytes there is not even a nonce. From 12 to 27 bytes the data lacks room for a tag,
  // which is reported the same way as a failed tag.
  if (data.size() < kNonceSize) {
    return Fail("ciphertext too short");
  }
  if (data.size() < kNonceSize + kTagSize) {
    return Fail(kAuthenticationFailed);
  }
  const std::string_view nonce = data.substr(0, kNonceSize);
  const std::string_view sealed = data.substr(kNonceSize, data.size() - kNonceSize - kTagSize);
  // The tag is copied into a mutable string because the control call takes a non-const pointer.
  std::string tag(data.substr(data.size() - kTagSize));
  SecretBytes plaintext(sealed.size());
  CipherContext ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int final = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plaintext.data(), &written, bytes(sealed),
                        static_cast<int>(sealed.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) != 1) {
    return Fail(openSSLError("decryption failed"));
  }
  // Final is where the tag is verified. On failure the OpenSSL queue is cleared and the fixed
  // message is returned, and the partial plaintext is wiped when it is destroyed.
  if (EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + written, &final) != 1) {
    ERR_clear_error();
    return Fail(kAuthenticationFailed);
  }
  return plaintext;
}

Result<> saveEncryptedAPIKey(const std::string& key) {
  auto encryptionKey = deriveEncryptionKey();
  if (!encryptionKey) {
    return Fail(encryptionKey.error());
  }
  auto sealed = encryptAESGCM(key, *encryptionKey);
  if (!sealed) {
    return Fail(sealed.error());
  }
  const std::string path = getEncryptedKeyPath();
  (void)common::MkdirAll(common::DirName(path), 0700);
  // The file is written in place, so an existing file keeps its mode; 0600 applies only when it is
  // new.
  return common::WriteFileInPlace(path, *sealed, 0600);
}

Result<std::string> loadEncryptedAPIKey() {
  // The file is read before the key is derived, so a missing file fails without paying for the key
  // derivation.
  auto data = common::ReadFile(getEncryptedKeyPath());
  if (!data) {
    return Fail(data.error());
  }
  auto encryptionKey = deriveEncryptionKey();
  if (!encryptionKey) {
    return Fail(encryptionKey.error());
  }
  auto plaintext = decryptAESGCM(*data, *encryptionKey);
  if (!plaintext) {
    return Fail(plaintext.error());
  }
  return std::string(plaintext->view());
}

}  // namespace detail

// The key is kept in memory even when the key file cannot be written. config.json is saved only
// after the key file succeeds, and the tests show that Save leaves the key out of it.
Result<> Config::SetAPIKey(const std::string& key) {
  APIKey = key;
  if (auto saved = detail::saveEncryptedAPIKey(key); !saved) {
    return saved;
  }
  return Save();
}

}  // namespace config
