// Manager state, flags, backend detection and the order of Ensure, Remove
// and Inspect.
#include "fw/fw.h"

#include "fw/listing.h"
#include "logx/log.h"

namespace quorlan::fw {

// Builds the Flags from stored settings. IPv6 blocking is set only when blocking is asked for and
// IPv6 itself is off. DNS redirection is set only when DNS hijacking is on and the mode is not
// port-only. The redirect and tproxy ports always come from the fixed constants, never from the
// settings.
Flags FlagsFromSettings(const store::Settings& s, bool portOnly, bool gateway) {
  Flags f;
  f.BlockQUIC = s.BlockQUIC;
  f.BlockIPv6 = s.BlockIPv6 && !s.IPv6;
  f.DNSRedirect = s.DNSHijack && !portOnly;
  f.SideRouter = s.SideRouterCompat;
  f.DataPlane = s.Mode;
  f.RedirPort = kRedirPort;
  f.TProxyPort = kTProxyPort;
  f.Gateway = gateway;
  f.PortOnly = portOnly;
  f.APIPort = s.APIPort;
  f.ControllerPort = s.ControllerPort;
  return f;
}

// The ports and the table are kept as decimal strings because they go straight into command
// arguments and rule texts.
Manager::Manager(std::string device, int dnsPort, int tunTable, Tools tools)
    : device_(std::move(device)),
      dnsPort_(std::to_string(dnsPort)),
      redirPort_(std::to_string(kRedirPort)),
      tproxyPort_(std::to_string(kTProxyPort)),
      tunTable_(std::to_string(tunTable)),
      exec_(std::move(tools)) {}

// The port strings are rebuilt from the new flags so that rule texts built later use the new
// ports. Nothing reaches the system until the next Ensure.
void Manager::SetFlags(const Flags& flags) {
  std::lock_guard lock(mu_);
  flags_ = flags;
  redirPort_ = std::to_string(flags.RedirPort);
  tproxyPort_ = std::to_string(flags.TProxyPort);
}

void Manager::SetTunTable(int table) {
  std::lock_guard lock(mu_);
  tunTable_ = std::to_string(table);
}

// Returns true only when the value actually changed, so a caller can act on a transition and skip
// repeats.
bool Manager::SetDNSLive(bool live) {
  std::lock_guard lock(mu_);
  bool changed = dnsLive_ != live;
  dnsLive_ = live;
  return changed;
}

void Manager::Enable() {
  std::lock_guard lock(mu_);
  enabled_ = true;
}

std::string Manager::Backend() {
  std::lock_guard lock(mu_);
  return backend_;
}
std::string Manager::LastError() {
  std::lock_guard lock(mu_);
  return lastErr_;
}
Flags Manager::CurrentFlags() {
  std::lock_guard lock(mu_);
  return flags_;
}
bool Manager::PlainMarkRule() {
  std::lock_guard lock(mu_);
  return plainMarkRule_;
}
bool Manager::NoDNS6() {
  std::lock_guard lock(mu_);
  return noDNS6_;
}
bool Manager::DNSLive() {
  std::lock_guard lock(mu_);
  return dnsLive_;
}

// Sets a fixed WAN device list. After this, refreshWANDevsLocked and Remove leave the list
// untouched.
void Manager::setWANDevsForTest(std::vector<std::string> devs) {
  std::lock_guard lock(mu_);
  wanDevs_ = std::move(devs);
  wanDevsFixed_ = true;
}

// The backend is chosen once and cached. Any non-empty value, "none" included, makes later calls
// return at once. nft is chosen only when table inet fw4 can be listed, and the listing is tried
// twice when fw4 is on the path. Otherwise iptables is chosen when its FORWARD chain can be
// listed.
void Manager::detectBackendLocked() {
  if (!backend_.empty()) return;
  if (exec_.onPath("nft")) {
    // A firewall that is still starting may not have its table yet.
    int attempts = exec_.onPath("fw4") ? 2 : 1;
    for (int i = 0; i < attempts; ++i) {
      if (exec_.run({"nft", "list", "table", "inet", "fw4"})) {
        backend_ = "nft";
        return;
      }
    }
  }
  if (exec_.onPath("iptables") && exec_.run({"iptables", "-L", "FORWARD", "-n"})) {
    backend_ = "iptables";
    return;
  }
  backend_ = "none";
}

namespace {
// A note as the error of Ensure shows it.
std::string withoutPrefix(std::string note) {
  // Removes the prefix, for example "firewall: x" becomes "x"; 10 is the length of "firewall: ".
  if (note.starts_with("firewall: ")) note.erase(0, 10);
  return note;
}
}  // namespace

// An error is logged only when its text differs from the last one, so a failure that repeats on
// each Ensure is logged once.
void Manager::reportLocked(const Error& err) {
  if (err.what() == lastErr_) return;
  lastErr_ = err.what();
  logx::Errorf("firewall ({}): {} (LAN clients may be blocked)", backend_, err.what());
}

// This runs when the host is not a gateway and has a real backend. The WAN list is emptied, the
// scope reads "off: default", and the note is logged once per distinct text. In gateway mode, or
// with no backend, the list and the scope are simply cleared.
void Manager::refreshWANDevsLocked() {
  if (wanDevsFixed_) return;
  if (!flags_.Gateway && (backend_ == "nft" || backend_ == "iptables")) {
    wanDevs_.clear();
    wanScope_ = "off: default";
    const std::string note =
        "firewall: WAN-ingress scoping is off by default (a drop-in gateway's or WAN-port side router's "
        "clients look like WAN neighbours); WAN ingress is captured like LAN ingress";
    if (note != wanNote_) {
      wanNote_ = note;
      logx::Infof("{}", note);
    }
    return;
  }
  wanDevs_.clear();
  wanScope_.clear();
}

// Returns success without acting while Disabled is set or before Enable. The gateway LAN step runs
// first, and its failure ends the call before any capture rule is touched.
Result<void> Manager::Ensure() {
  if (Disabled.load()) return {};
  std::lock_guard lock(mu_);
  if (!enabled_) return {};
  detectBackendLocked();

  if (flags_.Gateway) {
    if (auto r = ensureGatewayLanLocked(); !r) {
      if (r.error().what() != lastErr_) {
        lastErr_ = r.error().what();
        logx::Errorf("firewall: {}", r.error().what());
      }
      return r;
    }
  }

  // Capture runs unless the mode is port-only on a non-gateway. Clearing portClean_ means that a
  // later switch to port-only removes the capture rules again.
  if (!flags_.PortOnly || flags_.Gateway) {
    portClean_ = false;
    refreshWANDevsLocked();
    auto result = ensureCaptureLocked();
    ensureWANGuardLocked();  // whatever the capture steps did
    ensureControlGuardLocked();
    if (!result) {
      reportLocked(result.error());
      return result;
    }
    // After success, the last error becomes the control guard's note without its prefix. It is
    // empty when there is no note.
    lastErr_ = withoutPrefix(controlGuardNote_);
    // applied_ keeps the "applied" message to one per stretch; Remove resets it.
    if (!applied_) {
      if (flags_.DataPlane == "redirect") {
        logx::Infof("firewall: redirect+tproxy rules applied via {}", backend_);
      } else {
        logx::Infof("firewall: rules applied for {} via {}", device_, backend_);
      }
    }
    applied_ = true;
    return {};
  }

  // Port-only: no capture rules, only the guard of the core's ports.
  if (!portClean_) {
    // Capture rules are removed once per port-only stretch. The capture path and Remove clear
    // portClean_ so that this runs again.
    removeCaptureLocked();
    portClean_ = true;
  }
  wanDevs_.clear();
  wanScope_.clear();
  ensureWANGuardLocked();
  ensureControlGuardLocked();
  // The control guard's note is preferred; the WAN guard's note is used only when the control
  // guard has none.
  lastErr_ = withoutPrefix(controlGuardNote_.empty() ? guardNote_ : controlGuardNote_);
  if (!applied_) {
    logx::Infof("firewall: transparent proxy off (port only); no capture rules via {}", backend_);
  }
  applied_ = true;
  return {};
}

// Only nft and iptables are handled. The other data plane's rules are removed first, so only one
// plane stays installed. The order is then plane rules, DNS, steering (TUN plane only) and the
// side router. The first failure returns at once and the later steps are skipped.
Result<void> Manager::ensureCaptureLocked() {
  if (backend_ != "nft" && backend_ != "iptables") return {};
  const bool nft = backend_ == "nft";
  if (flags_.DataPlane == "redirect") {
    if (nft) {
      removeNft();
    } else {
      removeIpt();
    }
    if (auto r = nft ? ensureRedirectNft() : ensureRedirectIpt(); !r) return r;
    if (auto r = ensureDNS(); !r) return r;
    return ensureSideRouter();
  }
  if (nft) {
    removeRedirectNft();
  } else {
    removeRedirectIpt();
  }
  removeRedirectRoute();
  if (auto r = nft ? ensureNft() : ensureIpt(); !r) return r;
  if (auto r = ensureDNS(); !r) return r;
  if (auto r = ensureSteer(); !r) return r;
  return ensureSideRouter();
}

// With no known backend, nothing is removed, not even the ip rules and routes. The side-router
// masquerade is kept in gateway mode.
void Manager::removeCaptureLocked() {
  if (backend_ == "nft") {
    removeNft();
    removeDNSNft();
    removeRedirectNft();
  } else if (backend_ == "iptables") {
    removeIpt();
    removeDNSIpt();
    removeRedirectIpt();
  } else {
    return;
  }
  removeRedirectRoute();
  removeSteer();
  if (!flags_.Gateway) removeSideRouter();
}

void Manager::Remove() {
  if (Disabled.load()) return;
  std::lock_guard lock(mu_);
  // enabled_ is cleared first, so a later Ensure does nothing until Enable is called again.
  enabled_ = false;
  detectBackendLocked();
  removeCaptureLocked();
  if (!flags_.Gateway) removeWANGuardLocked();
  removeControlGuardLocked();
  if (applied_) logx::Infof("firewall: rules removed");
  applied_ = false;
  portClean_ = false;
  if (!wanDevsFixed_) wanDevs_.clear();
  wanScope_.clear();
}

Inspection Manager::Inspect() {
  Inspection ins;
  if (Disabled.load()) {
    ins.Backend = "none";
    return ins;
  }
  std::lock_guard lock(mu_);
  detectBackendLocked();
  ins.Backend = backend_;
  ins.LastError = lastErr_;
  // A listing that fails counts as empty text, so its sums come out as zero rather than as an
  // error.
  auto listing = [&](std::vector<std::string> argv) {
    auto out = exec_.output(argv);
    return out.ok() ? out.text : std::string();
  };
  if (backend_ == "nft") {
    std::string tun = listing({"nft", "list", "chain", "inet", "fw4", "quorlan"});
    std::string dns = listing({"nft", "list", "chain", "inet", "fw4", "quorlan_dns"});
    std::string mark = listing({"nft", "list", "chain", "inet", "fw4", "quorlan_mark"});
    std::string forward = listing({"nft", "list", "chain", "inet", "fw4", "forward"});
    ins.ForwardPackets = sumNftPackets(tun);
    ins.DNSPackets = sumNftPackets(dns);
    ins.MarkPackets = sumNftPackets(mark);
    // Steered packets are summed only from the mark chain's lines that set the mark. The return
    // rules' counters are left out.
    for (auto line : Lines(mark)) {
      if (line.find("mark set") != std::string_view::npos) ins.SteeredPackets += sumNftPackets(line);
    }
    ins.BeforeFlowOffload = jumpBeforeFlow(forward, "jump quorlan");
  } else if (backend_ == "iptables") {
    std::string tun = listing({"iptables", "-L", "QUORLAN", "-vnx"});
    std::string dns = listing({"iptables", "-t", "nat", "-L", "QUORLAN_DNS", "-vnx"});
    std::string mark = listing({"iptables", "-t", "mangle", "-L", "QUORLAN_MARK", "-vnx"});
    std::string forward = listing({"iptables", "-S", "FORWARD"});
    ins.ForwardPackets = sumIptPackets(tun);
    ins.DNSPackets = sumIptPackets(dns);
    ins.MarkPackets = sumIptPackets(mark);
    // In iptables, steered packets are those counted by rules whose target is MARK.
    ins.SteeredPackets = sumIptPackets(mark, "MARK");
    ins.BeforeFlowOffload = jumpBeforeFlow(forward, "-j QUORLAN");
  }
  // The WAN guard and scope are reported only when the host is not a gateway.
  if (!flags_.Gateway) {
    ins.WANGuard = wanGuardActiveLocked();
    ins.WANScope = wanScope_;
  }
  return ins;
}

}  // namespace quorlan::fw
