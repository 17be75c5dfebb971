// Client of the proxy core's REST controller: node lists, delay tests, group
// selection, proxy mode, traffic figures, connection totals and version.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace quorlan::core {

struct DelayPoint {
  std::string Time;   // "time"
  int64_t Delay = 0;  // "delay", milliseconds
};

// One node or group as the core reports it.
struct Proxy {
  std::string Name;                 // "name"
  std::string Type;                 // "type"
  std::string Now;                  // "now", left out when empty
  std::vector<std::string> All;     // "all", left out when empty
  std::vector<DelayPoint> History;  // "history", left out when empty
};

Json ToJson(const DelayPoint& p);
Json ToJson(const Proxy& p);
Result<Proxy> ProxyFromJson(const Json& j);

struct TrafficRates {
  int64_t Up = 0;    // bytes per second
  int64_t Down = 0;
};

struct ConnectionsTotals {
  int64_t Count = 0;
  int64_t UploadTotal = 0;    // bytes since the core started
  int64_t DownloadTotal = 0;
};

// The connectivity-check URL of delay tests (plain HTTP, answers 204).
inline constexpr const char* kDefaultCheckURL = "http://www.gstatic.com/generate_204";

// Reply size limits.
inline constexpr size_t kSmallBody = 64 << 10;
inline constexpr size_t kGroupDelayBody = 1 << 20;
inline constexpr size_t kConnectionsBody = 8 << 20;
inline constexpr size_t kProxiesBody = 32 << 20;

class Controller {
 public:
  Controller() = default;
  Controller(std::string addr, std::string secret) : Addr(std::move(addr)), Secret(std::move(secret)) {}

  std::string Addr;    // "127.0.0.1:<port>"
  std::string Secret;  // may be empty: then no Authorization header
  std::string CheckURL = kDefaultCheckURL;
  std::chrono::milliseconds Timeout{20000};  // per request

  Result<std::map<std::string, Proxy>> Proxies(const ContextPtr& ctx) const;
  Result<int64_t> Delay(const ContextPtr& ctx, std::string_view name) const;
  Result<std::map<std::string, int64_t>> GroupDelayAll(const ContextPtr& ctx, std::string_view group) const;
  Result<void> Select(const ContextPtr& ctx, std::string_view group, std::string_view name) const;
  Result<void> SetMode(const ContextPtr& ctx, std::string_view mode) const;
  Result<TrafficRates> Traffic(const ContextPtr& ctx) const;
  Result<void> CloseAllConnections(const ContextPtr& ctx) const;
  Result<ConnectionsTotals> ConnectionsSummary(const ContextPtr& ctx) const;
  // The core's version; a failing status or an undecodable body gives "".
  Result<std::string> Version(const ContextPtr& ctx) const;

  struct Reply {
    long status = 0;
    std::string body;
    bool truncated = false;  // more bytes arrived than the limit keeps
  };
  struct Limits {
    size_t success = kSmallBody;  // bytes kept of a reply below 300
    size_t failure = kSmallBody;  // bytes kept of any other reply
    bool firstLine = false;       // stop at the first line feed
  };

 private:
  Result<Reply> request(const ContextPtr& ctx, const char* method, const std::string& path, const std::string& body,
                        Limits limits) const;
  std::string delayQuery() const;
};

// Percent-encodes `s` as one path segment: letters, digits and - _ . ~ $ & + : = @
// stay, every other byte becomes %XX (upper-case hex).
std::string PathSegmentEscape(std::string_view s);
// Query-component encoding: blank as '+', letters, digits and - _ . ~ stay.
std::string QueryEscape(std::string_view s);

}  // namespace quorlan::core
