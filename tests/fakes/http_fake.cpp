/*
 * A minimal HTTP/1.1 server for tests, plain or TLS. One acceptor thread polls the listening
 * socket and an eventfd, and gives each connection its own thread. That thread reads one request,
 * records it, asks the handler for a Reply and writes it with Connection: close. Reply fields can
 * delay, withhold, truncate or stall the answer. mu_ guards requests_, conns_ and openFds_. The
 * destructor signals the eventfd, joins the acceptor, shuts down open sockets so blocked reads
 * return, and joins every connection thread.
 */
#include "fakes/http_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <stdexcept>

#include <fmt/format.h>

#include "fakes/test_ca.h"

namespace quorlan::fakes {

namespace {

// A head over 64 KiB closes the connection. A declared body length is capped at 1 MiB.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 1 << 20;

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Unknown statuses still get a phrase, so the status line stays well formed.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// One accepted connection, plain or TLS.
struct Conn {
  int fd;
  SSL* ssl = nullptr;
  // End of stream and errors both become -1, so callers test only for values of 0 or below.
  long readSome(char* buf, size_t n) {
    if (ssl != nullptr) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      return r > 0 ? r : -1;
    }
    ssize_t r = ::recv(fd, buf, n, 0);
    return r > 0 ? r : -1;
  }
  bool writeAll(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      // Writes at most 64 KiB per call and resumes at off after partial writes. MSG_NOSIGNAL keeps
      // plain sends from raising SIGPIPE.
      size_t chunk = std::min<size_t>(data.size() - off, 1 << 16);
      long w;
      if (ssl != nullptr) {
        int r = SSL_write(ssl, data.data() + off, static_cast<int>(chunk));
        w = r > 0 ? r : -1;
      } else {
        w = ::send(fd, data.data() + off, chunk, MSG_NOSIGNAL);
      }
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }
};

}  // namespace

// '+' becomes a space, and %XX is decoded only when two hex digits follow. For example, "a%2Fb+c"
// gives "a/b c", while "%zz" or a trailing "%4" is kept as is.
std::string QueryUnescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Returns the first name match, ignoring case. A missing header gives "", the same as an empty
// value.
std::string HttpRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

// Splits the query on '&' and compares decoded keys, so the first match wins. A piece without '='
// matches with value "". For "name=a%2Eb&x", Param("name") is "a.b" and Param("x") is "".
std::string HttpRequest::Param(const std::string& key) const {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string piece = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = piece.find('=');
    if (QueryUnescape(piece.substr(0, eq)) == key) {
      return eq == std::string::npos ? "" : QueryUnescape(piece.substr(eq + 1));
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

HttpFake::HttpFake(Handler handler, const TestCA* tls, int port, const char* address) : handler_(std::move(handler)) {
  // SIGPIPE is ignored process-wide.
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up mid-write must not end the test
  if (tls != nullptr) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, tls->CertFile().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->KeyFile().c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx);
      throw std::runtime_error("http fake: cannot load the test certificate");
    }
    sslCtx_ = ctx;
  }
  // SO_REUSEADDR lets a fixed port be bound again right after an earlier fake closed it.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // With port 0 the kernel picks the port, and getsockname reads the real one.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("http fake: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // It is written once, by the destructor, and never read, so it stays readable. From then on,
  // every poll that includes it returns at once.
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpFake::~HttpFake() {
  // Set before the write, so the acceptor sees it as soon as its poll wakes.
  stopping_ = true;
  uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // shutdown wakes threads blocked in reads. Each thread closes its own descriptor in finish.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  // The acceptor is joined, so no entries are added while this runs.
  for (auto& c : conns_) c.thread.join();
  ::close(listenFd_);
  ::close(stopFd_);
  if (sslCtx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

std::string HttpFake::Base() const { return fmt::format("{}://127.0.0.1:{}", TLS() ? "https" : "http", port_); }

std::vector<HttpRequest> HttpFake::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t HttpFake::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void HttpFake::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void HttpFake::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    // A failed poll, for example on EINTR, just retries.
    if (::poll(fds, 2, -1) < 0) continue;
    if (stopping_) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Finished threads are joined and dropped on each accept, so conns_ holds only live or
    // recently ended connections.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (*it->done) {
        it->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    // Registered before its thread starts, so the destructor can shut it down.
    openFds_.push_back(fd);
    auto done = std::make_shared<std::atomic<bool>>(false);
    conns_.push_back({std::thread([this, fd, done] {
                        serve(fd);
                        *done = true;
                      }),
                      done});
  }
}

