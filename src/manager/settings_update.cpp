// Settings updates: validation against the edition, storing, and applying
// exactly what the change requires. A failure after the live record was
// replaced puts the previous record back in memory and on disk.
#include <set>

#include "logx/log.h"
#include "manager/constants.h"
#include "manager/manager.h"
#include "manager/connect/plane.h"
#include "manager/connect/server_plane.h"
#include "mihomo/mihomo.h"

namespace quorlan::manager {

namespace {

// Builds the bracketed, space-separated list of carrier line names for the unknown-line error. A
// space goes in only once `out` holds more than the opening bracket, so lines named x and y give
// "[x y]".
std::string lineNames() {
  std::string out = "[";
  for (const auto& line : store::kCarrierLines) {
    if (out.size() > 1) out += " ";
    out += line.name;
  }
  return out + "]";
}

// Exact, case-sensitive match against a fixed list. Callers put "" in the list so that an empty
// field passes here and is then filled from the old record.
bool oneOf(const std::string& v, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed) {
    if (v == a) return true;
  }
  return false;
}

// Equal, or different only in fields that no configuration reads.
bool changesNoConfiguration(store::Settings a, store::Settings b, bool imported) {
  // Both records arrive by value, so copying b's fields over a's leaves the callers' records
  // untouched. Any field copied here drops out of the comparison. With `imported`, RuleSource and
  // Line drop out as well.
  a.BootConnect = b.BootConnect;
  a.SubUpdateHours = b.SubUpdateHours;
  if (imported) {
    a.RuleSource = b.RuleSource;
    a.Line = b.Line;
  }
  return a == b;
}

}  // namespace

// Used for the server edition only. It may rewrite the record: TUNExclude comes back normalised
// and comma-joined. MixedPort 0 skips the range and controller-port checks. The password is
// validated before the LAN rule, so a malformed password fails even when LAN sharing is off.
Result<void> Manager::validateServerSettings(store::Settings& s) const {
  if (s.Mode == "redirect") {
    return Fail("服务器版不使用重定向数据面；需要接管本机流量请打开 TUN（quorlan set tun on）");
  }
  if (s.MixedPort != 0) {
    if (s.MixedPort < 1 || s.MixedPort > 65535) return Fail("端口 {} 无效（1-65535）", s.MixedPort);
    if (s.MixedPort == s.ControllerPort) return Fail("端口 {} 已被内核控制接口占用，请换一个", s.MixedPort);
  }
  if (auto ok = ValidProxyPassword(s.ProxyPassword); !ok) return ok;
  if (s.AllowLAN && s.ProxyPassword.empty()) {
    return Fail("局域网共享需要先设置代理密码，否则任何人都能使用这个代理");
  }
  // Every entry must normalise before the count is checked. A bad entry therefore fails on its own
  // message, and 33 valid entries fail on the limit.
  std::vector<std::string> normalised;
  for (const auto& entry : tunExcludeList(s.TUNExclude)) {
    auto cidr = mihomo::NormalizeCIDR(entry);
    if (!cidr) return Fail("TUN 排除地址 \"{}\" 无效（例：203.0.113.5 或 203.0.113.0/24）", entry);
    normalised.push_back(*cidr);
  }
  if (normalised.size() > 32) return Fail("TUN 排除地址最多 32 个");
  s.TUNExclude = fmt::format("{}", fmt::join(normalised, ","));
  return {};
}

