// Dialing a connection: TCP (to the URL's host, to pinned addresses, or to a
// fixed "connect-to" address), TLS over it for https, or a Unix socket.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "httpclient/url.h"
#include "httpclient/watch.h"

namespace quorlan::httpclient {

class Conn;
struct ConnDeleter {
  void operator()(Conn* c) const;
};
using ConnPtr = std::unique_ptr<Conn, ConnDeleter>;

// Trust and protocol settings of TLS connections; the OpenSSL context is
// built on first use and shared by every connection dialled with it.
struct TlsOptions {
  std::string caFile;     // extra trusted roots (PEM) beside the system's; "" for none
  bool tls12Min = false;  // refuse TLS below 1.2
};

class TlsConfig {
 public:
  explicit TlsConfig(TlsOptions options);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct DialOptions {
  std::string unixSocket;                  // when set, every connection goes to this socket
  std::optional<std::string> connectTo;    // "host:port" dialled instead of the URL's; TLS name stays the URL's
  // "host:port" of an HTTP proxy every connection goes to: https origins are
  // reached through a CONNECT tunnel, plain http requests are written to the
  // proxy itself (with absolute-form targets, the caller's part).
  std::optional<std::string> httpProxy;
  std::vector<std::string> pinned;         // addresses of the URL's host, tried in order instead of resolving
  std::chrono::milliseconds connectTimeout{0};  // TCP connect plus TLS handshake; 0 for none
  bool keepAlive = false;                  // TCP keep-alive probes (idle and interval 30 s)
  const TlsConfig* tls = nullptr;          // required for https
  // Consulted with each TCP address (numeric; IPv6 without a zone, an
  // IPv4-mapped one as "::ffff:a.b.c.d") before a connection to it is tried,
  // so a caller can refuse a peer by where a name really led. An error text
  // skips the address; when every address was skipped the dial fails with
  // that text, and nothing was connected. It sees what is dialled: the
  // connect-to or proxy address when one is set.
  std::function<std::optional<std::string>(const std::string& address)> checkAddress;
};

// A failure to set up the connection.
struct DialError : ErrorDetail {
  int sysErrno = 0;         // errno of the last connect, 0 when not from connect
  bool dialFailed = false;  // no connection was made at all (resolve, connect, connect timeout)
  bool timedOut = false;    // the connect timeout passed
};

// Dials `url`'s origin as the options say. Errors never hold the URL.
Result<ConnPtr> Dial(const Watch& watch, const Url& url, const DialOptions& options);

// The numeric TCP address `conn` was dialled to, as checkAddress saw it; ""
// for a Unix socket.
const std::string& PeerAddress(const Conn& conn);

// The pool key of connections dialled this way to `url`'s origin.
std::string ConnKey(const Url& url, const DialOptions& options);

}  // namespace quorlan::httpclient
