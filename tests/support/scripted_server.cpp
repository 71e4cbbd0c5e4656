/*
 * Runs an httplib server on a free loopback port that answers from a fixed script and records
 * every request. The constructor builds a plain or TLS server, sends every GET, POST and PUT to
 * answer(), and returns once the server runs or 30 seconds pass. answer() records the request
 * under mu_, picks a reply by "route#N" and then by "route", and serves it whole, cut short,
 * endless or never. The logger adds the response's Content-Encoding to the last record once it is
 * sent. The destructor sets closing_ before stopping, which releases any request that is being
 * held.
 */
#include "tests/support/scripted_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace testsupport {

std::string TokenPage(const std::string& token) {
  return "<html><form method=\"post\"><input type=\"hidden\" name=\"csrf\" value=\"" + token +
         "\"><input name=\"email\"></form></html>";
}

std::map<std::string, Reply> HappyScript(const std::string& prefix) {
  return {
      {"GET " + prefix + "/login", {.body = TokenPage("tok-1")}},
      {"POST " + prefix + "/login", {.status = 303}},
      {"POST " + prefix + "/apikeys", {.body = "<p>Your key: <code>qm-Key123</code></p>"}},
  };
}

// The changes overwrite routes with the same key and add the others; the script is taken by value,
// so the caller's copy is left as it was.
std::map<std::string, Reply> With(std::map<std::string, Reply> script,
                                  std::map<std::string, Reply> changes) {
  for (auto& [route, reply] : changes) {
    script[route] = std::move(reply);
  }
  return script;
}

Reply Redirect(int status, const std::string& location) {
  return {.status = status, .headers = {{"Location", location}}};
}

ScriptedServer::ScriptedServer(std::map<std::string, Reply> script, const CertificateFiles* tls)
    : script_(std::move(script)) {
  if (tls != nullptr) {
    server_ = std::make_unique<httplib::SSLServer>(tls->certPath.c_str(), tls->keyPath.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  // The logger runs after the response has been written, so the encoding it stores is the one that
  // was actually sent; it is attached to the newest record.
  server_->set_logger([this](const httplib::Request&, const httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (!seen_.empty()) {
      seen_.back().answerEncoding = res.get_header_value("Content-Encoding");
    }
  });
  // Port 0 is never a real answer here: bind_to_any_port lets the kernel choose the port, and a
  // non-positive result means the bind failed.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    throw std::runtime_error("fixture cannot bind");
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // listen_after_bind runs on another thread, so this waits for is_running to avoid handing out
  // url() before the server is listening; after 30 seconds it stops waiting without an error.
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard lock(mu_);
    // The flag is set under mu_ so a handler waiting on closingCv_ cannot miss it between its
    // check and its wait.
    closing_ = true;
  }
  // Held handlers have to wake and return before stop() and join() can finish.
  closingCv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string ScriptedServer::url() const {
  return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<Seen> ScriptedServer::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

bool ScriptedServer::tls() const {
  // TLS is not stored as a flag; it is read from the server's dynamic type.
  return dynamic_cast<httplib::SSLServer*>(server_.get()) != nullptr;
}

void ScriptedServer::answer(const httplib::Request& req, httplib::Response& res) {
  Reply reply;
  {
    std::unique_lock lock(mu_);
    // Each request is recorded, including ones that end in 404. answerEncoding starts empty and is
    // filled in by the logger.
    seen_.push_back({req.method, req.path, req.body, req.get_header_value("Cookie"),
                     req.get_header_value("Content-Type"), req.get_header_value("Accept-Encoding"),
                     ""});
    const std::string route = req.method + " " + req.path;
    // The count goes up on every request to the route. For example, the second "POST /login" looks
    // up "POST /login#2" first and, if that is absent, falls back to "POST /login".
    auto it = script_.find(route + "#" + std::to_string(++hits_[route]));
    if (it == script_.end()) {
      it = script_.find(route);
    }
    if (it == script_.end()) {
      res.status = 404;
      res.set_content("not scripted: " + req.method + " " + req.path, "text/plain");
      return;
    }
    reply = it->second;
    if (reply.never) {
      // wait() releases mu_ while blocked, so other requests keep being answered; the handler
      // returns only after the destructor sets closing_.
      closingCv_.wait(lock, [this] { return closing_.load(); });
      return;
    }
  }
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) {
    res.headers.emplace(name, value);
  }
  if (reply.endless) {
    std::string chunk = reply.body;
    res.set_chunked_content_provider(reply.contentType,
                                     [this, chunk](std::size_t, httplib::DataSink& sink) {
                                       // The stream ends when the server starts closing or when a
                                       // write fails because the client has gone.
                                       return !closing_ && sink.write(chunk.data(), chunk.size());
                                     });
  } else if (reply.announcedLength) {
    std::string body = reply.body;
    res.set_content_provider(*reply.announcedLength, reply.contentType,
                             [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // The first call comes at offset 0 and sends the body. The next
                               // call comes at body.size() and returns false, which drops the
                               // connection. For example, with an announced length of 100 and a
                               // 10-byte body, the client gets 10 bytes. An empty body hangs up at
                               // once.
                               if (offset == 0 && !body.empty()) {
                                 sink.write(body.data(), body.size());
                                 return true;
                               }
                               return false;  // hang up
                             });
  } else if (!reply.body.empty()) {
    res.set_content(reply.body, reply.contentType);
  }
}

LoopbackSocket::LoopbackSocket(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sin_port stays 0, so bind picks a free port, and getsockname then reads which port it was.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listening && ::listen(fd_, 8) != 0) ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("loopback socket");
  }
  port_ = ntohs(address.sin_port);
}

LoopbackSocket::~LoopbackSocket() {
  ::close(fd_);
}

}  // namespace testsupport
