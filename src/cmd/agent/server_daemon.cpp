// The server edition's daemon (`quorlan run`).
#include <sys/stat.h>

#include <cstdlib>

#include "cmd/agent/daemon.h"
#include "core/supervisor.h"
#include "fw/exec.h"
#include "httpapi/endpoints/endpoints.h"
#include "httpapi/frame/serve.h"
#include "httpapi/webui/webui.h"
#include "manager/manager.h"
#include "cmd/agent/entry.h"
#include "cmd/agent/flagset.h"
#include "logx/log.h"
#include "platform/platform.h"
#include "store/store.h"

namespace quorlan::agent {

using namespace std::chrono_literals;

namespace {

// Used only when neither --dir nor QUORLAN_DIR gives a state directory.
constexpr const char* kServerStateDir = "/var/lib/quorlan";
constexpr const char* kServerSocket = "/run/quorlan/quorlan.sock";

struct ServerOptions {
  std::string dir, mihomo, www, sock;
};

// Directory part of a path: "/run/quorlan/quorlan.sock" gives "/run/quorlan", "/x" gives "/", and
// a bare name with no slash gives ".".
std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Reports the target this binary was compiled for, not the CPU it runs on. PickServerCore receives
// it together with the /proc/cpuinfo text.
bool buildIsX86_64() {
#if defined(__x86_64__)
  return true;
#else
  return false;
#endif
}

}  // namespace

// Each flag defaults to its environment variable when set, otherwise to a built-in value. Returns
// 0 after help or an orderly shutdown, 2 on a flag error, and 1 when any setup step fails.
int ServerDaemon(const std::vector<std::string>& args) {
  const std::string installDir = InstallDir();
  ServerOptions opt;
  FlagSet flags("run");
  flags.String(&opt.dir, "dir", platform::EnvOr("QUORLAN_DIR", kServerStateDir), "state directory");
  flags.String(&opt.mihomo, "mihomo", platform::Env("QUORLAN_MIHOMO"),
               "mihomo binary (default: picked for this CPU from the install dir)");
  flags.String(&opt.www, "www", platform::EnvOr("QUORLAN_WWW", installDir + "/www"), "web UI dir");
  flags.String(&opt.sock, "sock", platform::EnvOr("QUORLAN_SOCK", kServerSocket),
               "control socket (CLI + web UI via ssh -L)");
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::Help: return 0;
    case FlagSet::Outcome::Error: return 2;
    case FlagSet::Outcome::Ok: break;
  }
  // First of all: the core choice below already runs a child with a time
  // limit, whose timer thread would otherwise take SIGTERM unblocked.
  ContextPtr stop = StopOnSignals();
  KeepOpenSSLUntilExit();

  ::umask(077);
  RaiseOpenFilesLimit();
  // Sets the port only when the variable is unset or empty, so an operator's value wins.
  if (platform::Env("QUORLAN_CONTROLLER_PORT").empty()) ::setenv("QUORLAN_CONTROLLER_PORT", "19090", 1);
  logx::SetFile(platform::Env("QUORLAN_LOGFILE"));
  if (platform::Env("QUORLAN_LOG_STDERR") == "0") logx::SetStderr(false);
  fw::Disabled = true;
  // With the default socket, "desired" lands next to it, as in /run/quorlan/desired.
  if (platform::Env("QUORLAN_DESIRED").empty()) ::setenv("QUORLAN_DESIRED", (dirOf(opt.sock) + "/desired").c_str(), 1);

  auto opened = store::Store::New(opt.dir);
  if (!opened) {
    logx::Errorf("store: {}", opened.error());
    return 1;
  }
  const store::Store& st = *opened;
  ::chmod(st.Dir().c_str(), 0700);
  if (auto outside = InitOutsideWorld(); !outside) {
    logx::Errorf("endpoints: {}", outside.error());
    return 1;
  }
  // Stops cores left running by an earlier agent with this same config path, before any new core
  // is picked or started.
  core::ReapOrphans(st.Dir() + "/run/config.yaml");

  std::string corePath = opt.mihomo;
  if (corePath.empty()) {
    auto cpuinfo = store::ReadFile("/proc/cpuinfo");
    // An unreadable /proc/cpuinfo passes empty text to PickServerCore instead of failing.
    corePath = PickServerCore(installDir, cpuinfo ? *cpuinfo : "", buildIsX86_64(), DefaultRunner());
  }
  logx::Infof("server edition: core {}, state {}", corePath, st.Dir());
  auto mgr = manager::Manager::New(st, corePath, "");
  mgr->CleanStaleTemp();

  mgr->StartUpgradeRefresh(stop);
  mgr->StartProfileAutoUpdate(stop);
  mgr->StartWatchdog(stop);
  mgr->StartCoreProvision(stop);

  httpapi::ManagerAdapter view(*mgr);
  httpapi::ServerOptions serverOpts;
  serverOpts.staticDir = opt.www;
  serverOpts.sessPath = st.Path("sessions.json");
  httpapi::Server srv(view, serverOpts);
  auto web = std::make_shared<httpapi::WebUI>(*mgr);
  if (auto bound = httpapi::RegisterEndpoints(srv, *mgr, web); !bound) {
    logx::Errorf("api: {}", bound.error());
    return 1;
  }
  auto control = httpapi::Listener::ListenUnix(opt.sock, srv.LocalHandler(), httpapi::DoorOptions(srv.LocalBodyLimiter()),
                                               httpapi::ControlSocketOptions());
  if (!control) {
    logx::Errorf("control socket {}: {}", opt.sock, control.error());
    // The manager's background loops were started above, so it is shut down before returning the
    // error.
    mgr->Shutdown();
    return 1;
  }
  logx::Infof("control socket listening on {}", opt.sock);
  web->StartWebUI();
  // Auto-connect runs on a thread of the manager's loops, not on this thread, which goes on to
  // wait for a stop signal.
  mgr->Loops().StartThread([&mgr] { mgr->MaybeAutoConnect(); });

  // Blocks until the context from StopOnSignals ends.
  stop->Wait();
  logx::Infof("shutting down");
  // Teardown order is web UI, manager, control socket, then pending jobs. Each step has a time
  // bound, and the results of the last two are ignored.
  web->StopWebUI(2s);
  mgr->Shutdown();
  (void)(*control)->Shutdown(5s);
  (void)srv.stopJobs(5s);
  return 0;
}

}  // namespace quorlan::agent
