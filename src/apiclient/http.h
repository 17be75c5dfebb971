// The HTTP transport shared by the panel calls, the plan download and the
// DNS-over-HTTPS queries, over the project's HTTP/1.1 client: every transfer
// observes a Context and its own timers, with bounded buffers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorlan::apiclient {

// Causes with which the download timers end a transfer.
extern const Sentinel kNoResponse;  // "no response"
extern const Sentinel kStalled;     // "stalled"

// Reply headers of the final response; names compared without case.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // The first value of `name`, or "".
  std::string Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return items_; }
  void Clear() { items_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// A failure below HTTP (resolve, connect, TLS, reset). The text never holds
// the request URL, which may carry a token.
struct TransportError : ErrorDetail {
  bool dialFailed = false;  // no connection could be made at all
};

// A redirect about to be followed, as the redirect check sees it.
struct RedirectHop {
  std::string firstHost;   // host of the request's first URL
  std::string nextScheme;  // scheme of the new target, lower case
  std::string nextHost;    // host of the new target
  long followed = 0;       // redirects already followed
  // Numeric addresses (as httpclient::DialOptions::checkAddress gives them)
  // that the first request went to and that the new target is about to be
  // connected to; "" when not known: through a proxy, and for nextAddress
  // when the check runs before the target is dialled.
  std::string firstAddress;
  std::string nextAddress;
};
// An error text refuses the redirect (and fails the request with that text).
// It is asked once before the redirect is followed, and again with each
// address of the new target before a connection to it is made (or before a
// kept connection to it is used): a name decides nothing about where it
// leads. Through a proxy only the first ask happens, as the proxy makes the
// connection.
using RedirectCheck = std::function<std::optional<std::string>(const RedirectHop&)>;

struct TransportOptions {
  bool useDoH = false;                              // resolve host names through resolveDoH first
  std::chrono::milliseconds connectTimeout{8000};   // TCP connect and TLS handshake
  std::string caFile;                               // extra trusted roots (PEM); "" for none
  std::optional<std::string> connectTo;             // "ip:port" every request is dialled to
  bool tls12Min = false;                            // refuse TLS below 1.2
  long maxRedirects = 10;                           // 0 follows none; below 0 without limit
  size_t maxIdle = 16;                              // idle connections kept (60 s at most)
  bool noReuse = false;                             // a connection per request, closed after it
  std::optional<std::string> proxy;                 // "host:port" of an HTTP proxy for every request
  RedirectCheck checkRedirect;                      // consulted for each redirect (see RedirectCheck)
};

struct Request {
  std::string method = "GET";  // GET or POST
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // POST body
  size_t limit = 1 << 20;            // body bytes kept; reading stops there (encoded bytes are bounded too)
  Clock::duration timeout{0};        // whole request, 0 for none
  // Download timers, 0 for off: no reply headers within `noResponse` ends the
  // context with kNoResponse; no body byte for `stall` ends it with kStalled.
  Clock::duration noResponse{0};
  Clock::duration stall{0};
};

struct Response {
  long status = 0;
  bool headersDone = false;  // the final reply's headers arrived
  Headers headers;
  std::string body;          // at most Request::limit bytes
  bool truncated = false;    // the reply had more than `limit` bytes (or, encoded, more than such a body needs)
  std::optional<Error> error;  // failure or cancellation; body holds what arrived
};

// One transport: options plus a pool of idle connections. Safe to use from
// several threads; each request takes an idle connection from the pool or
// dials its own.
class Transport {
 public:
  explicit Transport(TransportOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Runs the request under `ctx`. The timers of `req` cancel `ctx` itself
  // (with their cause), so callers give each download a context of its own.
  Response Do(const ContextPtr& ctx, const Request& req) const;

  const TransportOptions& Options() const { return options_; }

 private:
  struct Impl;
  struct Pin;
  Response perform(const ContextPtr& ctx, const Request& req, const Pin* pin, Clock::time_point start) const;

  TransportOptions options_;
  std::unique_ptr<Impl> impl_;
};

// True when `host` is an IP literal (IPv6 with or without brackets).
bool isIPLiteral(std::string_view host);

}  // namespace quorlan::apiclient
