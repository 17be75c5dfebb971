// A small HTTP/1.1 server on an ephemeral loopback port (127.0.0.1 only),
// plain or TLS, that answers through a handler and can misbehave on purpose:
// answer nothing, or stop sending after N bytes of the body. Every request is
// recorded. One thread per connection; the destructor ends them all.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorlan::fakes {

class TestCA;

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;   // after "?", raw
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First value of a header (name compared without case), or "".
  std::string Header(const std::string& name) const;
  // Value of a query parameter (percent-decoded), or "".
  std::string Param(const std::string& key) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  bool noAnswer = false;             // read the request, then say nothing until the client leaves
  std::optional<size_t> stallAfter;  // send the headers and this many body bytes, then go silent
  std::optional<size_t> closeAfter;  // send the headers and this many body bytes, then close
  int delayMs = 0;                   // wait this long before answering

  static Reply Make(int status, std::string body, std::string contentType) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.contentType = std::move(contentType);
    return r;
  }
  static Reply Json(int status, std::string body) { return Make(status, std::move(body), "application/json"); }
  static Reply Html(int status, std::string body) {
    return Make(status, std::move(body), "text/html; charset=utf-8");
  }
};

class HttpFake {
 public:
  using Handler = std::function<Reply(const HttpRequest&)>;

  // Serves on 127.0.0.1:`port` (0 picks a free one); TLS with the CA's server
  // certificate when `tls` is given (it must outlive the server). `address`
  // (IPv4) replaces 127.0.0.1, for a test host inside a network namespace
  // the test made itself.
  explicit HttpFake(Handler handler, const TestCA* tls = nullptr, int port = 0, const char* address = "127.0.0.1");
  ~HttpFake();
  HttpFake(const HttpFake&) = delete;
  HttpFake& operator=(const HttpFake&) = delete;

  int Port() const { return port_; }
  bool TLS() const { return sslCtx_ != nullptr; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string Base() const;
  std::vector<HttpRequest> Requests() const;
  size_t RequestCount() const;
  void ClearRequests();

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  void* sslCtx_ = nullptr;  // SSL_CTX*
  int listenFd_ = -1;
  int stopFd_ = -1;  // eventfd, readable once stopping
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
  struct ConnThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<ConnThread> conns_;  // finished ones are joined at the next accept
  std::vector<int> openFds_;
  std::thread acceptor_;
};

// Percent-decodes a query component ("+" is a blank).
std::string QueryUnescape(const std::string& s);

}  // namespace quorlan::fakes
