// Plain controller calls through a reverse proxy. The handler only dials the
// core; the exchange itself runs on the client's taken-over connection, so
// the core's endless streams (traffic, logs) pass on as they arrive without
// holding a pool worker, and the connection closes after the reply.
#include <poll.h>

#include <memory>

#include <fmt/format.h>

#include "base/json.h"
#include "httpapi/coreproxy/coreproxy.h"
#include "httpapi/coreproxy/sockio.h"
#include "httpapi/frame/server.h"
#include "httpclient/dial.h"
#include "httpclient/exchange.h"
#include "httpclient/url.h"

namespace quorlan::httpapi {

namespace hc = httpclient;

namespace {

// A client that takes no byte of the reply for this long is dropped.
constexpr std::chrono::seconds kClientWriteLimit{60};
// How often a reply that is still coming checks that its client is there.
constexpr std::chrono::milliseconds kClientCheck{200};

// Fields that describe one connection, never forwarded either way.
bool hopByHop(std::string_view name) {
  for (std::string_view h : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authorization", "TE", "Trailer",
                             "Transfer-Encoding", "Upgrade", "Content-Length"}) {
    if (EqualFold(name, h)) return true;
  }
  return false;
}

// The call as the core must see it: the controller secret in place of the
// caller's credentials, no cookies.
hc::Outgoing outgoing(const Request& req, const Upstream& upstream) {
  hc::Outgoing out;
  out.method = req.method;
  out.headers.push_back("Host: " + upstream.Address());
  out.headers.push_back("Authorization: Bearer " + upstream.secret);
  for (const auto& [name, value] : req.headers.All()) {
    if (EqualFold(name, "Host") || EqualFold(name, "Authorization") || EqualFold(name, "Cookie") || hopByHop(name)) {
      continue;
    }
    out.headers.push_back(name + ": " + value);
  }
  out.body = req.body;
  out.sendLength = !req.body.empty() || req.headers.Has("Content-Length");
  return out;
}

// Writes the core's reply to the client as it arrives: with the core's
// length when it gave one, else in chunks (or up to the close for an
// HTTP/1.0 client).
class ClientWriter {
 public:
  ClientWriter(int fd, bool http10, bool head) : fd_(fd), http10_(http10), head_(head) {}

  bool Head(int status, const hc::Fields& fields) {
    const bool noBody = head_ || status == 204 || status == 304 || (status >= 100 && status < 200);
    std::string length = hc::FieldValue(fields, "Content-Length");
    chunked_ = !noBody && length.empty() && !http10_;
    std::string text = fmt::format("{} {} {}\r\n", http10_ ? "HTTP/1.0" : "HTTP/1.1", status, StatusText(status));
    for (const auto& [name, value] : fields) {
      if (!hopByHop(name)) text += name + ": " + value + "\r\n";
    }
    if (!length.empty()) text += "Content-Length: " + length + "\r\n";
    if (chunked_) text += "Transfer-Encoding: chunked\r\n";
    text += "Connection: close\r\n\r\n";
    headWritten_ = true;
    return send(text);
  }

  bool Body(std::string_view piece) {
    if (!chunked_) return send(piece);
    return send(fmt::format("{:x}\r\n", piece.size())) && send(piece) && send("\r\n");
  }

  void End() {
    if (chunked_) send("0\r\n\r\n");
  }

  bool HeadWritten() const { return headWritten_; }

 private:
  bool send(std::string_view data) { return coreproxy::sendAll(fd_, data, kClientWriteLimit); }

  int fd_;
  bool http10_, head_;
  bool chunked_ = false;
  bool headWritten_ = false;
};

// True while the client has not closed or reset its side.
bool clientThere(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
}

void relayReply(int clientFd, hc::Conn& core, const hc::Url& url, const hc::Outgoing& out, bool http10,
                std::chrono::milliseconds idleLimit) {
  ClientWriter writer(clientFd, http10, out.method == "HEAD");
  // The client sends nothing more, so the relay is idle while the core is.
  Clock::time_point lastByte = Clock::now();
  hc::Receiver rx;
  rx.onHeaders = [&](int status, const hc::Fields& fields) {
    lastByte = Clock::now();
    return writer.Head(status, fields);
  };
  rx.onBody = [&](std::string_view piece) {
    lastByte = Clock::now();
    return writer.Body(piece);
  };
  hc::Watch watch;
  watch.check = [clientFd, &lastByte, idleLimit]() -> std::optional<Error> {
    if (!clientThere(clientFd)) return Error("client went away");
    if (Clock::now() - lastByte >= idleLimit) return Error("no byte from the core for too long");
    return std::nullopt;
  };
  watch.next = [] { return Clock::now() + kClientCheck; };
  hc::Outcome outcome = hc::Exchange(watch, core, url, out, rx);
  if (outcome.complete) {
    writer.End();
  } else if (!writer.HeadWritten() && !outcome.anyByte) {
    Response res;
    writeJSON(res, 502, Json{{"error", "core not running"}});
    coreproxy::sendAll(clientFd,
                       fmt::format("HTTP/1.1 502 Bad Gateway\r\nContent-Type: application/json; charset=utf-8\r\n"
                                   "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                   res.body.size(), res.body),
                       kClientWriteLimit);
  }
}

}  // namespace

void proxyToCore(Request& req, Response& res, const Upstream& upstream) {
  hc::Url url{"http", upstream.host, static_cast<uint16_t>(upstream.port), upstreamTarget(req)};
  hc::Outgoing out = outgoing(req, upstream);
  if (auto ok = hc::CheckOutgoing(out); !ok) return writeJSON(res, 400, Json{{"message", "bad request"}});
  hc::DialOptions dial;
  dial.connectTimeout = upstream.connectTimeout;
  hc::Watch watch;
  watch.ctx = req.ctx;
  auto dialled = hc::Dial(watch, url, dial);
  if (!dialled) return writeJSON(res, 502, Json{{"error", "core not running"}});
  std::shared_ptr<hc::Conn> core(std::move(*dialled));
  const bool http10 = req.version == "HTTP/1.0";
  res.takeover = [core, url, out = std::move(out), http10, idleLimit = upstream.idleLimit](int fd, std::string) {
    coreproxy::OwnedFd client(fd);
    coreproxy::setBlocking(fd);
    relayReply(client.get(), *core, url, out, http10, idleLimit);
  };
}

}  // namespace quorlan::httpapi
