// The controller operations the daemon keeps for itself.
#include <nlohmann/json.hpp>

#include "httpapi/coreproxy/coreproxy.h"

namespace quorlan::httpapi {

namespace {

constexpr const char* kManagedUpdate = "该操作由 Quorlan 管理，请在 Quorlan 页面中更新";
constexpr const char* kManaged = "该操作由 Quorlan 管理";
constexpr const char* kSettingsPage = "该设置请在 Quorlan 设置页中修改";
constexpr const char* kBadRequest = "bad request";

// PATCH /configs may change only the mode and the log level; the rest of the
// configuration is the daemon's, rebuilt from its settings.
std::string judgeConfigPatch(const Request& req) {
  // The LAN door reads at most 65536 bytes of a controller call's body; a
  // longer one arrives unread.
  if (req.bodyTooLarge) return kBadRequest;
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return kBadRequest;
  for (const auto& [key, value] : body.items()) {
    if (key != "mode" && key != "log-level") return kSettingsPage;
  }
  return "";
}

}  // namespace

std::string coreDenied(Request& req) {
  const std::string path = CleanPath(req.path);
  std::string method = req.method;
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Core, dashboard and geodata updates are the daemon's jobs.
  if (path.starts_with("/upgrade") || path == "/restart" || path.starts_with("/restart/") ||
      path.starts_with("/configs/geo")) {
    return kManagedUpdate;
  }
  if (path == "/configs" && method == "PUT") return kManaged;
  if (path == "/configs" && method == "PATCH") return judgeConfigPatch(req);
  return "";
}

}  // namespace quorlan::httpapi
