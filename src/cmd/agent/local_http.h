// The command lines' HTTP client of their own daemon: loopback TCP or a
// Unix socket, one request, a whole-call time limit, a bounded reply.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorlan::agent {

struct LocalRequest {
  std::string method = "GET";
  std::string url;         // http://127.0.0.1:<port>/path or http://quorlan/path
  std::string unixSocket;  // when set, every connection goes to this socket
  std::vector<std::string> headers;
  std::string body;
  bool hasBody = false;
  std::chrono::seconds timeout{240};
  size_t limit = 16 << 20;  // reply bytes kept
};

struct LocalReply {
  long status = 0;
  std::string body;
};

// What went wrong below HTTP.
struct LocalCallError : ErrorDetail {
  bool timedOut = false;
  bool permissionDenied = false;
  bool notRunning = false;  // no socket, or the connection was refused
};

Result<LocalReply> LocalCall(const LocalRequest& req);

}  // namespace quorlan::agent
