/*
 * Opens a client connection over a Unix socket, plain TCP, or TLS on TCP, optionally through a
 * connect-to address or an HTTP proxy with a CONNECT tunnel. Each asynchronous step (lookup,
 * connect, tunnel, handshake) runs on the connection's own io_context through Loop::Run. All steps
 * share one deadline taken from connectTimeout, and the cancel callback closes the socket to abort
 * the pending operation. Failures carry a DialError detail with the errno and flags saying whether
 * the dial itself failed or timed out. Dial turns exceptions from socket or TLS setup into errors
 * of the same form.
 */
#include "httpclient/dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "httpclient/conn.h"
#include "httpclient/lookup.h"
#include "httpclient/loop.h"
#include "httpclient/tls.h"

namespace quorlan::httpclient {

namespace {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;

// One stream kind behind the Conn interface.
template <class Stream>
class StreamConn final : public Conn {
 public:
  // The stream is built on this connection's io_context, followed by any extra arguments; TlsConn
  // passes the SSL context here.
  template <class... Args>
  explicit StreamConn(Args&&... args) : stream(Io(), std::forward<Args>(args)...) {}

  void ReadSome(ReplyBuffer& buf, ReplyParser& parser, IoHandler h) override {
    boost::beast::http::async_read_some(stream, buf, parser, std::move(h));
  }
  void WriteAll(asio::const_buffer buf, IoHandler h) override { asio::async_write(stream, buf, std::move(h)); }
  // Closing the lowest layer cancels pending reads and writes on every layer. A close error is
  // ignored because the connection is discarded anyway.
  void Close() override {
    error_code ignored;
    stream.lowest_layer().close(ignored);
  }
  int NativeHandle() override { return stream.lowest_layer().native_handle(); }

