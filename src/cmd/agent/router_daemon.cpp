// The router and NAS daemon (`quorlan-agent run`).
#include <sys/utsname.h>

#include "cmd/agent/daemon.h"
#include "cmd/agent/entry.h"
#include "cmd/agent/flagset.h"
#include "logx/log.h"
#include "platform/platform.h"
#include "store/store.h"

namespace quorlan::agent {

namespace {

struct RouterOptions {
  std::string dir, mihomo, ui, www, addr, sock, gwPrefix;
};

const std::vector<std::string> kRouterCoreCandidates = {"/usr/share/quorlan/mihomo", "/usr/bin/mihomo",
                                                        "/usr/sbin/mihomo"};

}  // namespace

int RouterDaemon(const std::vector<std::string>& args) {
  RouterOptions opt;
  FlagSet flags("run");
  flags.String(&opt.dir, "dir", platform::EnvOr("QUORLAN_DIR", store::kDefaultDir), "state directory");
  flags.String(&opt.mihomo, "mihomo", platform::Env("QUORLAN_MIHOMO"), "mihomo binary path");
  flags.String(&opt.ui, "ui", platform::EnvOr("QUORLAN_UI", "/tmp/quorlan/dashboard"),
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

  auto opened = store::Store::New(opt.dir);
  if (!opened) {
    logx::Errorf("store: {}", opened.error());
    return 1;
  }
  const store::Store& st = *opened;
  const std::string corePath = opt.mihomo.empty() ? RouterCorePath(kRouterCoreCandidates) : opt.mihomo;

  // The manager is built here from the store, the core path and the -ui
  // directory; its stale-temporary clean-up then covers the run directory too.
  st.CleanStaleTemp();

  ContextPtr stop = StopOnSignals();
  // Start-up continues here as the parts arrive: the NAS gateway base, the
  // router's boot auto-connect, the background loops, the API server, the
  // local key, the gateway socket and the API listener.
  logx::Infof("quorlan-agent {} ({}) started: state {}, core {}", platform::kVersion, platform::Name(), st.Dir(),
              corePath);

  stop->Wait();
  logx::Infof("shutting down");
  return 0;
}

}  // namespace quorlan::agent
