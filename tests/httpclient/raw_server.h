// A loopback HTTP server that answers with exact bytes: for each request a
// script says what to write (in pieces, with pauses) and what to do next
// (close, keep the connection for another request, hold it silently, or,
// over TLS, cut it without close_notify). Listens on 127.0.0.1 (plain or
// TLS with a test CA's certificate) or on a Unix socket; one thread per
// connection; pieces leave at once (no Nagle).
#pragma once

#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/test_ca.h"
#include "support/socket_server.h"

namespace quorlan::httpclient::testing {

struct Script {
  struct Piece {
    std::string bytes;
    int delayMs = 0;  // pause before writing
  };
  enum class Then { Close, KeepOpen, Hold, Cut };  // Cut: TLS ends without close_notify
  std::vector<Piece> pieces;
  Then then = Then::Close;

  static Script Bytes(std::string raw, Then then = Then::Close) { return Script{{{std::move(raw), 0}}, then}; }
};

// A reply with a Content-Length body.
inline std::string Reply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra + "\r\n" + body;
}

class RawServer {
 public:
  // (connection number from 0, request number on it from 0, request text)
  using Handler = std::function<Script(int conn, int req, const std::string& request)>;

  explicit RawServer(Handler handler, std::string unixPath = "", const fakes::TestCA* tls = nullptr)
      : handler_(std::move(handler)),
        tls_(tls != nullptr ? newContext(*tls) : nullptr),
        server_([this](int fd, int conn) { serve(fd, conn); }, unixPath) {}
  RawServer(Handler handler, const fakes::TestCA& tls) : RawServer(std::move(handler), "", &tls) {}
  ~RawServer() = default;

  int Port() const { return server_.Port(); }
  std::string Base() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(Port()); }
  int Connections() const { return server_.Accepted(); }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  struct ContextFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  static SSL_CTX* newContext(const fakes::TestCA& ca) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, ca.CertFile().c_str());
    SSL_CTX_use_PrivateKey_file(ctx, ca.KeyFile().c_str(), SSL_FILETYPE_PEM);
    return ctx;
  }

  // One connection's byte stream, plain or TLS.
  struct Stream {
    int fd;
    SSL* ssl;
    ssize_t recv(char* buf, size_t n) const {
      if (ssl == nullptr) return ::recv(fd, buf, n, 0);
      return SSL_read(ssl, buf, static_cast<int>(n));
    }
    ssize_t send(const std::string& bytes) const {
      if (ssl == nullptr) return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      // OpenSSL writes with write(2): a client that has gone would raise
      // SIGPIPE. Blocked in this thread, the write fails with EPIPE instead.
      static thread_local const bool pipeBlocked = [] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
      }();
      (void)pipeBlocked;
      return bytes.empty() ? 0 : SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    }
  };

  // The next request's text (head and Content-Length body), "" when the peer left.
  std::string readRequest(const Stream& io, std::string& buf) {
    for (;;) {
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        std::string head = buf.substr(0, end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto cl = head.find("content-length:"); cl != std::string::npos) {
          length = std::stoul(head.substr(cl + 15));
        }
        if (buf.size() >= end + 4 + length) {
          std::string req = buf.substr(0, end + 4 + length);
          buf.erase(0, end + 4 + length);
          return req;
        }
      }
      char chunk[4096];
      ssize_t r = io.recv(chunk, sizeof chunk);
      if (r <= 0) return "";
      buf.append(chunk, static_cast<size_t>(r));
    }
  }

  void serve(int fd, int conn) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<SSL, SslFree> ssl;
    if (tls_) {
      ssl.reset(SSL_new(tls_.get()));
      SSL_set_fd(ssl.get(), fd);
      if (SSL_accept(ssl.get()) != 1) return;
    }
    Stream io{fd, ssl.get()};
    std::string buf;
    bool notify = true;  // end TLS with close_notify
    for (int n = 0;; ++n) {
      std::string req = readRequest(io, buf);
      if (req.empty() || server_.Stopping()) break;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      Script s = handler_(conn, n, req);
      for (const auto& piece : s.pieces) {
        if (piece.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(piece.delayMs));
        if (io.send(piece.bytes) < 0) break;
      }
      if (s.then == Script::Then::KeepOpen) continue;
      if (s.then == Script::Then::Hold) {
        char c;
        while (io.recv(&c, 1) > 0) {
        }
      }
      notify = s.then != Script::Then::Cut;
      break;
    }
    if (ssl && notify) SSL_shutdown(ssl.get());
  }

  Handler handler_;
  std::unique_ptr<SSL_CTX, ContextFree> tls_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  quorlan::testing::SocketServer server_;  // last: its threads use the members above
};

}  // namespace quorlan::httpclient::testing
