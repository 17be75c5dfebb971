// The router and NAS daemon (`quorlan-agent run`).
#include <memory>
#include <thread>

#include "cmd/agent/daemon.h"
#include "cmd/agent/entry.h"
#include "cmd/agent/flagset.h"
#include "httpapi/coreproxy/coreproxy.h"
#include "httpapi/endpoints/endpoints.h"
#include "httpapi/frame/serve.h"
#include "httpapi/doors/trust.h"
#include "logx/log.h"
#include "manager/manager.h"
#include "platform/platform.h"
#include "store/settings.h"
#include "store/store.h"

namespace quorlan::agent {

using namespace std::chrono_literals;

namespace {

// Filled by the run flags, whose defaults come from environment variables or fixed paths.
struct RouterOptions {
  std::string dir, mihomo, ui, www, addr, sock, gwPrefix;
};

// Searched in order by RouterCorePath when neither -mihomo nor QUORLAN_MIHOMO gives a path.
const std::vector<std::string> kRouterCoreCandidates = {"/usr/share/quorlan/mihomo", "/usr/bin/mihomo",
                                                        "/usr/sbin/mihomo"};

// A door of the API: its handler and the body limiter that decides as it does.
struct Door {
  httpapi::Handler handler;
  httpapi::BodyLimiter bodyLimit;
};

// The door of 0.0.0.0:<api_port> when no -addr is given. The dashboard's
// controller calls reach the core at the controller port and secret of the
// settings as they are at start.
Door portDoor(httpapi::Server& srv, manager::Manager& mgr, const std::string& dashDir, platform::Edition edition) {
  httpapi::LANOptions lan;
  lan.moved = httpapi::MovedHandler(edition);
  lan.dashDir = dashDir;
  // A copy of the settings, of which only ControllerPort and ControllerSecret are read here.
  const store::Settings settings = mgr.snapSettings();
  // Captures the manager by reference, so the manager must outlive any listener that uses this
  // door; RouterDaemon keeps it until it returns.
  lan.checkDashSecret = [&mgr](const std::string& token) { return mgr.CheckDashSecret(token); };
  // The first /ui/ request after boot installs the kept archive; a failure
  // leaves the install hint in place.
  lan.ensureDashboard = [&mgr] { (void)mgr.EnsureDashboardExtracted(); };
  lan.core = httpapi::CoreHandler({.port = settings.ControllerPort, .secret = settings.ControllerSecret});
  Door lanDoor{httpapi::LANHandler(lan), httpapi::LANBodyLimiter(lan)};
  // fnOS serves the LAN door alone. Other editions combine it with the API server's own handler
  // and limiter through the RouterSplit pair.
  if (edition == platform::Edition::FnOS) return lanDoor;
  return {httpapi::RouterSplit(srv.Handler(), lanDoor.handler),
          httpapi::RouterSplitLimiter(srv.BodyLimiter(), lanDoor.bodyLimit)};
}

}  // namespace

int RouterDaemon(const std::vector<std::string>& args) {
  RouterOptions opt;
  FlagSet flags("run");
  flags.String(&opt.dir, "dir", platform::EnvOr("QUORLAN_DIR", store::kDefaultDir), "state directory");
  flags.String(&opt.mihomo, "mihomo", platform::Env("QUORLAN_MIHOMO"), "mihomo binary path");
  flags.String(&opt.ui, "ui", platform::EnvOr("QUORLAN_UI", manager::kDashDirDefault),
               "mihomo dashboard dir (tmpfs; extracted on demand)");
  flags.String(&opt.www, "www", platform::EnvOr("QUORLAN_WWW", "/usr/share/quorlan/www"), "web UI dir");
  flags.String(&opt.addr, "addr", "", "listen address override (host:port)");
  flags.String(&opt.sock, "sock", platform::Env("QUORLAN_SOCK"),
               "fnOS unified-gateway Unix socket (UI for NAS admins)");
  flags.String(&opt.gwPrefix, "gw-prefix", platform::EnvOr("QUORLAN_GW_PREFIX", "/app/quorlan"),
               "public path fnOS mounts the gateway UI at");
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::Help: return 0;
    case FlagSet::Outcome::Error: return 2;
    case FlagSet::Outcome::Ok: break;
  }
  // First of all, before anything can start a thread.
  ContextPtr stop = StopOnSignals();
  KeepOpenSSLUntilExit();
  const platform::Edition edition = platform::Current();
  RaiseOpenFilesLimit();