// opMu_ serialises this with SetProxyMode. `posted` is the client's record; `merge`, when set,
// completes it from the current one. Everything up to replaceSettingsLocked only validates and
// fills `next`, so an early return changes nothing. Every failure after the replace calls
// restoreSettings(old).
Result<void> Manager::updateSettings(Clock::duration trial, const SettingsMerge& merge, const store::Settings& posted) {
  std::lock_guard lock(opMu_);
  const store::Settings old = set_;
  store::Settings next = posted;
  if (merge) merge(next, old);

  if (!next.Mode.empty() && next.Mode != "tun" && next.Mode != "redirect") {
    return Fail("mode \"{}\" not supported (tun or redirect)", next.Mode);
  }
  if (edition_ == platform::Edition::FnOS) {
    if (next.Mode == "redirect") return Fail("飞牛版目前只支持 TUN 数据面");
    if (next.PortOnly) return Fail("飞牛版不支持关闭透明代理");
  }
  if (edition_ == platform::Edition::Server) {
    // The old controller port is copied in before validation. This way the clash check against
    // MixedPort compares with the port actually in use, not with a posted value.
    next.ControllerPort = old.ControllerPort;
    if (auto ok = validateServerSettings(next); !ok) return ok;
    {
      // webMu_ is held only for this comparison, nested inside opMu_.
      std::lock_guard webLock(webMu_);
      if (web_.Enabled && web_.EffectivePort() == EffectiveMixedPort(next)) {
        return Fail("端口 {} 已被网页界面使用，请换一个", EffectiveMixedPort(next));
      }
    }
    // The TUN device is ensured only when HostTUN turns on, and before anything is stored. A
    // failure here leaves memory and disk as they were.
    if (next.HostTUN && !old.HostTUN) {
      if (auto tun = ensureTunDevice(); !tun) return tun;
    }
    next.PortOnly = false;
  } else {
    // Outside the server edition, the server-only fields are blanked. They are never stored, and
    // an old non-blank value differs from them in changesNoConfiguration.
    next.MixedPort = 0;
    next.AllowLAN = false;
    next.ProxyPassword.clear();
    next.HostTUN = false;
    next.TUNExclude.clear();
  }
  if (!oneOf(next.LogLevel, {"", "info", "debug", "error", "warning"})) {
    return Fail("invalid log level \"{}\"", next.LogLevel);
  }
  if (!oneOf(next.SideRouterCompat, {"", "on", "off", "auto"})) {
    return Fail("invalid side_router_compat \"{}\"", next.SideRouterCompat);
  }
  if (!oneOf(next.RuleSource, {"", "custom", "subscription"})) return Fail("invalid rule_source \"{}\"", next.RuleSource);
  // An empty value means "keep": RuleSource, DNSMode and Sniffer take the old value only after the
  // non-empty check passed.
  if (next.RuleSource.empty()) next.RuleSource = old.RuleSource;
  if (!oneOf(next.DNSMode, {"", "fake-ip", "redir-host"})) return Fail("invalid dns_mode \"{}\"", next.DNSMode);
  if (next.DNSMode.empty()) next.DNSMode = old.DNSMode;
  if (!oneOf(next.Sniffer, {"", "on", "off", "match"})) return Fail("invalid sniffer \"{}\"", next.Sniffer);
  if (next.Sniffer.empty()) next.Sniffer = old.Sniffer;
  // "auto" is stored as the empty line, so both spellings compare equal later.
  if (next.Line == "auto") next.Line.clear();
  if (!next.Line.empty() && !store::LineSubnet(next.Line)) {
    return Fail("invalid line \"{}\" (auto or {})", next.Line, lineNames());
  }
  // 0 turns periodic updates off. Any other value outside the set, for example 48, fails.
  if (!std::set<int>{0, 6, 12, 24, 72}.contains(next.SubUpdateHours)) {
    return Fail("invalid sub_update_hours {} (0 = off, or [6 12 24 72])", next.SubUpdateHours);
  }
  // The controller secret and ports always come from the old record, whatever was posted.
  next.ControllerSecret = old.ControllerSecret;
  next.ControllerPort = old.ControllerPort;
  next.APIPort = old.APIPort;
  if (next.Mode.empty()) next.Mode = old.Mode;
  if (next.ProxyMode.empty()) next.ProxyMode = old.ProxyMode;
  if (next.LogLevel.empty()) next.LogLevel = old.LogLevel;

  // `running` is sampled once. It governs both the TUN check below and whether the core is
  // reloaded.
  const bool running = sup_->Running();
  const std::string oldPlane = CapturePlane(old, edition_);
  const std::string newPlane = CapturePlane(next, edition_);
  // Outside the server edition, the device is ensured only when a running connection moves its
  // capture plane to "tun" from something else.
  if (edition_ != platform::Edition::Server && running && newPlane == "tun" && oldPlane != "tun") {
    if (auto tun = ensureTunDevice(); !tun) return tun;
  }

  if (auto saved = replaceSettingsLocked(next); !saved) {
    restoreSettings(old);
    return saved;
  }
  // `imported` is true for any active profile other than the service plan.
  const bool imported = activeID() != kServicePlan;
  // The running configuration does not read the rule source of an imported
  // profile, but the service plan must still pass the core under it.
  if (imported && next.RuleSource != old.RuleSource) {
    if (auto valid = validateQuorlanRender(); !valid) {
      restoreSettings(old);
      return valid;
    }
  }
  // Nothing the configuration reads changed (a save of the record as it is
  // included): a running core keeps its connections.
  if (changesNoConfiguration(next, old, imported)) return {};

  // Without a source, no configuration is regenerated. The firewall flags below still follow the
  // new record.
  if (ActiveHasSource()) {
    if (auto generated = GenerateConfig(); !generated) {
      restoreSettings(old);
      return generated;
    }
  }
  // The flags are reapplied even when the core is not running.
  applyFwFlags();
  if (running) {
    reloadCore();
    // On a plane change outside the server edition, the rules are removed after the reload. They
    // are enabled again only when the new record leaves the firewall managed.
    if (edition_ != platform::Edition::Server && newPlane != oldPlane) {
      fw_->Remove();
      if (FwManaged(next, edition_)) fw_->Enable();
    }
    if (FwManaged(next, edition_)) (void)fw_->Ensure();
    // UDP flows are flushed only when the plane changed and the old record was capturing traffic.
    if (newPlane != oldPlane && Capturing(old, edition_)) flushUnNATedUDPInBackground();
  }
  if (edition_ == platform::Edition::Server) {
    // A trial is armed only when HostTUN turns on with a positive `trial` and the core still runs
    // after the reload, since Running() is read again here. Turning HostTUN off clears any trial.
    // Leaving it on keeps an existing one.
    if (next.HostTUN && trial > Clock::duration::zero() && !old.HostTUN && sup_->Running()) {
      armTUNTrialLocked(trial);
    } else if (!next.HostTUN) {
      clearTUNTrialLocked();
    }
  }
  return {};
}

