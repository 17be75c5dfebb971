// The firewall manager: owns every packet-filter chain, policy rule and
// route the agent installs to steer LAN traffic into the proxy core.
//
// It detects the packet filter in use (nftables table `inet fw4`, else
// iptables, else none), remembers what the user wants (Flags), and on each
// Ensure checks every chain it owns and rebuilds only what is missing or
// stale. Every step checks before it changes anything, so Ensure is safe to
// repeat. It drives nft, iptables, ip and conntrack through a Runner; it never
// talks to the kernel directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "fw/exec.h"
#include "store/settings.h"

namespace quorlan::fw {

// Fixed names and numbers shared with the core's configuration.
inline constexpr const char* kDevice = "utun";
inline constexpr int kDNSPort = 1053;
inline constexpr int kRedirPort = 7892;
inline constexpr int kTProxyPort = 7895;
inline constexpr int kTunTable = 493;
inline constexpr int kTProxyTable = 494;
inline constexpr int kRulePref = 1890;
inline constexpr int kFakeIPPref = 1891;
// A throw-away rule that tells whether `ip` takes fwmark masks.
inline constexpr int kMaskProbePref = 32700;
inline constexpr const char* kMark = "0x1ed";
inline constexpr const char* kMaskedMark = "0x1ed/0xfff";
inline constexpr const char* kCoreMark = "0x1ee";

inline constexpr const char* kLANSet = "{10.0.0.0/8,172.16.0.0/12,192.168.0.0/16}";
inline constexpr const char* kLAN6Set = "{fc00::/7,fe80::/10}";
inline constexpr const char* kReservedSet =
    "{0.0.0.0/8,10.0.0.0/8,100.64.0.0/10,127.0.0.0/8,169.254.0.0/16,172.16.0.0/12,192.168.0.0/16,"
    "224.0.0.0/4,240.0.0.0/4}";

inline constexpr const char* kRedirectFailure =
    "redirect 模式防火墙失败 (通常缺 TPROXY 内核模块: nft 后端装 kmod-nft-tproxy, "
    "iptables 后端装 iptables-mod-tproxy + kmod-ipt-tproxy)";

// What the user wants.
struct Flags {
  bool BlockQUIC = false;    // reject forwarded UDP to port 443 (TUN plane)
  bool BlockIPv6 = false;    // reject forwarded IPv6 (TUN plane)
  bool DNSRedirect = false;  // hijack LAN DNS to the core
  std::string SideRouter;    // "on", "off", "auto" or "" (= auto)
  std::string DataPlane;     // "redirect", else the TUN plane
  int RedirPort = kRedirPort;
  int TProxyPort = kTProxyPort;
  bool Gateway = false;      // NAS edition: the host is a LAN gateway
  bool PortOnly = false;     // only the local proxy port; no capture rules
  // The control ports the core's own traffic may not reach on the loopback:
  // the agent's API and the core's controller (0: none).
  int APIPort = store::kDefaultAPIPort;
  int ControllerPort = 0;