  // If the state directory cannot be opened or the endpoint overrides cannot be read, the daemon
  // ends with status 1 before any loop starts.
  auto opened = store::Store::New(opt.dir);
  if (!opened) {
    logx::Errorf("store: {}", opened.error());
    return 1;
  }
  if (auto outside = InitOutsideWorld(); !outside) {
    logx::Errorf("endpoints: {}", outside.error());
    return 1;
  }
  // The -mihomo value, which defaults to QUORLAN_MIHOMO, wins; otherwise the path comes from the
  // candidate list.
  const std::string corePath = opt.mihomo.empty() ? RouterCorePath(kRouterCoreCandidates) : opt.mihomo;
  auto mgr = manager::Manager::New(*opened, corePath, opt.ui);
  mgr->CleanStaleTemp();

  mgr->StartGatewayBase();
  // Only OpenWrt auto-connects here, synchronously and before any listener is up; fnOS does it
  // later on a loop thread.
  if (edition == platform::Edition::OpenWrt) mgr->MaybeAutoConnect();
  // Each background loop receives the signal context, so the cancellation that follows SIGINT or
  // SIGTERM reaches all of them.
  mgr->StartUpgradeRefresh(stop);
  mgr->StartProfileAutoUpdate(stop);
  mgr->StartFirewallLoop(stop);
  mgr->StartWatchdog(stop);
  mgr->StartPackageSync(stop);
  mgr->StartCoreRepair(stop);
  mgr->StartCoreProvision(stop);
  mgr->StartDashboardSync(stop);

  httpapi::ManagerAdapter view(*mgr);
  httpapi::ServerOptions serverOpts;
  serverOpts.staticDir = opt.www;
  serverOpts.sessPath = opened->Path("sessions.json");
  httpapi::Server srv(view, serverOpts);
  // A registration failure is fatal, unlike the listener failures below, which are only logged.
  if (auto bound = httpapi::RegisterEndpoints(srv, *mgr); !bound) {
    logx::Errorf("api: {}", bound.error());
    return 1;
  }

  if (edition == platform::Edition::OpenWrt) {
    // Even when creating the key fails, the returned key is still published and marked as
    // required.
    auto [key, err] = httpapi::NewLocalKey();
    if (err) {
      logx::Errorf("control api key {}: {} (LuCI and the CLI are refused until the service restarts)",
                   httpapi::kLocalKeyPath, *err);
    }
    httpapi::PublishLocalKey(key);
    key->Required();
  }

  std::unique_ptr<httpapi::Listener> gateway;
  // The gateway socket is optional: if listening fails, the failure is logged and the daemon runs
  // on without it.
  if (!opt.sock.empty()) {
    auto listening = httpapi::Listener::ListenUnix(opt.sock, srv.GatewayHandler(opt.gwPrefix),
                                                   httpapi::DoorOptions(srv.GatewayBodyLimiter(opt.gwPrefix)),
                                                   httpapi::GatewaySocketOptions());
    if (!listening) {
      logx::Errorf("gateway socket {}: {} (the fnOS desktop UI will not open)", opt.sock, listening.error());
    } else {
      gateway = std::move(*listening);
      logx::Infof("fnOS gateway UI listening on {}", opt.sock);
    }
  }

  // Without -addr the daemon listens on all interfaces at the stored API port, behind the LAN
  // door. With -addr it serves the plain API handler and limiter on the given address.
  const std::string address = opt.addr.empty() ? "0.0.0.0:" + std::to_string(mgr->APIPort()) : opt.addr;
  Door door = opt.addr.empty() ? portDoor(srv, *mgr, opt.ui, edition) : Door{srv.Handler(), srv.BodyLimiter()};
  std::unique_ptr<httpapi::Listener> api;
  if (auto listening = httpapi::Listener::ListenTCP(address, door.handler, httpapi::DoorOptions(door.bodyLimit));
      !listening) {
    // A failed TCP listen is logged but is not fatal, and the daemon keeps running with at most
    // the gateway socket.
    logx::Errorf("http: {}", listening.error());
  } else {
    api = std::move(*listening);
    logx::Infof("control api listening on {}", address);
  }

  if (edition == platform::Edition::FnOS) {
    // Run on a manager loop thread, so that the connect does not hold up the wait below.
    mgr->Loops().StartThread([&mgr] { mgr->MaybeAutoConnect(); });
  }

  // Blocks until a signal cancels stop. The manager then shuts down first, followed by each
  // listener and the server's jobs, each given up to five seconds with its result ignored.
  stop->Wait();
  logx::Infof("shutting down");
  mgr->Shutdown();
  if (api) (void)api->Shutdown(5s);
  if (gateway) (void)gateway->Shutdown(5s);
  (void)srv.stopJobs(5s);
  return 0;
}

}  // namespace quorlan::agent
