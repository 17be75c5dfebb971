// Updates from the release storage and the dashboard's installation.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "httpapi/endpoints/endpoints.h"
#include "logx/log.h"

namespace quorlan::httpapi {

using namespace std::chrono_literals;

namespace {

// Copies the four fields of a selfupdate::Info into a JSON object, one key each.
Json infoJson(const selfupdate::Info& info) {
  return Json{{"current", info.Current}, {"latest", info.Latest}, {"available", info.Available}, {"newer", info.Newer}};
}

// Nests the agent, core and package states under their own keys; the check endpoint replies with
// this shape.
Json updateJson(const manager::UpdateInfo& u) {
  return Json{{"agent", infoJson(u.Agent)}, {"core", infoJson(u.Core)}, {"package", infoJson(u.Package)}};
}

// Once the reply or the job's result is out, the process ends so that the
// service manager starts the replaced executable.
void exitForRespawn(manager::Manager& m, Clock::duration delay) {
  // The detached thread holds `m` by reference, so the manager must still exist when the delay
  // ends. The sleep lets the reply or job result leave before Shutdown runs.
  std::thread([&m, delay] {
    std::this_thread::sleep_for(delay);
    logx::Infof("self-update: exiting for procd respawn");
    m.Shutdown();
    // _exit skips stdio flushing and static destructors, so every open stream is flushed here
    // first or buffered log lines would be lost.
    std::fflush(nullptr);
    ::_exit(0);
  }).detach();
}

// Only an agent replacement with no installer started makes these handlers end the process
// themselves. When installerStarted is set, exitForRespawn is never called.
bool restartsByItself(const manager::FullUpdate& u) { return u.agentReplaced && !u.installerStarted; }

}  // namespace

// Binds the three routes in order and returns the first Bind error. Routes bound before that
// failure stay bound.
Result<void> registerUpdateEndpoints(Server& srv, manager::Manager& m) {
  std::vector<std::pair<const char*, Handler>> routes = {
      {"/api/update/check",
       [&srv, &m](Request& req, Response& res) {
         // One check function serves both the waiting path and the job path, so both return the
         // same JSON.
         auto check = [&m](const ContextPtr& ctx) -> Result<Json> {
           auto info = m.UpdateCheck(ctx);
           if (!info) return Fail(info.error());
           return updateJson(*info);
         };
         // A GET always waits, up to 25s. Any other method waits only when wantWait(req) holds;
         // otherwise it starts the "update_check" job with a 60s limit and replies with the job.
         if (req.method == "GET" || wantWait(req)) {
           auto info = Server::runWait(req, 25s, check);
           if (!info) return writeJSON(res, 502, errObj(info.error()));
           return writeJSON(res, 200, *info);
         }
         Server::replyJob(res, "update_check", srv.startJob("update_check", 60s, check));
       }},
      {"/api/update/apply",
       [&srv, &m](Request& req, Response& res) {
         // `force` reinstalls the release's versions even when they are not
         // newer than the installed ones (a deliberate downgrade or repair).
         std::string target;
         bool force = false;
         // A missing, unreadable or non-object body leaves target "" and force false. Field errors
         // from JsonFields are discarded, so a bad field falls back to these defaults.
         if (auto body = readJSON(req); body && body->is_object()) {
           (void)JsonFields(*body).Get("target", target).Get("force", force).Done();
         }
         // Only the exact target "core" limits the update to the core; "" or any other value
         // applies the full update.
         const bool coreOnly = target == "core";
         if (wantWait(req)) {
           if (coreOnly) {
             auto done = Server::runWait(req, 600s, [&m, force](const ContextPtr& ctx) -> Result<Json> {
               if (auto updated = m.ApplyCoreUpdate(ctx, force); !updated) return Fail(updated.error());
               return Json();
             });
             if (!done) return writeJSON(res, 502, errObj(done.error()));
             return writeJSON(res, 200, Json{{"ok", true}});
           }
           // The waiting lambda fills `outcome` by reference, and it is read only after runWait
           // has returned successfully.
           manager::FullUpdate outcome;
           auto done = Server::runWait(req, 600s, [&m, &outcome, force](const ContextPtr& ctx) -> Result<Json> {
             auto updated = m.ApplyFullUpdate(ctx, force);
             if (!updated) return Fail(updated.error());
             outcome = *updated;
             return Json();
           });
           if (!done) return writeJSON(res, 502, errObj(done.error()));
           // The reply is written before exitForRespawn is scheduled. "restarting" is true when
           // the agent was replaced or an installer started, even though only the first case exits
           // here.
           writeJSON(res, 200, Json{{"ok", true}, {"restarting", outcome.agentReplaced || outcome.installerStarted}});
           if (restartsByItself(outcome)) exitForRespawn(m, 500ms);
           return;
         }
         // The job variant reports its result through the job. It waits 2s before exiting, not
         // 500ms, so the result can still be fetched before the process goes.
         JobWork work = [&m, coreOnly, force](const ContextPtr& ctx) -> Result<Json> {
           if (coreOnly) {
             if (auto updated = m.ApplyCoreUpdate(ctx, force); !updated) return Fail(updated.error());
             return Json{{"restarting", false}};
           }
           auto updated = m.ApplyFullUpdate(ctx, force);
           if (!updated) return Fail(updated.error());
           if (restartsByItself(*updated)) exitForRespawn(m, 2s);
           return Json{{"restarting", updated->agentReplaced || updated->installerStarted},
                       {"agent", updated->agentReplaced},
                       {"package", updated->installerStarted}};
         };
         Server::replyJob(res, "update_apply", srv.startJob("update_apply", 600s, work));
       }},
      {"/api/dash/install",
       [&srv, &m](Request&, Response& res) {
         // The dashboard install always runs as the "dash_install" job with a 300s limit. The
         // request's method and body are not read.
         Server::replyJob(res, "dash_install", srv.startJob("dash_install", 300s, [&m](const ContextPtr& ctx) -> Result<Json> {
           if (auto installed = m.InstallDashboard(ctx); !installed) return Fail(installed.error());
           return Json{{"installed", true}};
         }));
       }},
  };
  // The handlers are moved out of `routes`. The loop stops at the first route that fails to bind.
  for (auto& [path, handler] : routes) {
    if (auto bound = srv.Bind(path, std::move(handler)); !bound) return bound;
  }
  return {};
}

}  // namespace quorlan::httpapi
