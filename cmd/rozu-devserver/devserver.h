#pragma once

// A small stand-in for the account service: the login pages, API-key issuing
// and the three vendor proxy paths, enough to develop and test against
// without the real service.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/common/error.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace devserver {

struct Account {
  std::string email;
  std::string password;
};

struct Options {
  std::string listenAddress = "127.0.0.1";
  int port = 8080;  // 0 picks a free port
  std::vector<Account> accounts;
  std::string certFile;  // both set: serve HTTPS
  std::string keyFile;
  bool showHelp = false;
};

// The command line without the program name.
common::Result<Options> ParseArguments(const std::vector<std::string>& args);
std::string Usage();

// Receives one line per request: peer address, method, path (without the
// query) and status; never a cookie, token, password or key.
using LogFunction = std::function<void(const std::string& line)>;

class DevServer {
 public:
  // Loads the certificate if any and binds the listening socket, so that
  // BaseURL() is final and connections are queued even before Serve() runs.
  static common::Result<std::unique_ptr<DevServer>> New(const Options& options, LogFunction log);

  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // e.g. "http://127.0.0.1:43123", no trailing slash.
  const std::string& BaseURL() const { return baseURL_; }

  // Answers requests until Stop(); false if the server loop failed.
  bool Serve();
  // Ends Serve() and waits for it; callable from any thread, more than once,
  // and before Serve() has started.
  void Stop();

 private:
  struct Session {
    std::string csrf;
    std::string email;  // empty: not signed in
  };

  DevServer(const Options& options, LogFunction log);

  void getLogin(const httplib::Request& req, httplib::Response& res);
  void postLogin(const httplib::Request& req, httplib::Response& res);
  void getAccount(const httplib::Request& req, httplib::Response& res);
  void postAPIKeys(const httplib::Request& req, httplib::Response& res);
  void proxy(const httplib::Request& req, httplib::Response& res);

  // The session named by the request's cookie, or a new one whose cookie is
  // set on res. Call with mu_ held.
  Session& sessionFor(const httplib::Request& req, httplib::Response& res);
  Session* findSession(const httplib::Request& req);
  std::string newSession(httplib::Response& res, Session session);
  bool checkPassword(const std::string& email, const std::string& password) const;
  bool isIssuedKey(const std::string& key);

  std::unique_ptr<httplib::Server> server_;
  std::string baseURL_;
  bool secure_ = false;
  LogFunction log_;
  // SHA-256 of each account's password, by email address.
  std::unordered_map<std::string, std::string> passwordDigests_;

  std::mutex mu_;  // guards everything below
  std::unordered_map<std::string, Session> sessions_;
  // Keys are kept only as their SHA-256 digests.
  std::unordered_set<std::string> issuedKeyDigests_;
  bool stopping_ = false;
  bool serving_ = false;
  std::condition_variable servingDone_;
};

namespace detail {

// "qm-" and 32 random letters and digits.
std::string newAPIKey();
// name=value pairs of an application/x-www-form-urlencoded body; the first of
// repeated names wins.
std::unordered_map<std::string, std::string> parseForm(const std::string& body);

}  // namespace detail

}  // namespace devserver
