// Imported profiles as the manager shows and takes them: the views of the
// control API, the input of adding and editing, the download seam, and the
// name, link and user-agent rules.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "store/profiles.h"

namespace quorlan::manager {

inline constexpr int kProfileNameMax = 64;        // characters
inline constexpr size_t kProfileUAMax = 256;      // bytes
inline constexpr int kProfileIntervalMax = 168;   // hours
inline constexpr int64_t kProfileBytes = 8 << 20;
inline constexpr int64_t kProfileBytesMini = 4 << 20;
inline constexpr const char* kSignInFirst = "请先登录 Quorlan 账号";

struct ProfileInput {
  std::string name;
  std::string url;
  std::string ua;
  int interval_hours = 0;
};

// A profile with what the list adds to it.
struct ProfileView {
  store::Profile profile;
  bool locked = false;
  bool active = false;
  bool has_content = false;
  std::string override_state;  // "on", "off" or ""
};

struct ProfileList {
  std::string active;
  std::vector<ProfileView> profiles;  // the built-in one first, then the index order
  int max_profiles = 0;
  int64_t max_bytes = 0;
  std::string default_ua;
};

Json ToJson(const ProfileView& view);
Json ToJson(const ProfileList& list);

// One profile download, as the download client answers it.
struct ProfileFetchRequest {
  std::string url;
  std::string ua;     // never empty: the default user agent when the record has none
  std::string proxy;  // "http://127.0.0.1:<port>" through the core, "" direct
  bool useDoH = false;
  int64_t maxBody = 0;
};
struct FetchedProfile {
  std::string content;
  std::optional<apiclient::UserInfo> info;  // from "subscription-userinfo"
  std::string filename;                     // offered by "Content-Disposition", cleaned
};
using ProfileFetch = std::function<Result<FetchedProfile>(const ContextPtr&, const ProfileFetchRequest&)>;

// The production download: the profile download client.
Result<FetchedProfile> FetchProfile(const ContextPtr& ctx, const ProfileFetchRequest& req);

// The rules of names, links, user agents and intervals (messages as shown).
Result<std::string> validProfileName(std::string_view name);
Result<std::string> validProfileLink(std::string_view link);
Result<std::string> validProfileUA(std::string_view ua);
Result<void> validProfileInterval(int hours);
// Equal ignoring letter case.
bool sameProfileName(std::string_view a, std::string_view b);
// "配置超过 %d MB，已拒绝" for a whole number of MiB, else in KB rounded up.
std::string profileTooBig(int64_t limit);
// The link's host without port or brackets; "" when it has none.
std::string linkHost(std::string_view link);
// Error text as a profile record keeps it: redacted, white space collapsed,
// at most 200 characters and "…".
std::string profileErrorText(std::string_view text);
// 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view data);
// A scheduled update is due (Unix seconds).
bool profileUpdateDue(const store::Profile& p, int64_t now);

}  // namespace quorlan::manager
