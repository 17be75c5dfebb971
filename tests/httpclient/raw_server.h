// A loopback HTTP server that answers with exact bytes: for each request a
// script says what to write (in pieces, with pauses) and what to do next
// (close, keep the connection for another request, or hold it silently).
// Listens on 127.0.0.1 or on a Unix socket; one thread per connection.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/socket_server.h"

namespace quorlan::httpclient::testing {

struct Script {
  struct Piece {
    std::string bytes;
    int delayMs = 0;  // pause before writing
  };
  enum class Then { Close, KeepOpen, Hold };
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

  explicit RawServer(Handler handler, std::string unixPath = "")
      : handler_(std::move(handler)), server_([this](int fd, int conn) { serve(fd, conn); }, unixPath) {}

  int Port() const { return server_.Port(); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  int Connections() const { return server_.Accepted(); }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // The next request's text (head and Content-Length body), "" when the peer left.
  std::string readRequest(int fd, std::string& buf) {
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
      ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
      if (r <= 0) return "";
      buf.append(chunk, static_cast<size_t>(r));
    }
  }

  void serve(int fd, int conn) {
    std::string buf;
    for (int n = 0;; ++n) {
      std::string req = readRequest(fd, buf);
      if (req.empty() || server_.Stopping()) break;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      Script s = handler_(conn, n, req);
      for (const auto& piece : s.pieces) {
        if (piece.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(piece.delayMs));
        if (::send(fd, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) < 0) break;
      }
      if (s.then == Script::Then::KeepOpen) continue;
      if (s.then == Script::Then::Hold) {
        char c;
        while (::recv(fd, &c, 1, 0) > 0) {
        }
      }
      break;
    }
  }

  Handler handler_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  quorlan::testing::SocketServer server_;  // last: its threads use the members above
};

}  // namespace quorlan::httpclient::testing