// set_ is swapped under setMu_ and then saved outside the lock. On a failed save, memory already
// holds `next`, which is why callers restore.
Result<void> Manager::replaceSettingsLocked(const store::Settings& next) {
  {
    std::unique_lock lock(setMu_);
    set_ = next;
  }
  return st_.SaveSettings(next);
}

// The save result is ignored here. The firewall is reasserted only while running and only when
// `previous` leaves it managed.
void Manager::restoreSettings(const store::Settings& previous) {
  {
    std::unique_lock lock(setMu_);
    set_ = previous;
  }
  (void)st_.SaveSettings(previous);
  applyFwFlags();
  if (sup_->Running() && FwManaged(previous, edition_)) (void)fw_->Ensure();
}

// The mode is checked before any change. The record is then stored and the configuration
// regenerated. While the core is alive, the controller switches mode and all connections are
// closed, so existing ones follow the new mode.
Result<void> Manager::SetProxyMode(const ContextPtr& ctx, const std::string& mode) {
  std::lock_guard lock(opMu_);
  if (mode != "rule" && mode != "direct" && mode != "global") return Fail("invalid mode \"{}\"", mode);
  const store::Settings old = set_;
  store::Settings next = old;
  next.ProxyMode = mode;
  if (auto saved = replaceSettingsLocked(next); !saved) {
    restoreSettings(old);
    return saved;
  }
  if (ActiveHasSource()) {
    if (auto generated = GenerateConfig(); !generated) {
      restoreSettings(old);
      return generated;
    }
  }
  if (sup_->Alive()) {
    if (auto switched = ctrl_.SetMode(ctx, mode); !switched) return switched;
    (void)ctrl_.CloseAllConnections(ctx);
  }
  return {};
}

int Manager::proxyPort() const {
  // The server edition reports the effective mixed port of the current settings. Every other
  // edition reports the default port.
  return edition_ == platform::Edition::Server ? EffectiveMixedPort(snapSettings()) : store::kDefaultMixedPort;
}

}  // namespace quorlan::manager
