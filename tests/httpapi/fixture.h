// Shared pieces of the httpapi tests: a fake manager, in-process calls of a
// handler tree, and a raw HTTP client for the listener tests.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "httpapi/frame/http.h"
#include "httpapi/frame/server.h"
#include "logx/log.h"

namespace quorlan::httpapi::testing {

class FakeManager : public ManagerView {
 public:
  Json Status(const ContextPtr&) override { return Json{{"platform", "test"}, {"running", false}}; }
};

// Logs stay in memory (debug on, so the request lines are kept too).
inline void quietLogs() {
  static bool once = [] {
    logx::SetDebug(true);
    logx::SetFile("");
    logx::SetStderr(false);
    return true;
  }();
  (void)once;
}

struct Call {
  std::string method = "GET";
  std::string target = "/";  // path plus optional "?query"
  std::string remote = "127.0.0.1:50000";
  std::string host = "127.0.0.1:9091";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Transport transport = Transport::TCP;
};

inline Request makeRequest(const Call& c) {
  Request req;
  req.method = c.method;
  size_t q = c.target.find('?');
  req.rawPath = c.target.substr(0, q);
  req.path = PathUnescape(req.rawPath).value_or(req.rawPath);
  if (q != std::string::npos) req.query = c.target.substr(q + 1);
  req.host = c.host;
  if (!c.host.empty()) req.headers.Add("Host", c.host);
  for (const auto& [k, v] : c.headers) req.headers.Add(k, v);
  req.remoteAddr = c.remote;
  req.transport = c.transport;
  req.body = c.body;
  return req;
}

inline Response call(const Handler& h, const Call& c) {
  Request req = makeRequest(c);
  Response res;
  h(req, res);
  return res;
}

inline Json bodyJSON(const Response& res) {
  auto j = ParseFirstJson(res.body);
  return j ? *j : Json();
}

}  // namespace quorlan::httpapi::testing
