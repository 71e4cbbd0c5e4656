#include "tests/support/test_tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

namespace testsupport {

namespace {

// Stateless deleter that calls the free function given as a template argument, so one template
// fits every OpenSSL type and FILE.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("making the test certificate: ") + what);
  }
}

void writePEM(const std::string& path, const std::function<int(FILE*)>& write) {
  std::unique_ptr<FILE, Deleter<std::fclose>> file(std::fopen(path.c_str(), "w"));
  check(file != nullptr, "open");
  // The PEM writers return 1 on success; the file is closed on return or throw because the
  // unique_ptr owns it.
  check(write(file.get()) == 1, "write");
}

}  // namespace

CertificateFiles MakeSelfSignedCertificate(const std::string& dir) {
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  std::unique_ptr<X509, Deleter<X509_free>> cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Version numbers are zero-based, so 2 means X.509 v3, the version that can carry the
  // subjectAltName extension.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1, "serial");
  // Backdating notBefore by an hour keeps the certificate valid for a verifier whose clock is
  // slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                   0) == 1,
        "subject");
  // Setting the issuer to the subject's own name is what makes the certificate self-signed.
  check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Both issuer and subject are this certificate, and no configuration database is used.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>> san(
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"));
  check(san != nullptr && X509_add_ext(cert.get(), san.get(), -1) == 1, "subjectAltName");
  // X509_sign returns the signature length, so only a positive value counts as success.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

  CertificateFiles files{dir + "/cert.pem", dir + "/key.pem"};
  writePEM(files.certPath, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
  writePEM(files.keyPath, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return files;
}

}  // namespace testsupport
