// Listeners: serve one handler tree on a TCP address or a Unix socket.
//
// A listener's event loop reads requests asynchronously, so an idle
// keep-alive connection costs a socket and a timer, never a thread. The
// loop's threads (one when idle, as many as the machine has cores under
// load, more while handlers block) run each handler on the thread that read
// its request and write the reply back. Limits are explicit: header size, a
// body limit the door decides from the request's head, time limits for
// everything but a running handler, and caps on the connections of LAN
// callers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpapi/frame/http.h"

namespace quorlan::httpapi {

inline constexpr size_t kDefaultHeaderLimit = 32 * 1024;

struct ServeOptions {
  // Request line plus header section, in bytes; beyond it the reply is 431.
  size_t headerLimit = kDefaultHeaderLimit;
  // The body a request may bring, asked with its head before the body is
  // read. A longer body, and any body where it says 0, is not read: the
  // handler sees `bodyTooLarge` and the connection closes after the reply.
  // Unset: kDefaultBodyLimit.
  BodyLimiter bodyLimit;
  // Time limits; zero = none. None of them runs while a handler works.
  // The header section, counted from the connection's start for its first
  // request and from the first byte for later ones.
  std::chrono::milliseconds headerTimeout{0};
  // The body, counted from the end of the header section.
  std::chrono::milliseconds bodyTimeout{0};
  // The body's limit for one request, decided from its head as `bodyLimit`
  // is (a door may give callers it has not authenticated less time); unset:
  // `bodyTimeout`.
  std::function<std::chrono::milliseconds(const Request& head)> bodyTimeoutFor;
  // A keep-alive connection waiting for its next request.
  std::chrono::milliseconds idleTimeout{0};
  // Writing a reply.
  std::chrono::milliseconds writeTimeout{0};
  // Open TCP connections in all and per source (SourceKey); 0 = no bound.
  // Loopback callers count only with `capLocal` (the API's doors leave
  // local callers unbounded; the LAN web UI counts every source). Unix
  // sockets are never counted. A connection beyond them is closed as soon
  // as it is accepted.
  size_t maxConns = 0;
  size_t maxConnsPerSource = 0;
  bool capLocal = false;
  // The TCP peers admitted at all, by address ("192.168.1.20", "::1"; an
  // IPv4-mapped address in its IPv4 form); unset: every peer. Others are
  // closed as soon as they are accepted.
  std::function<bool(const std::string& ip)> allowSource;
  // How a dropped connection is told in the debug log:
  // "<logName>: dropped connection from <ip> (<refusedSource>)".
  std::string logName = "http";
  std::string refusedSource = "not an admitted source";
};

// The bounds of every door of the control API: 10 s for a header section,
// 60 s for a body, 120 s idle between requests, 60 s to write a reply, and
// at most 256 connections of LAN callers, 32 per source.
inline constexpr std::chrono::seconds kHeaderTimeout{10};
inline constexpr std::chrono::seconds kBodyTimeout{60};
inline constexpr std::chrono::seconds kIdleTimeout{120};
inline constexpr std::chrono::seconds kWriteTimeout{60};
inline constexpr size_t kMaxLANConns = 256;
inline constexpr size_t kMaxLANConnsPerSource = 32;
ServeOptions DoorOptions(BodyLimiter bodyLimit);

struct UnixSocketOptions {
  unsigned mode = 0660;
  // When set and the group exists, the socket is given to root and that group.
  std::string group;
  // Apply `mode` only when `group` exists (the server's control socket).
  bool modeOnlyWithGroup = false;
  // Name in log lines: "<name> chmod: <error>".
  std::string name = "socket";
};

// The server edition's control socket: 10 s to read a request's header; the
// socket goes to root and the `quorlan` group with mode 0660 when that group
// exists.
inline constexpr std::chrono::seconds kControlHeaderTimeout = kHeaderTimeout;
UnixSocketOptions ControlSocketOptions();
// The fnOS gateway socket: mode 0660.
UnixSocketOptions GatewaySocketOptions();

class Listener {
 public:
  // Binds "host:port" ("[::1]:port", ":port" for every address; port 0
  // picks a free one) and starts serving in its own thread.
  static Result<std::unique_ptr<Listener>> ListenTCP(const std::string& address, Handler handler,
                                                     ServeOptions options = {});
  // Serves on `fd`, a TCP socket already bound and listening, which the
  // listener owns from now on (closed also when this fails).
  static Result<std::unique_ptr<Listener>> ServeTCP(int fd, Handler handler, ServeOptions options = {});
  // Creates the parent directory (0755) when missing, removes a leftover
  // socket file (a socket that still answers belongs to a running server and
  // is an error), listens, then sets the mode and group.
  static Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path, Handler handler,
                                                      ServeOptions options = {}, UnixSocketOptions unix = {});

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Stops accepting, closes idle connections, lets requests in progress
  // finish within `limit`, then cuts the rest (their contexts are
  // cancelled). A Unix listener removes its socket file. An error tells that
  // the limit passed with requests still running. Safe to call twice.
  Result<void> Shutdown(Clock::duration limit);

  // "127.0.0.1:40123" (the port actually bound) or the socket path.
  const std::string& Address() const;
  // Open connections, for tests and diagnostics.
  size_t Connections() const;
  // Bytes taken from the connections' sockets so far, for tests and
  // diagnostics.
  uint64_t BytesRead() const;

  struct Impl;

 private:
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  static std::shared_ptr<Impl> makeTCPImpl(Handler handler, ServeOptions options);
  static Result<std::unique_ptr<Listener>> startTCP(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorlan::httpapi