void HttpFake::serve(int fd) {
  Conn c{fd};
  // The timeout also limits SSL_read, which reads from the same socket.
  timeval tv{10, 0};  // a silent client never holds a thread for long
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The descriptor leaves openFds_ under the lock before close, so the destructor never shuts down
  // a number that has been reused.
  auto finish = [&] {
    if (c.ssl != nullptr) {
      SSL_shutdown(c.ssl);
      SSL_free(c.ssl);
    }
    std::lock_guard lock(mu_);
    std::erase(openFds_, fd);
    ::close(fd);
  };
  // Waits until the peer leaves or the server stops, discarding input.
  auto waitForHangup = [&] {
    char sink[4096];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      // Returns on a poll error, on stop, on hang-up or error, and on end of stream, checking
      // every 200 ms.
      if (::poll(fds, 2, 200) < 0 || stopping_) return;
      if (fds[0].revents & (POLLHUP | POLLERR)) return;
      if ((fds[0].revents & POLLIN) && c.readSome(sink, sizeof sink) <= 0) return;
    }
  };

  if (sslCtx_ != nullptr) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
    SSL_set_fd(c.ssl, fd);
    // A failed handshake closes quietly. ERR_clear_error empties this thread's OpenSSL error
    // queue.
    if (SSL_accept(c.ssl) != 1) {
      ERR_clear_error();
      finish();
      return;
    }
  }

  std::string buf;
  char chunk[8192];
  size_t headEnd;
  // The buffer can pass kMaxHead by up to one chunk before the check closes the connection.
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead) return finish();
    long n = c.readSome(chunk, sizeof chunk);
    if (n <= 0) return finish();
    buf.append(chunk, static_cast<size_t>(n));
  }
  HttpRequest req;
  std::string head = buf.substr(0, headEnd);
  std::string rest = buf.substr(headEnd + 4);
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  // For "GET /p?a=1 HTTP/1.1" this gives method GET, target /p?a=1, path /p and query a=1.
  size_t sp1 = first.find(' ');
  size_t sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  size_t length = 0;
  // pos marks each "\r\n" and a line starts two bytes later. With no header lines, lineEnd is npos
  // and the loop does not run.
  for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    pos = end;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (iequals(name, "content-length")) length = std::min<size_t>(std::stoul(value), kMaxBody);
    req.headers.emplace_back(name, value);
  }
  // Body bytes that arrived with the head already count. End of stream or the receive timeout
  // leaves the body short.
  while (rest.size() < length) {
    long n = c.readSome(chunk, sizeof chunk);
    if (n <= 0) break;
    rest.append(chunk, static_cast<size_t>(n));
  }
  req.body = rest.substr(0, length);
  {
    std::lock_guard lock(mu_);
    // Recorded before the handler runs, so Requests also lists queries that get no answer.
    requests_.push_back(req);
  }

  Reply rep = handler_(req);
  // The delay ends early once the server stops, because stopFd_ becomes readable.
  if (rep.delayMs > 0) {
    pollfd fds[1] = {{stopFd_, POLLIN, 0}};
    ::poll(fds, 1, rep.delayMs);
  }
  // Sends nothing and holds the connection until the client leaves.
  if (rep.noAnswer) {
    waitForHangup();
    return finish();
  }
  // Content-Length is the full body size even when fewer bytes are sent below.
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                rep.status, reason(rep.status), rep.contentType, rep.body.size());
  for (const auto& [k, v] : rep.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  // Sends the head and the first stallAfter body bytes, then keeps the connection open.
  if (rep.stallAfter) {
    out.append(rep.body, 0, std::min(*rep.stallAfter, rep.body.size()));
    c.writeAll(out);
    waitForHangup();
    return finish();
  }
  // Sends the head and the first closeAfter body bytes, then closes.
  if (rep.closeAfter) {
    out.append(rep.body, 0, std::min(*rep.closeAfter, rep.body.size()));
    c.writeAll(out);
    return finish();
  }
  out += rep.body;
  c.writeAll(out);
  finish();
}

}  // namespace quorlan::fakes
