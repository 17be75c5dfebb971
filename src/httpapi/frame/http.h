// The request and response records every handler of the control API sees.
//
// The listener (serve.cpp) reads a whole request, including its body up to
// the route's limit, into a Request, runs the handler tree in a task of its
// own and writes the Response it filled. Handlers never see the socket, so
// route code and its tests compile without the HTTP library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace quorlan::httpapi {

// Body limit of a request no route claims.
inline constexpr size_t kDefaultBodyLimit = 64 * 1024;

enum class Transport { TCP, Unix };

// Header list with case-insensitive lookup; the order of arrival is kept.
class Headers {
 public:
  // First value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of `name` with one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Which door admitted a request. Only the door wrappers set these; no header
// or parameter a client sends can.
struct Markers {
  bool gateway = false;      // the fnOS gateway wrapper
  bool localSocket = false;  // the server edition's control socket wrapper
  bool webUI = false;        // the LAN web UI gate
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // decoded path, no query
  std::string rawPath; // path as received (escaped form); "" once a wrapper rewrote `path`
  std::string query;   // raw query text after '?', without '?'
  std::string version = "HTTP/1.1";
  Headers headers;
  std::string host;        // the Host header
  std::string remoteAddr;  // "ip:port" ("[v6]:port") for TCP, "@" for a Unix socket
  Transport transport = Transport::TCP;
  std::string body;
  // True when the body was longer than the route's limit: `body` is then
  // empty and the connection is closed after the reply.
  bool bodyTooLarge = false;
  // Ends when the client goes away or the server is forced down.
  ContextPtr ctx = Context::Background();
  Markers markers;

  // The first value of query parameter `name`, "" when absent.
  std::string Query(std::string_view name) const;
  // Every value of query parameter `name`, in order.
  std::vector<std::string> QueryValues(std::string_view name) const;
  // The first cookie called `name`, or nullopt.
  std::optional<std::string> Cookie(std::string_view name) const;
  // Path plus "?query" when there is one (as received).
  std::string URI() const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Ask the listener to close the connection after this reply.
  bool close = false;
  // Connection takeover (tunnels, streamed replies): when set, the listener
  // writes nothing, gives up the connection and calls this in a thread of
  // its own (never a loop thread, so a long-lived tunnel holds up no other
  // request) with the socket descriptor (now the callee's to close; it may
  // be in non-blocking mode) and the bytes already read from the client
  // beyond the request. A connection that closed before the reply drops the
  // function uncalled, so what it captured must clean up on destruction.
  std::function<void(int fd, std::string buffered)> takeover;

  void Write(int code, std::string contentType, std::string text);
};

using Handler = std::function<void(Request&, Response&)>;

// How much body a door lets a request bring, decided from the request's head
// alone (method, path, query, headers, peer, door markers) before any byte of
// the body is read: the most bytes it may hold, or 0 when the door answers
// without reading a body at all.
using BodyLimiter = std::function<size_t(const Request& head)>;

// The most body a caller that is neither a trusted transport nor holds a
// valid session may bring, whatever the route allows.
inline constexpr size_t kUntrustedBodyLimit = 64 * 1024;

// Percent-decoding of a URL path ('+' stays '+'); nullopt on a bad escape.
std::optional<std::string> PathUnescape(std::string_view text);
// Query decoding: '+' is a space. A bad escape keeps the text as it is.
std::string QueryUnescape(std::string_view text);
std::string QueryEscape(std::string_view text);
// Lexical clean of a slash path: '/' prepended, '.' and '..' resolved,
// duplicate slashes removed. Never climbs above '/'.
std::string CleanPath(std::string_view path);
// Standard reason phrase ("Not Found").
const char* StatusText(int code);
// Lower-cases ASCII.
std::string Lower(std::string_view text);
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace quorlan::httpapi
