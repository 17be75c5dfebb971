// The status record every front end shows, and the node operations that
// pass through to the core's controller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/store.h"

namespace quorlan::manager {

// The defaults are the service plan's brief, returned unchanged for it and for an unknown profile
// id.
struct ProfileBrief {
  std::string id = "quorlan";
  std::string name = "Quorlan";
  std::string kind = "quorlan";
  std::optional<store::SubInfo> sub_info;
};

struct WebUIStatus {
  bool enabled = false;
  int port = 0;
  bool password_set = false;
  bool listening = false;
  std::string error;
  std::vector<std::string> urls;
};

struct ServerStatus {
  // Status always overwrites this with the shown port.
  int mixed_port = 7890;
  bool allow_lan = false;
  bool proxy_auth = false;
  bool tun = false;
  bool tun_trial = false;
  bool boot_connect = false;
  int sub_update_hours = 0;
  std::string line;
  int64_t sub_updated_at = 0;
  std::optional<WebUIStatus> webui;
};

// Empty strings, false flags, zero ports and absent optionals among these are mostly left out of
// the JSON; ToJson decides field by field.
struct Status {
  bool logged_in = false;
  std::string email;
  bool connected = false;
  bool core_running = false;
  std::string core_error;
  std::string mode;
  std::string proxy_mode;
  bool port_only = false;
  int proxy_port = 0;
  bool wan_guard = false;
  bool has_subscription = false;
  std::string core_version;
  std::string version;
  std::optional<store::SubInfo> sub_info;
  std::string crisp_id;
  bool mini = false;
  bool session_expired = false;
  std::string last_email;
  std::string platform;
  std::string lan_ip;
  ProfileBrief profile;
  std::optional<ServerStatus> server;
};

// `up` and `down` are the current rates. The other three come from the connection summary and stay
// 0 when it is unavailable.
struct TrafficStats {
  int64_t up = 0;
  int64_t down = 0;
  int64_t connections = 0;
  int64_t upload_total = 0;
  int64_t download_total = 0;
};

Json ToJson(const store::SubInfo& info);
Json ToJson(const ProfileBrief& brief);
Json ToJson(const WebUIStatus& web);
Json ToJson(const ServerStatus& server);
Json ToJson(const Status& status);
Json ToJson(const TrafficStats& traffic);

}  // namespace quorlan::manager
