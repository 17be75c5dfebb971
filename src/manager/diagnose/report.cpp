// The diagnostic report: one read-only pass over the agent, the core, the
// firewall, name resolution, connectivity, the exit address and routing.
// No step takes the operation lock; each network step has its own limit.
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "apiclient/client.h"
#include "endpoints/endpoints.h"
#include "httpclient/url.h"
#include "logx/log.h"
#include "manager/connect/plane.h"
#include "manager/constants.h"
#include "manager/diagnose/host_facts.h"
#include "manager/manager.h"

namespace quorlan::manager {

using namespace std::chrono_literals;

namespace {

constexpr auto kVersionLimit = 3s;
constexpr auto kProxiesLimit = 4s;
constexpr auto kResolveLimit = 4s;
constexpr int kCoreDNSPort = 1053;

bool isServer(platform::Edition e) { return e == platform::Edition::Server; }

std::string joinAddrs(const std::vector<std::string>& addrs) {
  std::string out;
  for (const auto& a : addrs) {
    if (!out.empty()) out += ", ";
    out += a;
  }
  return out;
}

std::string checkHost(const std::string& url) {
  auto parsed = httpclient::ParseUrl(url);
  return parsed ? parsed->host : std::string();
}

void fillInspection(Diagnostics& d, const fw::Inspection& in) {
  d.fw_backend = in.Backend;
  d.fw_error = logx::Redact(in.LastError);
  d.fw_forward_packets = in.ForwardPackets;
  d.fw_dns_packets = in.DNSPackets;
  d.fw_mark_packets = in.MarkPackets;
  d.fw_steered_packets = in.SteeredPackets;
  d.fw_before_flow_offload = in.BeforeFlowOffload;
  d.wan_guard = in.WANGuard;
  d.wan_scope = in.WANScope;
}

void fillGateway(Diagnostics& d, const fw::GatewayInspection& gw, std::string lanIP) {
  d.gw_lan_dev = gw.LANDev;
  d.gw_lan_ip = std::move(lanIP);
  d.gw_ip_forward = gw.IPForward;
  d.gw_forward_policy = gw.ForwardPolicy;
  d.gw_applied = gw.Applied;
  d.gw_error = logx::Redact(gw.Error);
  d.gw_docker = diag::pathExists("/var/run/docker.sock");
  d.gw_dns_owned = gw.DNSOwned;
}

// Step 5: the core's own resolver answers as the DNS mode says it must.
void checkCoreDNS(Diagnostics& d, const ContextPtr& ctx, const std::string& host, bool redirHost) {
  auto answers = diag::resolveVia(ctx, host, "127.0.0.1", kCoreDNSPort, kResolveLimit);
  if (!answers) {
    d.core_dns_error = logx::Redact(answers.error().what());
    return;
  }
  bool fake = false;
  for (const auto& a : *answers) fake = fake || diag::isFakeIP(a);
  d.core_dns_ok = redirHost ? !answers->empty() : fake;
  if (!d.core_dns_ok && !answers->empty()) {
    d.core_dns_error = logx::Redact("answered without fake-ip: " + joinAddrs(*answers));
  }
}

}  // namespace

DiagProfile Manager::diagProfile() const {
  DiagProfile p;
  const std::string id = activeID();
  if (id == kServicePlan) {
    ProfileBrief brief;
    p.id = brief.id;
    p.name = brief.name;
    p.kind = brief.kind;
    if (auto stat = st_.SubscriptionStat()) {
      p.size = stat->size;
      p.updated_at = static_cast<int64_t>(stat->modified);
    }
    return p;
  }
  if (auto found = findProfile(id)) {
    p.id = found->id;
    p.name = found->name;
    p.kind = found->kind;
    p.size = found->size;
    p.updated_at = found->updated_at;
  }
  return p;
}

bool Manager::coreWarmingUp() const {
  if (!sup_->Alive()) return false;
  return std::chrono::system_clock::now() - sup_->AliveSince() < 90s;
}

Diagnostics Manager::Diagnose(const ContextPtr& ctx) {
  const store::Settings s = snapSettings();
  const bool server = isServer(edition_);
  Diagnostics d;

  // 1. What the agent knows without asking anyone.
  d.time = diag::localTimeText(std::time(nullptr));
  d.agent_version = platform::kVersion;
  d.pkg_version = diag::readSmallFile("/usr/share/quorlan/VERSION");
  d.arch = apiclient::archName();
  d.platform = platform::Name(edition_);
  d.model = diag::readSmallFile("/tmp/sysinfo/model");
  // The server edition captures by its TUN switch alone (the router's
  // `mode` setting means nothing there): report the mode in force.
  d.mode = server ? CapturePlane(s, edition_) : s.Mode;
  d.proxy_mode = s.ProxyMode;
  d.port_only = PortOnly(s, edition_);
  d.connected = sup_->Running();
  d.core_running = sup_->Alive();
  d.has_subscription = ActiveHasSource();
  d.profile = diagProfile();
  if (auto creds = st_.LoadCreds()) {
    d.email = creds->email;
  } else if (auto note = st_.LoadSessionExpired()) {
    d.email = note->email;
  }

  // 2. The core's version and the node each group has selected.
  if (d.core_running) {
    if (auto version = ctrl_.Version(Context::WithTimeout(ctx, kVersionLimit))) d.core_version = *version;
    if (auto proxies = ctrl_.Proxies(Context::WithTimeout(ctx, kProxiesLimit))) {
      d.active_nodes = diag::activeNodesText(*proxies);
    }
  }
  if (d.core_version.empty()) d.core_error = logx::Redact(sup_->LastError());

  // 3. The TUN device, the firmware, the firewall (none on the server) and
  // the NAS's gateway.
  d.tun_present = diag::pathExists("/sys/class/net/utun");
  d.firmware = diag::firmwareText("/etc/openwrt_release", "/etc/os-release", edition_ != platform::Edition::OpenWrt);
  d.firewall = !server;
  if (d.firewall) fillInspection(d, fw_->Inspect());
  if (edition_ == platform::Edition::FnOS) {
    auto gw = fw_->InspectGateway();
    fillGateway(d, gw, gw.LANDev.empty() ? std::string() : fw_->LanIPv4(gw.LANDev));
  }

  // 4 and 5. Name resolution by the system and by the core.
  const std::string checkURL = endpoints::DiagCheckURL();
  const std::string host = checkHost(checkURL);
  const bool redirHost = s.DNSMode == "redir-host";
  if (auto addrs = diag::resolveSystem(ctx, host, kResolveLimit)) {
    d.dns_resolved = joinAddrs(*addrs);
    if (!redirHost) {
      for (const auto& a : *addrs) d.dns_hijacked = d.dns_hijacked || diag::isFakeIP(a);
    }
  }
  if (d.core_running && !server) checkCoreDNS(d, ctx, host, redirHost);

  // 6. Direct TCP over each address family, side by side.
  {
    std::jthread v4([&] {
      auto probe = diag::probeTCP(ctx, endpoints::WANProbeTargets(false));
      d.wan_ipv4_ok = probe.ok;
      d.wan_ipv4_error = probe.error;
    });
    std::jthread v6([&] {
      auto probe = diag::probeTCP(ctx, endpoints::WANProbeTargets(true));
      d.wan_ipv6_ok = probe.ok;
      d.wan_ipv6_error = probe.error;
    });
  }

  // 7. The connectivity check: with capture rules a direct request is
  // captured anyway, so only port-only mode needs the core's proxy.
  const std::string proxy = d.core_running ? fmt::format("127.0.0.1:{}", proxyPort()) : std::string();
  const auto probe = diag::probeConnectivity(ctx, checkURL, d.port_only && d.core_running ? proxy : std::string());
  d.probe_204_ok = probe.ok;
  d.probe_204_error = probe.error;

  // 8. The exit address, through the core when it runs.
  auto exit = diag::lookupExitAddress(ctx, proxy);
  d.exit_ip = std::move(exit.ip);
  d.exit_country = std::move(exit.country);
  d.exit_error = std::move(exit.error);

  // 9 to 11. Routing state.
  Runner& tools = runner();
  d.default_route = diag::commandExcerpt(tools, ctx, {"ip", "route", "show", "default"}, 3);
  d.ip_rules = diag::commandExcerpt(tools, ctx, {"ip", "rule", "show"}, 40);
  d.tun_routes = diag::shellExcerpt(tools, ctx, diag::kTunRoutesScript, 20);
  if (server) return d;
  d.mangle_rules = diag::shellExcerpt(tools, ctx, diag::mangleScript(d.fw_backend == "nft"), 90);
  d.vendor_tables = diag::shellExcerpt(tools, ctx, diag::kVendorTablesScript, 20);
  return d;
}

}  // namespace quorlan::manager
