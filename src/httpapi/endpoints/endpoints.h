// The endpoints of the control API over the manager: status and nodes,
// connection and settings, account, profile uploads. The frame (routes, callers, jobs) is
// server.h's; this binds the manager's operations to its paths.
#pragma once

#include <memory>

#include "base/error.h"
#include "httpapi/frame/server.h"
#include "httpapi/endpoints/uploads.h"
#include "manager/manager.h"

namespace quorlan::httpapi {

class WebUI;

// The frame's view of the manager.
class ManagerAdapter : public ManagerView {
 public:
  explicit ManagerAdapter(manager::Manager& m) : m_(m) {}
  // The status record, read with an 8 s limit.
  Json Status(const ContextPtr& ctx) override;

 private:
  manager::Manager& m_;
};

// Binds every endpoint built so far.
// `web`: the daemon's LAN web UI; unset, one that serves no port until
// /api/webui switches it on.
Result<void> RegisterEndpoints(Server& srv, manager::Manager& m, std::shared_ptr<WebUI> web = nullptr);

// Per group (each binds its own paths).
Result<void> registerStatusEndpoints(Server& srv, manager::Manager& m);
Result<void> registerConnectEndpoints(Server& srv, manager::Manager& m);
Result<void> registerAccountEndpoints(Server& srv, manager::Manager& m);
Result<void> registerProfileEndpoints(Server& srv, manager::Manager& m);
Result<void> registerCustomListEndpoints(Server& srv, manager::Manager& m);
// Override texts may arrive through `uploads`, the profile upload slot;
// `downloadTimes` are those of the one pending download of a text.
Result<void> registerOverrideEndpoints(Server& srv, manager::Manager& m, std::shared_ptr<UploadSlot> uploads,
                                       SlotTimes downloadTimes = {});
// /api/diagnose and /api/ipcheck.
Result<void> registerDiagEndpoints(Server& srv, manager::Manager& m);
// /api/dash/token: the dashboard's access token and where the dashboard is.
Result<void> registerDashEndpoints(Server& srv, manager::Manager& m);
// /api/update/check, /api/update/apply and /api/dash/install.
Result<void> registerUpdateEndpoints(Server& srv, manager::Manager& m);
// /api/webui over `web` (a fresh one when null).
Result<void> registerWebUIEndpoints(Server& srv, manager::Manager& m, std::shared_ptr<WebUI> web = nullptr);

// The preamble of every profile endpoint but the list: POST only (405
// otherwise), the JSON body within the route's limit ("请求过大" past it),
// and a signed-in account. nullopt when the reply was written.
std::optional<Json> profileReq(Request& req, Response& res, manager::Manager& m);
// The reply of a profile just added or imported: "id", "name", "activated".
Json createdProfile(manager::Manager& m, const store::Profile& p);
// /api/profiles/upload/begin, /chunk and /finish over one upload slot.
Result<void> registerUploadEndpoints(Server& srv, manager::Manager& m, std::shared_ptr<UploadSlot> slot);
Result<void> registerUploadEndpoints(Server& srv, manager::Manager& m, SlotTimes times = {});
// An upload's refusal as the reply: 400 with its text and, when it has one,
// the bytes received so far.
void refuseUpload(Response& res, const UploadRefusal& refusal);
// The import of a finished upload: the manager stores the content as profile
// `targetID` (a new one when empty); the result is the job's ("id", "name",
// "activated").
Result<Json> importUpload(manager::Manager& m, const std::string& name, std::string content,
                          const std::string& targetID, bool activate);

// The TUN trial asked for by query `tun_trial`: none off the server edition
// or for a missing, unparsable or non-positive value; else 30-600 s.
Clock::duration tunTrial(const Request& req, platform::Edition edition);

}  // namespace quorlan::httpapi
