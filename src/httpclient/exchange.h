// One HTTP/1.1 request and its reply on a dialled connection. The reply's
// body streams to the receiver in chunks; the receiver may stop early (a
// byte limit, the first line), which leaves the connection unusable.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "httpclient/dial.h"
#include "httpclient/url.h"
#include "httpclient/watch.h"

namespace quorlan::httpclient {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The first value of `name` (compared without case), or "".
std::string FieldValue(const Fields& fields, std::string_view name);

inline constexpr size_t kMaxHeaderSection = 64 * 1024;

struct Outgoing {
  std::string method = "GET";
  std::vector<std::string> headers;  // "Name: value"; Host is added, a given Host wins
  std::string body;
  bool sendLength = false;  // send Content-Length even for an empty body
};

struct Receiver {
  // The final (non-1xx) reply's status and headers; false stops reading.
  std::function<bool(int status, const Fields& headers)> onHeaders;
  // A piece of the body as it arrives (before any content decoding); false stops reading.
  std::function<bool(std::string_view chunk)> onBody;
};

struct Outcome {
  int status = 0;
  bool anyByte = false;   // some reply byte arrived
  bool complete = false;  // the reply was read to its end
  bool reusable = false;  // complete, and the connection may carry another request
  bool stopped = false;   // the receiver stopped reading
  bool reused = false;    // the connection came from a pool
  std::optional<Error> error;  // a failure, or what the watch ended the transfer with
};

// Checks a request before it is written: the method is a token and no header
// line holds a line break.
Result<void> CheckOutgoing(const Outgoing& out);

Outcome Exchange(const Watch& watch, Conn& conn, const Url& url, const Outgoing& out, Receiver& receiver);

}  // namespace quorlan::httpclient