  Stream stream;
};

using TcpConn = StreamConn<tcp::socket>;
using TlsConn = StreamConn<ssl::stream<tcp::socket>>;
using UnixConn = StreamConn<unix_socket::socket>;

// Builds the detail attached to every dial error. dialFailed marks failures before a connection
// existed; timedOut marks deadline expiry.
std::shared_ptr<DialError> detail(int sysErrno, bool dialFailed, bool timedOut) {
  auto d = std::make_shared<DialError>();
  d->sysErrno = sysErrno;
  d->dialFailed = dialFailed;
  d->timedOut = timedOut;
  return d;
}

// `connected` tells a timeout during lookup or connect (dialFailed) from one during the proxy
// tunnel or TLS handshake.
Error connectTimedOut(std::chrono::milliseconds limit, bool connected) {
  return Error(fmt::format("Connection timed out after {} milliseconds", limit.count()))
      .WithDetail(detail(0, !connected, true));
}

// Keep-alive probes begin after 30 s idle and repeat every 30 s. Failures of setsockopt are
// ignored.
void setKeepAlive(int fd) {
  int one = 1;
  int secs = 30;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// The numeric text of `a` as an address check sees it: no IPv6 zone, which
// would keep a link-local address from parsing as one.
std::string addressText(const asio::ip::address& a) {
  // Rebuilding from the bytes drops the scope id, so "fe80::1%eth0" becomes "fe80::1".
  if (a.is_v6()) return asio::ip::address_v6(a.to_v6().to_bytes()).to_string();
  return a.to_string();
}

// Connects `socket` to the first address that the options' address check lets
// through and that accepts; returns the address connected to.
Result<std::string> connectAny(Loop& loop, asio::io_context& ioc, tcp::socket& socket,
                               const std::vector<tcp::endpoint>& addrs, const std::string& host, uint16_t port,
                               const DialOptions& options, Clock::time_point deadline,
                               const std::function<Error()>& onDeadline) {
  // `refused` holds the latest rejection from the address check. `tried` records whether any
  // address got past the check; if none did, the check's own text is the error.
  error_code last;
  std::optional<std::string> refused;
  bool tried = false;
  for (const auto& ep : addrs) {
    std::string address = addressText(ep.address());
    if (options.checkAddress) {
      if (auto no = options.checkAddress(address)) {
        refused = std::move(no);
        continue;
      }
    }
    tried = true;
    error_code ec;
    // One socket is reused for each address: it is closed, then reopened for that address's
    // protocol family (v4 or v6).
    socket.close(ec);
    socket.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    if (options.keepAlive) setKeepAlive(socket.native_handle());
    bool done = false;
    socket.async_connect(ep, [&](const error_code& e) {
      ec = e;
      done = true;
    });
    // A deadline or watch error ends the whole dial at once, with no later addresses tried. Only a
    // plain connect error moves on to the next address.
    if (auto err = loop.Run(ioc, [&] { return done; }, [&] { socket.close(ec); }, deadline, onDeadline)) {
      return Fail(*err);
    }
    if (!ec) return address;
    last = ec;
  }
  if (!tried && refused) return Fail(Error(std::move(*refused)).WithDetail(detail(0, false, false)));
  return Fail(Error(fmt::format("Failed to connect to {} port {}: {}", host, port, SysText(last.value())))
                  .WithDetail(detail(last.value(), true, false)));
}

// Asks the proxy on `socket` for a tunnel to `url`'s origin and reads its
// answer byte by byte, so nothing of the tunnel's own data is consumed.
Result<void> proxyTunnel(Loop& loop, asio::io_context& ioc, tcp::socket& socket, const Url& url,
                         Clock::time_point deadline, const std::function<Error()>& onDeadline,
                         const std::function<void()>& cancel) {
  constexpr size_t kMaxAnswer = 8192;
  // IPv6 hosts are bracketed: "::1" with port 443 gives "[::1]:443" in both the request line and
  // the Host header.
  std::string authority = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  authority += ":" + std::to_string(url.port);
  const std::string ask = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  error_code ec;
  bool done = false;
  asio::async_write(socket, asio::buffer(ask), [&](const error_code& e, size_t) {
    ec = e;
    done = true;
  });
  if (auto err = loop.Run(ioc, [&] { return done; }, cancel, deadline, onDeadline)) return Fail(*err);
  if (ec) return Fail(Error(fmt::format("proxy: {}", SysText(ec.value()))).WithDetail(detail(ec.value(), false, false)));

  std::string answer;
  char byte = 0;
  // One byte per read, so reading stops exactly at the blank line and no TLS bytes that follow are
  // consumed. The answer is capped at 8192 bytes.
  while (!answer.ends_with("\r\n\r\n")) {
    if (answer.size() >= kMaxAnswer) return Fail(Error("proxy: answer too long").WithDetail(detail(0, false, false)));
    done = false;
    size_t got = 0;
    socket.async_read_some(asio::buffer(&byte, 1), [&](const error_code& e, size_t n) {
      ec = e;
      got = n;
      done = true;
    });
    if (auto err = loop.Run(ioc, [&] { return done; }, cancel, deadline, onDeadline)) return Fail(*err);
    if (ec || got == 0) {
      return Fail(Error("proxy: connection closed before the tunnel was open").WithDetail(detail(0, false, false)));
    }
    answer.push_back(byte);
  }
  // "HTTP/1.1 200 Connection established"
  std::string_view line(answer.data(), answer.find("\r\n"));
  // The three characters after the first space are the status code. Any 2xx opens the tunnel,
  // while "HTTP/1.1 407 ..." is refused with at most 120 characters of the status line.
  size_t sp = line.find(' ');
  std::string_view code = sp == std::string_view::npos ? "" : line.substr(sp + 1, 3);
  if (!code.starts_with("2")) {
    return Fail(Error(fmt::format("proxy refused the tunnel: {}", line.substr(0, 120))).WithDetail(detail(0, false, false)));
  }
  return {};
}

}  // namespace

// Defined here, where Conn's full type and virtual destructor are known.
void ConnDeleter::operator()(Conn* c) const { delete c; }

// A zero-timeout poll that reports readable means either EOF or unrequested data, and either makes
// the connection unfit for reuse. A poll error also gives false.
bool Conn::IdleAndOpen() {
  pollfd p{NativeHandle(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

const std::string& PeerAddress(const Conn& conn) { return conn.peer; }

std::string ConnKey(const Url& url, const DialOptions& options) {
  std::string key = url.Origin();
  if (!options.unixSocket.empty()) key += " unix:" + options.unixSocket;
  if (options.connectTo) key += " via " + *options.connectTo;
  if (options.httpProxy) key += " proxy " + *options.httpProxy;
  return key;
}

namespace {

Result<ConnPtr> dial(const Watch& watch, const Url& url, const DialOptions& options) {
  // The TLS context first: loading the trusted roots is not part of the
  // connect time.
  boost::asio::ssl::context* sslctx = nullptr;
  // A Unix socket disables TLS even for an https URL.
  if (url.Tls() && options.unixSocket.empty()) {
    if (options.tls == nullptr) return Fail("TLS is not configured");
    auto got = options.tls->impl().Get();
    if (!got) return Fail(got.error());
    sslctx = *got;
  }

  Loop loop(watch);
  Clock::time_point deadline = Clock::time_point::max();
  // A connectTimeout of zero or less leaves the deadline unbounded.
  if (options.connectTimeout.count() > 0) deadline = Clock::now() + options.connectTimeout;
  bool connected = false;
  std::function<Error()> onDeadline = [&] { return connectTimedOut(options.connectTimeout, connected); };

  // The Unix branch ignores connect-to, the proxy and TLS, and leaves peer as "".
  if (!options.unixSocket.empty()) {
    auto conn = std::make_unique<UnixConn>();
    error_code ec;
    bool done = false;
    conn->stream.async_connect(unix_socket::endpoint(options.unixSocket), [&](const error_code& e) {
      ec = e;
      done = true;
    });
    if (auto err = loop.Run(conn->Io(), [&] { return done; }, [&] { conn->Close(); }, deadline, onDeadline)) {
      return Fail(*err);
    }
    if (ec) {
      return Fail(Error(fmt::format("Failed to connect to {}: {}", options.unixSocket, SysText(ec.value())))
                      .WithDetail(detail(ec.value(), true, false)));
    }
    ConnPtr out(conn.release());
    out->key = ConnKey(url, options);
    return out;
  }

  std::string host = url.host;
  uint16_t port = url.port;
  // connect-to replaces the host and port that are dialled; a proxy, checked after it, overrides
  // both. url.host is still used for the CONNECT request and the TLS name.
  if (options.connectTo && !SplitHostPort(*options.connectTo, host, port)) {
    return Fail(Error("bad connect-to address").WithDetail(detail(0, true, false)));
  }
  if (options.httpProxy && !SplitHostPort(*options.httpProxy, host, port)) {
    return Fail(Error("bad proxy address").WithDetail(detail(0, true, false)));
  }

  std::unique_ptr<Conn> conn;
  tcp::socket* socket = nullptr;
  TlsConn* tlsConn = nullptr;
  if (sslctx != nullptr) {
    auto c = std::make_unique<TlsConn>(*sslctx);
    tlsConn = c.get();
    socket = &c->stream.next_layer();
    conn = std::move(c);
  } else {
    auto c = std::make_unique<TcpConn>();
    socket = &c->stream;
    conn = std::move(c);
  }

  std::vector<tcp::endpoint> addrs;
  std::vector<std::string> literals;
  // Pinned addresses are used only when the dialled host is still the URL's own host.
  if (IsIPLiteral(host)) {
    literals.push_back(host);
  } else if (!options.connectTo && !options.httpProxy && !options.pinned.empty()) {
    literals = options.pinned;
  }
  for (const auto& ip : literals) {
    error_code ec;
    auto a = asio::ip::make_address(ip, ec);
    // Literals that do not parse are skipped. If none parse, the dial fails as "Could not resolve
    // host" without a lookup.
    if (!ec) addrs.emplace_back(a, port);
  }
  if (literals.empty()) {
    auto found = LookupHost(loop, conn->Io(), host, port, deadline, onDeadline,
                            [](std::string text) { return Error(std::move(text)).WithDetail(detail(0, true, false)); });
    if (!found) return Fail(found.error());
    addrs = std::move(*found);
  } else if (addrs.empty()) {
    return Fail(Error(fmt::format("Could not resolve host: {}", host)).WithDetail(detail(0, true, false)));
  }
  auto peer = connectAny(loop, conn->Io(), *socket, addrs, host, port, options, deadline, onDeadline);
  if (!peer) return Fail(peer.error());
  // From here on a timeout is reported with dialFailed false.
  connected = true;
  conn->peer = std::move(*peer);

  // The tunnel is requested only for TLS. Plain HTTP through a proxy talks to the proxy directly
  // on this connection.
  if (options.httpProxy && tlsConn != nullptr) {
    if (auto ok = proxyTunnel(loop, conn->Io(), *socket, url, deadline, onDeadline, [&] { conn->Close(); }); !ok) {
      return Fail(ok.error());
    }
  }
  if (tlsConn != nullptr) {
    SSL* ssl = tlsConn->stream.native_handle();
    // The TLS peer name is the URL's host, not the connect-to or proxy address.
    if (auto ok = SetPeerName(ssl, url.host); !ok) return Fail(ok.error());
    error_code ec;
    bool done = false;
    tlsConn->stream.async_handshake(ssl::stream_base::client, [&](const error_code& e) {
      ec = e;
      done = true;
    });
    if (auto err = loop.Run(conn->Io(), [&] { return done; }, [&] { conn->Close(); }, deadline, onDeadline)) {
      return Fail(*err);
    }
    if (ec) return Fail(Error(HandshakeFailure(ssl, ec)).WithDetail(detail(0, false, false)));
  }
  ConnPtr out(conn.release());
  out->key = ConnKey(url, options);
  return out;
}

}  // namespace

// Exceptions from socket or SSL setup become dial errors marked dialFailed.
Result<ConnPtr> Dial(const Watch& watch, const Url& url, const DialOptions& options) {
  try {
    return dial(watch, url, options);
  } catch (const std::exception& e) {  // Asio and OpenSSL setup (no descriptors left, a path too long, ...)
    return Fail(Error(fmt::format("cannot connect: {}", e.what())).WithDetail(detail(0, true, false)));
  }
}

}  // namespace quorlan::httpclient
