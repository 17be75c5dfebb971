// Caller trust: the router's local key, the name tests, and the wrappers
// that stand in front of the API tree at each door (router split, LAN
// handler, fnOS gateway, server control socket).
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "httpapi/frame/http.h"
#include "platform/platform.h"

namespace quorlan::httpapi {

inline constexpr const char* kLocalKeyPath = "/var/run/quorlan-api.key";
inline constexpr const char* kRpcdBridge = "/usr/libexec/rpcd/quorlan";
inline constexpr const char* kLuciBridge = "/usr/lib/lua/luci/controller/quorlan.lua";

// The router's local API key. Loopback callers present it as `local_key`
// while the LuCI bridges send it.
class LocalKey {
 public:
  struct bridgeStamp {
    std::time_t modSec = 0;
    long modNsec = 0;
    long long size = 0;
    bool sendsKey = false;
  };

  LocalKey(std::string key, std::vector<std::string> bridges) : key_(std::move(key)), bridges_(std::move(bridges)) {}

  const std::string& key() const { return key_; }
  // `local_key` occurs exactly once and equals the key (constant time).
  bool presented(const Request& req) const;
  // Whether loopback callers must present the key: true unless an existing
  // bridge file does not mention the key file. Logs each change of state.
  bool Required();

 private:
  const std::string key_;
  const std::vector<std::string> bridges_;
  std::mutex mu_;
  std::map<std::string, bridgeStamp> seen_;
  int logged_ = 0;  // 0 none yet, 1 required, -1 not required
};

// Makes a fresh key and writes it to `path`. The key comes back even when
// the write failed, with the error beside it.
std::pair<std::shared_ptr<LocalKey>, std::optional<Error>> NewLocalKey(
    const std::string& path = kLocalKeyPath, std::vector<std::string> bridges = {kRpcdBridge, kLuciBridge});
// Writes the key through a private temporary file and a rename (mode 0600);
// the directory is created with 0755 when missing.
Result<void> writeKeyFile(const std::string& path, const std::string& key);
// The key in the file, trimmed; "" when the content is not 48 lowercase hex
// characters. Only a read failure is an error.
Result<std::string> ReadLocalKey(const std::string& path = kLocalKeyPath);

// The process's key, published once at start and read by every request.
void PublishLocalKey(std::shared_ptr<LocalKey> key);
std::shared_ptr<LocalKey> CurrentLocalKey();

// Loopback peer, loopback Host, a key exists, and it is presented or not
// (yet) required.
bool LocalCaller(const Request& req);

bool isLoopback(std::string_view remoteAddr);
bool LoopbackHost(std::string_view host);
bool localHost(std::string_view host);

// Local callers go to `full`, everyone else to `lan`; the limiter asks the
// same side.
Handler RouterSplit(Handler full, Handler lan);
BodyLimiter RouterSplitLimiter(BodyLimiter full, BodyLimiter lan);

// The page of the router's and NAS's LAN port that sends users to LuCI or
// the fnOS desktop, and its small JSON status.
Handler MovedHandler(platform::Edition edition = platform::Current());

struct LANOptions {
  Handler moved;                // "/", "/index.html", "/api/status"
  std::string dashDir;          // dashboard files under /ui/; "" = none
  // Extracts a downloaded dashboard archive into dashDir when /ui/ finds no
  // index.html there (the manager's EnsureDashboardExtracted); may be empty.
  std::function<void()> ensureDashboard;
  // The core controller branch: a request whose bearer token passes
  // `checkDashSecret` goes to `core` (refused paths, relay). Without both,
  // every controller path is refused.
  std::function<bool(const std::string& token)> checkDashSecret;
  Handler core;
};
Handler LANHandler(LANOptions options);
// Only a core controller path with the dashboard secret takes a body, of at
// most kDefaultBodyLimit; every other LAN answer is given without one.
BodyLimiter LANBodyLimiter(LANOptions options);

// Bearer token of a dashboard request: the Authorization header, else the
// `token` query parameter.
std::string bearerToken(const Request& req);

Handler gatewayWrap(std::string prefix, Handler tree);
BodyLimiter gatewayLimiter(std::string prefix, BodyLimiter tree);
Handler localWrap(Handler tree);
BodyLimiter localLimiter(BodyLimiter tree);

}  // namespace quorlan::httpapi
