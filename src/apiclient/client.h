// Client of the service's account panel: sign-in, get-subscription and the
// plan download, over several panel bases with fail-over.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/http.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "domains/domains.h"

namespace quorlan::apiclient {

// The panel no longer accepts the stored session. Test with Is(), never by text.
extern const Sentinel ErrSessionExpired;  // "panel session expired"

// Traffic figures of an account (bytes; Expire in Unix seconds, 0 for none).
struct UserInfo {
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Expire = 0;
  bool operator==(const UserInfo&) const = default;
};
Json ToJson(const UserInfo& info);

// A 401/403 with a panel message on get-subscription; the error carrying it
// is marked ErrSessionExpired.
struct SessionError : ErrorDetail {
  int Status = 0;
  std::string Message;
};
// Any other status with a panel message on get-subscription.
struct panelError : ErrorDetail {
  int status = 0;
  std::string message;
};
// A plan download answered with a status other than 200.
struct statusError : ErrorDetail {
  int code = 0;
  std::string snippet;
};
// A plan larger than the limit.
struct tooLargeError : ErrorDetail {
  int64_t limit = 0;
};

struct LoginResult {
  std::string token;
  std::string base;  // the base that issued the token, as configured
};

struct SubscribeResult {
  std::string token;              // subscription token
  std::optional<UserInfo> info;   // traffic figures, when the panel gave any
  std::string base;               // the answering base
};

struct ClashPlan {
  std::string body;
  std::optional<UserInfo> info;  // from the subscription-userinfo header
};

// Times of the client; tests shorten them.
struct ClientTimers {
  Clock::duration perBase = std::chrono::seconds(10);      // every panel base but the last
  Clock::duration recheckDelay = std::chrono::seconds(3);  // before re-asking after a rejection
  Clock::duration request = std::chrono::seconds(30);      // one panel call
  Clock::duration noResponse = std::chrono::seconds(45);   // download: until the reply headers
  Clock::duration stall = std::chrono::seconds(30);        // download: longest silence in the body
};

inline constexpr size_t kPanelReplyLimit = 1 << 20;  // panel replies are cut here
inline constexpr int64_t kPlanLimit = 8 << 20;       // largest plan accepted

struct ProfileDownload;  // apiclient/profile.h

class Client {
 public:
  Client(domains::Config cfg, bool useDoH);
  // A client on a transport of its own kind (the profile client's).
  Client(domains::Config cfg, TransportOptions transport);

  // A client on the configuration in force (domains::Get()).
  static Client New(bool useDoH);
  static Client NewWithConfig(domains::Config cfg, bool useDoH);

  Result<LoginResult> Login(const ContextPtr& ctx, const std::string& email, const std::string& password) const;
  Result<SubscribeResult> GetSubscribe(const ContextPtr& ctx, const std::string& preferredBase,
                                       const std::string& token) const;
  Result<ClashPlan> DownloadClash(const ContextPtr& ctx, const std::string& base, const std::string& token) const;
  // A profile from a link, checked as a profile (apiclient/profile.h); an
  // empty user agent sends "clash.meta".
  Result<ProfileDownload> DownloadProfile(const ContextPtr& ctx, const std::string& link,
                                          const std::string& userAgent) const;

  const domains::Config& Config() const { return cfg_; }
  ClientTimers& Timers() { return timers_; }
  const ClientTimers& Timers() const { return timers_; }

  int64_t maxBody = 0;  // size limit of profile downloads

 private:
  Result<SubscribeResult> getSubscribe(const ContextPtr& ctx, const std::string& base, const std::string& token) const;
  Result<SubscribeResult> recheckSession(const ContextPtr& ctx, const std::string& base, const std::string& token,
                                         const Error& first) const;
  Result<ClashPlan> fetchClash(const ContextPtr& ctx, const std::string& url) const;

  domains::Config cfg_;
  // Both HTTP clients share one transport: `hc` requests carry the 30 s
  // limit, `dl` requests are governed by the download timers.
  std::shared_ptr<Transport> transport_;
  ClientTimers timers_;
};

// "vazuradoveda-router/<version> (OpenWrt; <arch>)" in every edition.
std::string userAgent();
// The processor architecture name of the build ("amd64", "arm64", "mipsle", ...).
const char* archName();

// The panel's own message in a reply body: a JSON object without a
// "success" member whose "message" is a non-empty string.
std::optional<std::string> panelMessage(std::string_view body);
bool panelAuthRejected(int status, std::string_view body);

// The preferred base first, then every panel base; duplicates (equal after
// removing trailing "/") and empty entries dropped.
std::vector<std::string> basesFrom(const std::string& preferred, const std::vector<std::string>& apiBases);

// Value of a "subscription-userinfo" header; nullopt when no field was set.
std::optional<UserInfo> ParseUserInfoHeader(std::string_view value);

// `s` without trailing "/".
std::string trimSlash(std::string_view s);

}  // namespace quorlan::apiclient
