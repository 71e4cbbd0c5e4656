#pragma once

// A scripted stand-in for the account service on loopback, for the tests of
// the account client and the fault suite.

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"

namespace testsupport {

// One scripted answer of the server.
struct Reply {
  int status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string contentType = "text/html";
  // When set, the answer announces this length but ends the connection after
  // `body`, as a server that goes away mid-answer.
  std::optional<std::size_t> announcedLength{};
  // The request is taken in and never answered while the server lives.
  bool never = false;
  // The body is `body` repeated without end, for as long as the client reads.
  bool endless = false;
};

// One request as the server saw it.
struct Seen {
  std::string method;
  std::string path;
  std::string body;
  std::string cookie;
  std::string contentType;
  std::string acceptEncoding;
  std::string answerEncoding;
};

// A login page whose form carries the token.
std::string TokenPage(const std::string& token);

// The script of a service that lets everyone in: token "tok-1", login
// answered 303 without a Location, key "qm-Key123".
std::map<std::string, Reply> HappyScript(const std::string& prefix = "");

// The script with the given routes replaced or added.
std::map<std::string, Reply> With(std::map<std::string, Reply> script,
                                  std::map<std::string, Reply> changes);

Reply Redirect(int status, const std::string& location);

// Answers "METHOD path" from a script on loopback, over HTTP or, given a
// certificate, HTTPS, and records every request. "METHOD path#N" scripts the
// Nth request of that route alone. Anything unscripted gets 404.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::map<std::string, Reply> script,
                          const CertificateFiles* tls = nullptr);
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer();

  std::string url() const;
  int port() const { return port_; }
  std::vector<Seen> seen();

 private:
  bool tls() const;
  void answer(const httplib::Request& req, httplib::Response& res);

  std::map<std::string, Reply> script_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::map<std::string, int> hits_;
  // Set when the server goes: releases the requests that are never answered
  // and ends the endless bodies.
  std::atomic<bool> closing_ = false;
  std::condition_variable closingCv_;
};

// A loopback socket bound to a free port; with listening on, connections are
// made but never accepted or answered, without it they are refused.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listening);
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  ~LoopbackSocket();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace testsupport
