// Listeners: serve one handler tree on a TCP address or a Unix socket.
//
// One I/O thread per listener reads requests asynchronously, so an idle
// keep-alive connection costs a socket and a small buffer, never a thread.
// Each request's handler runs in a task of its own; the reply is written
// back by the I/O thread. Limits are explicit: header size, a body limit
// chosen per request path, and an optional header-read time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpapi/http.h"

namespace quorlan::httpapi {

inline constexpr size_t kDefaultHeaderLimit = 32 * 1024;

struct ServeOptions {
  // Request line plus header section, in bytes; beyond it the reply is 431.
  size_t headerLimit = kDefaultHeaderLimit;
  // Body limit for one request, given its method and path (as received).
  // A longer body is not read: the handler sees `bodyTooLarge` and the
  // connection closes after the reply. Unset: kDefaultBodyLimit.
  std::function<size_t(std::string_view method, std::string_view path)> bodyLimit;
  // Time allowed for a request's header section, counted from the
  // connection's start for its first request and from the first byte for
  // later ones; zero = none. The connection is closed when it passes.
  std::chrono::milliseconds headerTimeout{0};
};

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
inline constexpr std::chrono::seconds kControlHeaderTimeout{10};
UnixSocketOptions ControlSocketOptions();
// The fnOS gateway socket: mode 0660.
UnixSocketOptions GatewaySocketOptions();

class Listener {
 public:
  // Binds "host:port" ("[::1]:port", ":port" for every address; port 0
  // picks a free one) and starts serving in its own thread.
  static Result<std::unique_ptr<Listener>> ListenTCP(const std::string& address, Handler handler,
                                                     ServeOptions options = {});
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

  struct Impl;

 private:
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorlan::httpapi
