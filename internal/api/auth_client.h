#pragma once

#include <memory>
#include <string>

#include "internal/common/error.h"

namespace api {

// The fixed prefix of every API key that the account service issues. The
// client looks for it in the key page; the local account service uses it when
// it makes keys.
inline constexpr char kAPIKeyPrefix[] = "qm-";

// Holds one login conversation with the account service: its connection and
// its in-memory cookies live and die with the client.
class AuthClient {
 public:
  ~AuthClient();
  AuthClient(const AuthClient&) = delete;
  AuthClient& operator=(const AuthClient&) = delete;

  // Signs in with the email address and password and has the service issue a
  // new API key, which it returns. Failures carry the message of the step
  // that failed.
  common::Result<std::string> LoginAndGetAPIKey(const std::string& email,
                                                const std::string& password);

 private:
  friend std::unique_ptr<AuthClient> NewAuthClient(std::string baseURL);
  friend class AuthClientTestPeer;
  explicit AuthClient(std::string baseURL);

  common::Result<std::string> getCSRFToken();
  common::Result<> login(const std::string& email, const std::string& password,
                         const std::string& token);
  common::Result<std::string> generateAPIKey(const std::string& token);

  std::string baseURL;
  struct HTTPClient;
  std::unique_ptr<HTTPClient> httpClient;
};

std::unique_ptr<AuthClient> NewAuthClient(std::string baseURL);

}  // namespace api
