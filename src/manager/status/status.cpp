/*
 * Assembles the status record from a settings snapshot, the cached state files, the supervisor and
 * the firewall. Edition-specific parts are added only for the server edition or for port-only
 * mode. The core's controller is asked for its version, within 3 seconds, only when the core is
 * alive. The node and traffic methods return an error when the core is not alive and otherwise
 * pass through to the controller.
 */
#include <sys/stat.h>

#include "logx/log.h"
#include "manager/constants.h"
#include "manager/manager.h"
#include "manager/connect/plane.h"

#ifndef QUORLAN_CRISP_ID
// Empty when the build defines no id; ToJson then leaves crisp_id out.
#define QUORLAN_CRISP_ID ""
#endif

namespace quorlan::manager {

using namespace std::chrono_literals;

namespace {

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// For the service plan, the brief keeps its default fields and takes the given subscription info.
// For another id, the fields come from the stored profile. An id with no stored profile yields the
// defaults without subscription info.
ProfileBrief Manager::activeBrief(const std::optional<store::SubInfo>& subInfo) const {
  ProfileBrief brief;
  const std::string id = activeID();
  if (id == kServicePlan) {
    brief.sub_info = subInfo;
    return brief;
  }
  if (auto p = findProfile(id)) {
    brief.id = p->id;
    brief.name = p->name;
    brief.kind = p->kind;
    brief.sub_info = p->sub_info;
  }
  return brief;
}

ProfileBrief Manager::ActiveProfile() const {
  // Only here is the service plan's subscription info loaded from the store. Status passes the
  // cached copy instead.
  return activeBrief(activeID() == kServicePlan ? st_.LoadSubInfo() : std::nullopt);
}

manager::Status Manager::Status(const ContextPtr& ctx) {
  const store::Settings s = snapSettings();
  const StatusFiles::Seen files = statusFiles_.Read();
  manager::Status out;
  out.mode = s.Mode;
  out.proxy_mode = s.ProxyMode;
  out.version = platform::kVersion;
  const std::string id = activeID();
  // For the service plan, the cached subscription file decides; any other profile asks whether its
  // data is stored.
  out.has_subscription = id == kServicePlan ? files.hasSubscription : st_.HasProfileData(id);
  out.connected = sup_->Running();
  out.core_running = sup_->Alive();
  out.crisp_id = QUORLAN_CRISP_ID;
  // Read once per process (uci on the router; never mini elsewhere).
  out.mini = isMiniInstall();
  out.platform = platform::Name(edition_);
  if (edition_ == platform::Edition::FnOS) out.lan_ip = fw_->LanIPv4(fw::readDefaultRoute().device);

  if (edition_ == platform::Edition::Server) {
    ServerStatus srv;
    // Any port outside 1–65535, 0 included, is shown as the default port.
    srv.mixed_port = s.MixedPort >= 1 && s.MixedPort <= 65535 ? s.MixedPort : store::kDefaultMixedPort;
    srv.allow_lan = s.AllowLAN;
    srv.proxy_auth = !s.ProxyPassword.empty();
    srv.tun = s.HostTUN;
    // The trial shows as pending for as long as this file exists.
    srv.tun_trial = exists(st_.Path("tun_trial.pending"));
    srv.boot_connect = s.BootConnect;
    srv.sub_update_hours = s.SubUpdateHours;
    srv.line = s.Line;
    if (auto stat = st_.SubscriptionStat()) srv.sub_updated_at = stat->modified;
    srv.webui = WebUIStatus();
    out.server = srv;
  } else if (PortOnly(s, edition_)) {
    out.port_only = true;
    out.proxy_port = store::kDefaultMixedPort;
    // The WAN guard is reported only while connected.
    out.wan_guard = out.connected && fw_->WANGuardOn();
  }

  if (files.email) {
    out.logged_in = true;
    out.email = *files.email;
  } else if (files.sessionExpired) {
    out.session_expired = true;
    out.last_email = files.sessionExpired->email;
  }
  out.sub_info = files.subInfo;
  out.profile = activeBrief(out.sub_info);

  if (out.core_running) {
    auto versionCtx = Context::WithTimeout(ctx, 3s);
    if (auto version = ctrl_.Version(versionCtx)) {
      out.core_version = *version;
      rememberCoreVersion(*version);
    }
  }
  // The supervisor's last error is shown when connected but no version came back, whether the core
  // is dead or the controller did not answer in time.
  if (out.connected && out.core_version.empty()) out.core_error = sup_->LastError();
  return out;
}

Result<std::map<std::string, core::Proxy>> Manager::Nodes(const ContextPtr& ctx) {
  if (!sup_->Running()) return Fail("not connected");
  // Not connected and core not alive are told apart; the last error is appended only when there is
  // one.
  if (!sup_->Alive()) {
    std::string last = sup_->LastError();
    if (last.empty()) return Fail("core not running");
    return Fail("core not running: {}", last);
  }
  return ctrl_.Proxies(ctx);
}

Result<int64_t> Manager::NodeDelay(const ContextPtr& ctx, const std::string& name) {
  if (!sup_->Alive()) return Fail("core not running");
  return ctrl_.Delay(ctx, name);
}

Result<std::map<std::string, int64_t>> Manager::GroupDelayAll(const ContextPtr& ctx, const std::string& group) {
  if (!sup_->Alive()) return Fail("core not running");
  return ctrl_.GroupDelayAll(ctx, group);
}

Result<TrafficStats> Manager::Traffic(const ContextPtr& ctx) {
  if (!sup_->Alive()) return Fail("core not running");
  auto rates = ctrl_.Traffic(ctx);
  if (!rates) return Fail(rates.error());
  TrafficStats t;
  t.up = rates->Up;
  t.down = rates->Down;
  // A failed connection summary is not an error: the rates are returned with the totals left at 0.
  if (auto totals = ctrl_.ConnectionsSummary(ctx)) {
    t.connections = totals->Count;
    t.upload_total = totals->UploadTotal;
    t.download_total = totals->DownloadTotal;
  }
  return t;
}

}  // namespace quorlan::manager