  bool operator==(const Flags&) const = default;
};

// The flags the agent derives from its settings. `portOnly` is the port-only
// capture plane; `gateway` the NAS edition.
Flags FlagsFromSettings(const store::Settings& settings, bool portOnly, bool gateway);

// What InspectGateway reports (diagnostics keys in comments).
struct GatewayInspection {
  std::string LANDev;         // gw_lan_dev
  std::string IPForward;      // gw_ip_forward
  std::string ForwardPolicy;  // gw_forward_policy
  bool Applied = false;       // gw_applied
  std::string Error;          // gw_error
  bool DNSOwned = false;      // gw_dns_owned
};

// The IPv4 default route: its device and gateway (dotted; empty when the
// route has none). Both empty without a default route.
struct DefaultRoute {
  std::string device;
  std::string gateway;
};
// Reads `<procNet>/route`; among the default routes that are up, the one
// with the lowest metric.
DefaultRoute readDefaultRoute(const std::string& procNet = "/proc/net");

// A device's LAN address and its network ("192.168.1.0/24").
struct LanAddr {
  std::string address;
  std::string network;
};
// The first IPv4 address of `device` whose network holds `gateway`, else
// the first that is not link-local, else the first (from the interfaces of
// the calling thread's network namespace).
LanAddr lanIPv4(const std::string& device, const std::string& gateway);

// What Inspect reports (diagnostics keys in comments).
struct Inspection {
  std::string Backend;               // fw_backend
  std::string LastError;             // fw_error
  uint64_t ForwardPackets = 0;       // fw_forward_packets
  uint64_t DNSPackets = 0;           // fw_dns_packets
  uint64_t MarkPackets = 0;          // fw_mark_packets
  uint64_t SteeredPackets = 0;       // fw_steered_packets
  bool BeforeFlowOffload = true;     // fw_before_flow_offload
  bool WANGuard = false;             // wan_guard
  std::string WANScope;              // wan_scope
};

class Manager {
 public:
  // The agent passes "utun", 1053 and 493.
  Manager(std::string device, int dnsPort, int tunTable, Tools tools = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetFlags(const Flags& flags);
  void SetTunTable(int table);
  // True when the value changed.
  bool SetDNSLive(bool live);
  void Enable();
  Result<void> Ensure();
  void Remove();
  Inspection Inspect();
  bool WANGuardOn() const { return guardOn_.load(); }

  // The NAS's gateway base (gateway.cpp): what must hold whether or not the
  // proxy is connected. Nothing happens without Flags.Gateway.
  void EnableBase();
  Result<void> EnsureBase();
  void RemoveBase();
  GatewayInspection InspectGateway();
  // The LAN address of a device ("" when none).
  std::string LanIPv4(const std::string& device);
  bool DNSOwned();
  std::string LANDev();

  // Read-only views for status, diagnostics and tests.
  std::string Backend();
  std::string LastError();
  Flags CurrentFlags();
  bool PlainMarkRule();
  bool NoDNS6();
  bool DNSLive();

 private:
  // All below run with mu_ held.
  void detectBackendLocked();
  void reportLocked(const Error& err);
  void refreshWANDevsLocked();
  Result<void> ensureCaptureLocked();
  void removeCaptureLocked();

  // Gateway: LAN interface discovery and DNS ownership.
  Result<void> ensureGatewayLanLocked();
  void refreshDNSOwnedLocked(const std::string& lanAddress);
  void setSysctl(const std::string& key, const std::string& value, bool onlyFromStrict = false);
  std::string dnsUpstream(const std::string& lanAddress, const std::string& gateway);
  Result<void> baseErrLocked(const Error& err);
  Result<void> ensureBaseChainsLocked(const LanAddr& lan, const std::string& gateway);
  // WAN guard of the core's ports (wanguard.cpp).
  void ensureWANGuardLocked();
  void removeWANGuardLocked();
  bool wanGuardActiveLocked();
  // Each returns whether the guard is present (false: no WAN zone here).
  Result<bool> ensureWANGuardNft();
  Result<bool> ensureWANGuardIpt();

  // The guard of the control ports against the core's own traffic
  // (ctlguard.cpp), in every plane.
  void ensureControlGuardLocked();
  void removeControlGuardLocked();
  Result<void> ensureControlGuardNft();
  Result<void> ensureControlGuardIpt();
  std::vector<int> guardedPorts() const;

  // nftables: TUN forward chain and redirect plane.
  Result<void> ensureNft();
  void removeNft();
  Result<void> ensureRedirectNft();
  void removeRedirectNft();
  Result<void> ensureTProxyNet();
  void removeRedirectRoute();
  // Shared nftables chain upkeep.
  Result<void> ensureNftChain(const std::string& chain, const std::vector<std::string>& rules,
                              const std::function<bool(const std::string&)>& intact,
                              const std::vector<std::string>& baseClause = {});
  Result<void> ensureNftJump(const std::string& parent, const std::string& chain, bool first,
                             const std::function<bool(const std::string&)>& hooked);
  void deleteNftJumps(const std::string& chain, const std::string& target);
  void dropNftChain(const std::string& chain);
  bool wanNftOK(const std::string& listing) const;

  // DNS hijack.
  Result<void> ensureDNS();
  Result<void> ensureDNSNft();
  void removeDNSNft();

  // Policy steering and side-router.
  Result<void> ensureSteer();
  Result<void> ensureSteerNft();
  Result<void> ensureFakeIPRule(const std::string& rules);
  void removeSteer();
  std::string sideRouterIface(const std::string& setting);
  Result<void> ensureSideRouter();
  Result<void> ensureSideRouterNft(const std::string& dev);
  void removeSideRouter();
  void deletePref(int pref);
  static const std::vector<std::string>& maskProbe();
  void removeMaskProbe();

  // iptables backend.
  Result<void> ensureIpt();
  Result<void> ensureIptFamily(const std::string& tool, bool v6);
  void removeIpt();
  Result<void> ensureRedirectIpt();
  void removeRedirectIpt();
  Result<void> ensureDNSIpt();
  void ensureDNSIpt6();
  void removeDNSIpt();
  Result<void> ensureSteerIpt();
  void removeSteerIpt();
  Result<void> ensureSideRouterIpt(const std::string& dev);
  void removeSideRouterIpt();

 public:
  // Rule texts, exposed for tests of their shape.
  std::vector<std::string> tunRules() const;
  std::vector<std::string> inRules() const;
  std::vector<std::string> redirRules() const;
  std::vector<std::string> tproxyRules() const;
  std::vector<std::string> outRules() const;
  std::vector<std::string> dnsRules(bool withV6) const;
  std::vector<std::string> markRules() const;
  std::vector<std::string> wanRules() const;
  std::vector<std::string> controlGuardRules() const;
  // The iptables forms (each rule's arguments after "-A <chain>").
  std::vector<std::string> iptTunRules(bool v6) const;
  std::vector<std::string> iptInRules() const;
  std::vector<std::string> iptRedirRules() const;
  std::vector<std::string> iptTProxyRules() const;
  std::vector<std::string> iptRedirOutRules() const;
  std::vector<std::string> iptDNSRules(bool v6) const;
  std::vector<std::string> iptMarkRules() const;
  std::vector<std::string> iptWANRules(bool v6) const;
  std::vector<std::string> iptControlGuardRules(bool v6) const;
  std::vector<std::string> ginRules(bool v6) const;
  // For tests of the WAN-device handling: WAN discovery is off, so the
  // list is otherwise always empty.
  void setWANDevsForTest(std::vector<std::string> devs);

 private:
  const std::string device_;
  const std::string dnsPort_;
  std::string redirPort_;
  std::string tproxyPort_;
  std::string tunTable_;
  Exec exec_;

  std::mutex mu_;
  std::string backend_;
  Flags flags_;
  bool enabled_ = false;
  bool maskProbed_ = false;
  bool plainMarkRule_ = false;
  bool noDNS6_ = false;
  bool applied_ = false;
  std::string lastErr_;
  bool portClean_ = false;
  std::string guardNote_;
  std::string controlGuardNote_;  // why the control-port guard is missing ("" when it is in place)
  std::atomic<bool> guardOn_{false};
  std::vector<std::string> wanDevs_;
  std::string wanNote_, wanScope_;
  std::string lanDev_;
  bool baseEnabled_ = false, baseApplied_ = false;
  std::string baseLastErr_;
  bool dnsOwned_ = false;
  bool dnsLive_ = false;
  bool wanDevsFixed_ = false;  // tests only
};

}  // namespace quorlan::fw
