// Connect, disconnect and reload: rendering the configuration, testing and
// installing it, starting the core and turning capture on and off.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "logx/log.h"
#include "manager/config_file.h"
#include "manager/constants.h"
#include "manager/manager.h"
#include "manager/status/netinfo.h"
#include "manager/connect/plane.h"
#include "manager/connect/server_plane.h"
#include "manager/update/installer_dir.h"
#include "mihomo/mihomo.h"
#include "selfupdate/selfupdate.h"

namespace quorlan::manager {

using namespace std::chrono_literals;

namespace {

// Routing table the router and NAS tun configuration must name; a tun config with another table is
// regenerated, and the firewall falls back to it when the file names none.
constexpr int kTunTable = 493;
constexpr const char* kPlanCorrupt = "本地保存的订阅已损坏，请点「更新订阅」重新下载（{}）";

// True for any path stat can reach, whatever its type.
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// False for both missing and empty files, so either forces regeneration.
bool nonEmpty(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

}  // namespace

Result<void> Manager::Connect() {
  std::lock_guard lock(opMu_);
  return connectLocked();
}

// Callers hold opMu_. The steps run in this order: core provisioning, tun device, sign-in rule,
// configuration, routing table, core start, saved state, firewall. Any failure before the core
// starts returns with the core not started.
Result<void> Manager::connectLocked() {
  // The NAS and server editions download a missing core executable (and
  // then the geodata) before anything else changes.
  if (edition_ != platform::Edition::OpenWrt) {
    // One 100 s deadline covers both downloads; only a core failure aborts, and the geodata result
    // is ignored.
    auto provisionCtx = Context::WithTimeout(opCtx_, 100s);
    if (auto provisioned = provisionCore(provisionCtx); !provisioned) return provisioned;
    provisionGeodata(provisionCtx);
  }
  // A settings snapshot, so the plane and the checks below agree even if set_ changes meanwhile.
  const store::Settings s = set_;
  const std::string plane = CapturePlane(s, edition_);
  if (plane == "tun") {
    if (auto tun = ensureTunDevice(); !tun) return tun;
  }

  const std::string id = activeID();
  if (id != kServicePlan && !st_.HasCreds()) return Fail("导入的配置需要先登录 Quorlan 账号");

  const std::string path = ConfigPath();
  // A failed regeneration still starts the existing file when it is non-empty, has the same
  // profile id and matches the wanted plane. On the server that means having a routing table
  // exactly when HostTUN is on. Example: settings want tun but the file is a port config, so the
  // generation error is returned.
  if (configNeedsRegen(id)) {
    Stamp existing = ConfigStamp(path);
    if (auto generated = GenerateConfig(); !generated) {
      if (!nonEmpty(path) || existing.id != id) return generated;
      if (edition_ == platform::Edition::Server) {
        if (ConfigTable(path).has_value() != s.HostTUN) return generated;
      } else if (ConfigPlane(path) != plane) {
        logx::Warnf("config: regeneration failed; the existing config is for {}, settings want {}", ConfigPlane(path),
                    plane);
        return generated;
      }
      logx::Warnf("config: regeneration failed ({}); starting the existing config", generated.error());
    }
  }

  // The table is read from the file the core will load, so the firewall and the core agree; 493
  // when the file names none.
  fw_->SetTunTable(ConfigTable(path).value_or(kTunTable));
  // A shutdown that began during provisioning or generation must not start the core.
  if (closing_) return Fail("shutting down");
  learnSecrets();
  if (auto started = sup_->Start(); !started) return started;
  // A failed save only warns; the connection stands, but the next start-up may not see it as the
  // user's choice.
  if (auto saved = store::SaveDesired(true); !saved) logx::Warnf("persist desired state: {}", saved.error());

  if (FwManaged(s, edition_)) {
    if (edition_ == platform::Edition::FnOS) {
      // DNS is hijacked only once the core's DNS answers.
      if (dnsArmCtx_) dnsArmCtx_->Cancel();
      // Cancelling the previous arm first leaves one arm running; it is given a check of whether
      // the core is running.
      dnsArmCtx_ = Context::WithCancel(opCtx_);
      dnsArm_ = dnsLive_->StartArm(dnsArmCtx_, [this] { return sup_->Running(); });
    }
    fw_->Enable();
    (void)fw_->Ensure();  // the firewall loop retries a failure
  }
  return {};
}

// Regenerates when the file is missing or empty, rendered for another plane, or stamped with
// another profile id. An imported profile also regenerates when a different agent version rendered
// it; the service plan skips that version check.
bool Manager::configNeedsRegen(const std::string& id) {
  const std::string path = ConfigPath();
  if (!nonEmpty(path)) return true;
  const store::Settings s = set_;
  if (edition_ == platform::Edition::Server) {
    if (serverConfigStale(path, s.HostTUN)) return true;
  } else if (configStale(path, CapturePlane(s, edition_))) {
    return true;
  }
  Stamp stamp = ConfigStamp(path);
  if (stamp.id != id) return true;
  if (id == kServicePlan) return false;
  const std::string mine = VersionStamp(platform::kVersion);
  if (stamp.version != mine) {
    logx::Infof("config: rendered by agent \"{}\", this is \"{}\"; regenerating", stamp.version, mine);
    return true;
  }
  return false;
}

// False for a missing file, which configNeedsRegen already treats as needing regeneration. Tun
// configs must also carry table 493, and on FnOS be bound to exactly the current default-route
// device; with no default route that last check is skipped.
bool Manager::configStale(const std::string& path, const std::string& want) {
  if (!exists(path)) return false;
  const std::string rendered = ConfigPlane(path);
  if (rendered != want) {
    logx::Infof("config: rendered for the {} plane, settings want {}; regenerating", rendered, want);
    return true;
  }
  if (want != "tun") return false;
  auto table = ConfigTable(path);
  if (!table) return true;
  if (*table != kTunTable) {
    logx::Infof("config: core routing table {} != {}, regenerating", *table, kTunTable);
    return true;
  }
  if (edition_ == platform::Edition::FnOS) {
    if (auto lan = DefaultRouteDevice()) {
      auto text = store::ReadFile(path);
      auto bound = text ? mihomo::TunIncludeInterface(*text) : std::vector<std::string>{};
      // Example: bound ["eth0"] with the LAN now on "eth1", or two bound interfaces, both
      // regenerate.
      if (bound != std::vector<std::string>{*lan}) {
        logx::Infof("config: tun bound to {}, LAN interface is now {}; regenerating", fmt::join(bound, " "), *lan);
        return true;
      }
    }
  }
  return false;
}

// Stale when the presence of a table disagrees with hostTUN, or when TUN is on with a table other
// than 493. Example: hostTUN off and no table returns false; hostTUN on with table 500 returns
// true.
bool Manager::serverConfigStale(const std::string& path, bool hostTUN) {
  if (!exists(path)) return false;
  auto table = ConfigTable(path);
  if (table.has_value() == hostTUN) return table && *table != kTunTable;
  logx::Infof("config: rendered with tun={}, settings say tun={}; regenerating", table.has_value(), hostTUN);
  return true;
}

// Imported profiles take their own path; the service plan is loaded and rendered with no
// beforeSwap step. A subscription YAML error is re-wrapped with the "update the subscription"
// message, keeping the original as cause.
Result<void> Manager::GenerateConfig() {
  if (const std::string id = activeID(); id != kServicePlan) return generateImported(id);
  auto plan = loadPlan();
  if (!plan) return Fail(plan.error());
  auto generated = generateConfig(std::string(kServicePlan), *plan, nullptr);
  if (!generated && Is(generated.error(), mihomo::ErrSubscriptionYAML)) {
    return Fail(Error::WithCause(fmt::format(kPlanCorrupt, generated.error()), generated.error()));
  }
  return generated;
}

// The message depends on sign-in: signed in but never downloaded versus not logged in.
Result<std::string> Manager::loadPlan() {
  if (!st_.HasSubscription()) {
    if (st_.HasCreds()) return Fail("订阅尚未成功下载，请在「订阅」页点「更新订阅」");
    return Fail("no subscription; please log in first");
  }
  auto plan = st_.LoadSubscription();
  if (!plan) return Fail(Error::WithCause(fmt::format(kPlanCorrupt, plan.error()), plan.error()));
  return plan;
}

// Builds generator options from a settings snapshot, adding service-plan-only options or marking
// an imported profile as foreign. A strict override fails unless it applied; a skipped override
// renders the profile alone. The result records whether an override applied, which
// withOverrideFallback relies on.
Result<Manager::Rendered> Manager::renderProfileMode(const std::string& id, const std::string& plan,
                                                     const RenderOverride& ov) {
  const store::Settings s = set_;
  mihomo::Options o;
  o.Mode = s.Mode;
  o.PortOnly = PortOnly(s, edition_);
  o.ProxyMode = s.ProxyMode;
  o.LogLevel = s.LogLevel;
  o.IPv6 = s.IPv6;
  o.DNSHijack = s.DNSHijack;
  o.BTDirect = s.BTDirect;
  o.APIPort = s.APIPort;
  o.ControllerPort = s.ControllerPort;
  o.ControllerSecret = s.ControllerSecret;
  o.Sniffer = s.Sniffer;
  o.DNSMode = s.DNSMode;
  if (id == kServicePlan) {
    // Empty when the chosen line has no subnet.
    o.ECS = std::string(store::LineSubnet(s.Line).value_or(""));
    o.RuleSource = s.RuleSource;
    o.CustomRules = formattedCustomRules();
    o.FakeIPFilter = st_.LoadFakeIPFilter();
    o.CustomProviders = mihomoProviders();
    o.CustomGroups = mihomoGroups();
  } else {
    o.Foreign = true;
  }
  if (edition_ == platform::Edition::Server) o.ServerInbound = serverPlane(s);
  if (edition_ == platform::Edition::FnOS) {
    auto lan = DefaultRouteDevice();
    if (!lan) return Fail("未检测到局域网网卡（NAS 没有默认路由），请检查 NAS 的网络设置");
    o.IncludeInterfaces = {*lan};
    // This binding is what configStale compares against the current default-route device.
    o.TunRuleIndex = 9500;
  }
  if (ov.strict) {
    o.Override = ov.text;
  } else if (!ov.skip) {
    o.Override = enabledOverride(id);
  }
  auto config = mihomo::Generate(plan, o);
  if (!config) return Fail(config.error());
  // Hosts in the rendered server configuration are registered with logx::AddSecrets.
  if (edition_ == platform::Edition::Server) logx::AddSecrets(mihomo::SecretHosts(*config));
  if (!o.Override) return Rendered{std::move(*config), false};
  if (ov.strict) {
    if (!o.Report.Applied) return Fail("覆写未生效：{}", o.Report.Reason);
  } else {
    noteOverrideRender(id, o.Report);
  }
  return Rendered{std::move(*config), o.Report.Applied};
}

Result<void> Manager::generateConfig(const std::string& id, const std::string& plan,
                                     const std::function<Result<void>()>& beforeSwap) {
  auto rendered = renderProfileMode(id, plan);
  if (!rendered) return Fail(rendered.error());
  return installRendered(id, plan, *rendered, beforeSwap);
}

Result<void> Manager::installRendered(const std::string& id, const std::string& plan, const Rendered& rendered,
                                      const std::function<Result<void>()>& beforeSwap) {
  return withOverrideFallback(id, plan, rendered, [&](const std::string& config) {
    return swapConfig(st_.RunDir(), config, id, platform::kVersion,
                      [this](const std::string& p) { return testConfig(p); }, beforeSwap);
  });
}

Result<void> Manager::testRendered(const std::string& id, const std::string& plan, const Rendered& rendered) {
  return withOverrideFallback(id, plan, rendered, [this](const std::string& config) {
    return testOnly(st_.RunDir(), config, [this](const std::string& p) { return testConfig(p); });
  });
}

// Only a core-test rejection of a configuration with an applied override leads to a second try
// without the override. If that passes, the override is recorded as not applied, with the
// shortened core message as reason. If the plain render fails, or the core also rejects the plain
// config, the first error is returned; any other second error is returned as is.
Result<void> Manager::withOverrideFallback(const std::string& id, const std::string& plan, const Rendered& rendered,
                                           const std::function<Result<void>(const std::string&)>& step) {
  auto first = step(rendered.config);
  if (first || !rendered.overrideApplied || !IsCoreTestError(first.error())) return first;
  auto plain = renderProfileMode(id, plan, {.skip = true, .strict = false, .text = std::nullopt});
  if (!plain) return first;
  auto second = step(plain->config);
  if (second) {
    const Error* cause = first.error().cause();
    std::string reason = "内核检测未通过：" + shortError(cause ? cause->what() : first.error().what());
    logx::Warnf("覆写未生效: {}; the profile's own rules are used", reason);
    setOverrideStatus(id, {.applied = false, .reason = reason, .warnings = 0, .at = unixNow()});
    return second;
  }
  if (!IsCoreTestError(second.error())) return second;
  return first;
}

// A coreTest_ set on the manager replaces the real core run.
Result<void> Manager::testConfig(const std::string& path) {
  if (coreTest_) return coreTest_(path);
  return RunCoreTest(sup_->Bin, st_.Dir(), path);
}

void Manager::learnSecrets() {
  if (edition_ != platform::Edition::Server) return;
  auto text = store::ReadFile(ConfigPath());
  if (text) logx::AddSecrets(mihomo::SecretHosts(*text));
}

// Saves "disconnected" first, so a restart this boot stays down even if stopping fails.
void Manager::Disconnect() {
  std::lock_guard lock(opMu_);
  if (auto saved = store::SaveDesired(false); !saved) logx::Warnf("persist desired state: {}", saved.error());
  // Read before Stop, since Running is false afterwards; the UDP flush runs only when a capturing
  // core was stopped.
  bool wasCapturing = sup_->Running() && Capturing(set_, edition_);
  sup_->Stop();
  fw_->Remove();
  if (wasCapturing) flushUnNATedUDPInBackground();
}

// Stop, a 300 ms pause, secrets, start; a start failure is only logged. No lock is taken here, so
// callers that need one hold it.
void Manager::reloadCore() {
  sup_->Stop();
  std::this_thread::sleep_for(300ms);
  learnSecrets();
  if (auto started = sup_->Start(); !started) logx::Errorf("reload core: {}", started.error());
}

// False when the lock could not be taken or shutdown began; callers treat that as a signal to
// stop.
bool Manager::reloadCoreGuarded(const ContextPtr& ctx) {
  auto lock = opLockUnlessDone(ctx);
  if (!lock.owns_lock() || closing_) return false;
  if (sup_->Running()) reloadCore();
  return true;
}

void Manager::reloadIfRunning() {
  if (sup_->Running() && !closing_) reloadCore();
}

// A port-only plane keeps the core and only re-ensures the firewall. Other planes restart the core
// first and skip the firewall when the restart was refused or the firewall is not managed. opMu_
// is released before reloadCoreGuarded takes it again.
void Manager::Reconnect(RestartReason why) {
  if (!sup_->Running()) return;
  bool onlyPort;
  {
    std::lock_guard lock(opMu_);
    onlyPort = PortOnly(set_, edition_);
  }
  if (!onlyPort) {
    const char* reason = why == RestartReason::NetworkChange ? "network change" : "requested by a user";
    logx::Infof("reconnect: restarting core ({})", reason);
    if (!reloadCoreGuarded(opCtx_) || !fwManaged()) return;
  }
  (void)fw_->Ensure();
}

Result<void> Manager::ReloadConfig() {
  std::lock_guard lock(opMu_);
  if (!ActiveHasSource()) return Fail("还没有可用的订阅或配置：请先登录或更新订阅");
  if (auto generated = GenerateConfig(); !generated) return generated;
  if (sup_->Running()) {
    reloadCore();
    if (FwManaged(set_, edition_)) (void)fw_->Ensure();
  }
  logx::Infof("config reloaded on request");
  return {};
}

Result<void> Manager::EnsureFirewall() {
  if (sup_->Running() && fwManaged()) return fw_->Ensure();
  return {};
}

// Tries, in order, the existing device, loading the module, then creating the node when the kernel
// exposes the tun class. Command results are ignored; only the existence checks decide. Each
// edition then gets its own hint.
Result<void> Manager::ensureTunDevice() {
  if (exists(tunDevice_)) return {};
  auto run = [this](std::vector<std::string> argv) {
    Command cmd;
    cmd.argv = std::move(argv);
    cmd.timeout = 10s;
    cmd.combineOutput = true;
    (void)runner().Run(Context::Background(), cmd);
  };
  run({"modprobe", "tun"});
  if (exists(tunDevice_)) return {};
  if (exists("/sys/class/misc/tun")) {
    std::string dir = std::filesystem::path(tunDevice_).parent_path();
    (void)store::MkdirAll(dir, 0755);
    run({"mknod", "-m", "0666", tunDevice_, "c", "10", "200"});
    if (exists(tunDevice_)) return {};
  }
  switch (edition_) {
    case platform::Edition::FnOS:
      return Fail("TUN 设备不存在（/dev/net/tun）。飞牛装在虚拟机里时，请在虚拟机设置中开启 TUN 支持后重启");
    case platform::Edition::Server: {
      std::string text =
          "TUN 设备不存在（/dev/net/tun）。OpenVZ/LXC 等容器型 VPS 请在服务商面板开启 TUN/TAP；或运行 quorlan set tun "
          "off 只用代理端口";
      if (exists("/etc/alpine-release")) text += "。Alpine：modprobe tun && echo tun >> /etc/modules（开机加载）";
      return Fail(Error(text));
    }
    case platform::Edition::OpenWrt: break;
  }
  // apk is suggested only when opkg is absent and apk is present.
  const char* install = !fw::LookPath("opkg") && fw::LookPath("apk") ? "apk update && apk add kmod-tun"
                                                                     : "opkg update && opkg install kmod-tun";
  return Fail("TUN device missing (/dev/net/tun); run: {}", install);
}

// Removes temporary names the config swap and test leave under run/; unlink errors, including
// missing files, are ignored.
void Manager::CleanStaleTemp() {
  const std::string run = st_.Dir() + "/run/";
  for (const char* name : {"config.yaml.new", "config.yaml.check", "config.profile", "config.profile.tmp"}) {
    ::unlink((run + name).c_str());
  }
  st_.CleanStaleTemp();
  if (edition_ == platform::Edition::OpenWrt) RemoveStaleInstallerDirs(sysPath(kTmp), true);
  selfupdate::RemoveDashboardLeftovers(UIDir());
  selfupdate::RemovePartialDownloads(sup_->Bin);
  collectProfileOrphans();
}

}  // namespace quorlan::manager
