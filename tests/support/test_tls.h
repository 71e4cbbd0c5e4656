#pragma once

#include <string>

namespace testsupport {

struct CertificateFiles {
  std::string certPath;
  std::string keyPath;
};

// Writes a fresh self-signed certificate for localhost and 127.0.0.1, and its
// private key, as PEM files "cert.pem" and "key.pem" in dir. No system trusts
// it, which is the point for tests of certificate verification.
CertificateFiles MakeSelfSignedCertificate(const std::string& dir);

}  // namespace testsupport
