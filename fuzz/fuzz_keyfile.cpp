// config.enc as found on disk: cut short, from another host, or anything at
// all. Reading it must fail cleanly unless it is exactly what the program
// writes. The key is derived once for a fixed identity; deriving it for every
// input, as loading does, would leave the fuzzer a few inputs a second.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/config/config_internal.h"

namespace {

using config::detail::SecretBytes;

const SecretBytes& fileKey() {
  static const SecretBytes key = [] {
    auto derived =
        config::detail::pbkdf2SHA256("fuzz-host-fuzz-user", config::detail::keyDerivationSalt(),
                                     config::detail::kPBKDF2Iterations, 32);
    fuzz::check(derived.has_value(), "the file key can be derived");
    return *derived;
  }();
  return key;
}

// A nonce that depends on the plaintext, so that the fuzzer reaches many.
std::string nonceFor(std::string_view plaintext) {
  std::string nonce(config::detail::kNonceSize, '\0');
  for (std::size_t i = 0; i < plaintext.size(); ++i) {
    nonce[i % nonce.size()] = static_cast<char>(nonce[i % nonce.size()] ^ plaintext[i]);
  }
  return nonce;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using config::detail::decryptAESGCM;
  using config::detail::kNonceSize;
  using config::detail::kTagSize;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const SecretBytes& key = fileKey();

  // The input as the file itself.
  if (auto opened = decryptAESGCM(bytes, key)) {
    // Only a file sealed under this key opens, and sealing what came out
    // under the file's own nonce gives the file back.
    fuzz::check(opened->size() == size - kNonceSize - kTagSize,
                "the plaintext has the body's size");
    auto resealed = config::detail::sealAESGCM(opened->view(), key, bytes.substr(0, kNonceSize));
    fuzz::check(resealed.has_value() && *resealed == bytes, "only a sealed file opens");
  } else {
    fuzz::check(!opened.error().message().empty(), "a refusal says why");
  }

  // The input as the key that a file holds.
  auto sealed = config::detail::sealAESGCM(bytes, key, nonceFor(bytes));
  fuzz::check(sealed.has_value(), "any key text can be sealed");
  auto opened = decryptAESGCM(*sealed, key);
  fuzz::check(opened.has_value() && opened->view() == bytes, "a sealed key opens unchanged");

  // The same file cut short, or with one bit flipped, never opens.
  const std::size_t cut = size % sealed->size();
  fuzz::check(!decryptAESGCM(std::string_view(*sealed).substr(0, cut), key).has_value(),
              "a file cut short does not open");
  std::string flipped = *sealed;
  const std::size_t at = size == 0 ? 0 : data[0] % flipped.size();
  flipped[at] = static_cast<char>(flipped[at] ^ (1 << (size % 8)));
  fuzz::check(!decryptAESGCM(flipped, key).has_value(), "a changed file does not open");
  return 0;
}
