// The command line's client of its daemon: HTTP over the control socket,
// one request per call, a whole-call limit of 240 s, texts for users.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quorlan::agent::server {

inline constexpr const char* kDefaultSocket = "/run/quorlan/quorlan.sock";
inline constexpr size_t kReplyLimit = 16 << 20;

class APIClient {
 public:
  explicit APIClient(std::string sock, std::chrono::seconds limit = std::chrono::seconds(240))
      : sock_(std::move(sock)), limit_(limit) {}

  // The socket from QUORLAN_SOCK, else the default.
  static APIClient New();

  // One request; `body` is sent as JSON when given. The reply's JSON, or a
  // user-facing error: the daemon's `error` text (translated), "HTTP n", or
  // the transport failure worded by dialErr.
  Result<Json> Call(std::string_view method, std::string_view path, const std::optional<Json>& body = std::nullopt);
  // The same, keeping the reply's bytes as they came.
  Result<std::string> CallRaw(std::string_view method, std::string_view path,
                              const std::optional<Json>& body = std::nullopt);

  const std::string& Socket() const { return sock_; }

 private:
  std::string sock_;
  std::chrono::seconds limit_;
};

// How the host starts services: "systemd", "openrc" or "" (`root` prefixes
// the probed directories, for tests).
std::string serviceInit(const std::string& root = "");

// A failure to reach the daemon in the user's words.
Error dialErr(const Error& err);

// The daemon's own English texts in the user's language.
std::string translateErr(const std::string& text);

}  // namespace quorlan::agent::server
