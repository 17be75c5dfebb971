// The orchestrator of a running daemon: the live settings, the core, the
// firewall and the background loops, with one operation lock serialising
// every change of what runs or what is stored.
//
// Lock order: updateMu_ before opMu_, opMu_ before every data lock. The
// data locks (setMu_, trialMu_, dnsMu_, ...) are leaves, held only for a
// short copy or update. Functions whose names end in Locked expect opMu_.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "apiclient/client.h"
#include "core/controller.h"
#include "core/supervisor.h"
#include "fw/dnslive.h"
#include "fw/fw.h"
#include "fw/udpflush.h"
#include "manager/diagnose/diagnose.h"
#include "manager/loops.h"
#include "manager/op_lock.h"
#include "manager/profiles/profiles.h"
#include "manager/status/status.h"
#include "manager/status/status_files.h"
#include "manager/update/update.h"
#include "manager/overrides/overrides.h"
#include "mihomo/mihomo.h"
#include "mihomo/override.h"
#include "platform/platform.h"
#include "store/stamp.h"
#include "store/store.h"

namespace quorlan::manager {

// What tests replace; production leaves every member empty.
struct Seams {
  fw::Tools fwTools;                                         // how the firewall runs its tools
  std::function<Result<void>(const std::string&)> coreTest;  // replaces the core's test mode
  Sleeper sleep;                                              // waits of the background loops
  Runner* runner = nullptr;                                   // modprobe, mknod, ...; nullptr: the system's
  std::string tunDevice = "/dev/net/tun";                     // where the TUN device must exist
  std::function<Clock::time_point()> now;                     // the clock of the watchdog and the loops' periods
  Clock::duration watchdogProbe = std::chrono::seconds(5);    // the watchdog's limit for one controller probe
  platform::Edition edition = platform::Current();
  // ---- login and subscription refresh (login.cpp)
  std::optional<domains::Config> apiCfg;                // panel addresses instead of the built-in ones
  std::optional<apiclient::ClientTimers> apiTimers;     // shorter panel-client waits
  std::function<int64_t()> unixNow;                     // wall clock in Unix seconds; unset: the system's
  // ---- end login
  // ---- imported profiles (profiles.cpp)
  ProfileFetch fetchProfile;           // profile downloads; unset: FetchProfile
  std::optional<bool> miniInstall;     // small-flash router; unset: asks uci once
  // ---- end imported profiles
  // ---- updates and provisioning (update/, dashboard/)
  std::string sysRoot;  // prefix of the fixed system paths (/usr/share/quorlan, /etc, /tmp, /rom); "" in production
  // replaces the agent executable; unset: selfupdate::Apply
  std::function<Result<std::string>(const ContextPtr&, const selfupdate::Manifest&)> applyAgent;
  std::function<std::optional<uint64_t>(const std::string& dir)> freeSpace;  // bytes free there; unset: statvfs
  // ---- end updates
};

// Who asked for a core restart through Reconnect: the router's hotplug hook
// after the network changed, or a user (command line, web UI).
enum class RestartReason { NetworkChange, Request };

class Manager {
 public:
  // Loads the settings (filling the controller port and secret), builds the
  // firewall manager and the supervisor, and pushes the firewall flags.
  static std::unique_ptr<Manager> New(store::Store st, std::string coreBinary, std::string uiDir, Seams seams);
  static std::unique_ptr<Manager> New(store::Store st, std::string coreBinary, std::string uiDir);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void applyFwFlags();
  void StartGatewayBase();
  void StartFirewallLoop(const ContextPtr& stop);
  void Shutdown();

  int APIPort() const;
  const std::string& StateDir() const { return st_.Dir(); }
  const std::string& UIDir() const { return externalUIDir_; }
  store::Settings snapSettings() const;
  const store::Store& Store() const { return st_; }
  platform::Edition Edition() const { return edition_; }
  bool Closing() const { return closing_.load(); }
  const ContextPtr& LifetimeContext() const { return opCtx_; }

  // The profile the core runs: its id, name, kind and usage figures.
  ProfileBrief ActiveProfile() const;
  // The active profile's id: the index's when it names an imported profile,
  // else "quorlan" (a dangling or empty entry means the service plan).
  std::string activeID() const;
  // The active profile has something to render: a stored subscription for
  // the service plan, stored content for an imported profile.
  bool ActiveHasSource() const;

  // Predicates on the live settings.
  std::string capturePlane() const;
  bool capturing() const;
  // The un-NATed UDP flush after the capture plane went away, on a thread
  // of its own with a 12-second budget; the caller does not wait.
  void flushUnNATedUDPInBackground();
  bool portOnly() const;
  bool fwManaged() const;

  // Connect, disconnect and reload. Connect, Disconnect, ReloadConfig and
  // reloadCoreGuarded take the operation lock; the others expect it held.
  Result<void> Connect();
  Result<void> connectLocked();
  void Disconnect();
  void Reconnect(RestartReason why);
  Result<void> ReloadConfig();
  Result<void> EnsureFirewall();
  Result<void> GenerateConfig();
  void reloadCore();
  // Restarts a supervised core under the operation lock, unless `ctx` or the
  // manager's lifetime ends before the lock is had; false when it gave up.
  bool reloadCoreGuarded(const ContextPtr& ctx);
  void reloadIfRunning();
  Result<void> ensureTunDevice();
  Result<void> testConfig(const std::string& path);
  // Removes the run directory's leftovers, the store's temporaries and the
  // side files of downloads a killed update left.
  void CleanStaleTemp();
  std::string ConfigPath() const { return st_.Dir() + "/run/config.yaml"; }

  // Settings updates. `merge` may copy fields of the current record into the
  // posted one before validation (the web UI keeps fields it does not show).
  using SettingsMerge = std::function<void(store::Settings& posted, const store::Settings& current)>;
  Result<void> updateSettings(Clock::duration trial, const SettingsMerge& merge, const store::Settings& posted);
  void restoreSettings(const store::Settings& previous);
  Result<void> SetProxyMode(const ContextPtr& ctx, const std::string& mode);
  Result<void> validateServerSettings(store::Settings& s) const;
  int proxyPort() const;

  // TUN trial (server edition), start-up auto-connect and watchdog.
  Result<uint64_t> ConnectTrialGen(Clock::duration trial);
  uint64_t armTUNTrialLocked(Clock::duration trial);
  bool clearTUNTrialLocked();
  bool ConfirmTUNTrialGen(uint64_t generation);
  bool tunTrialPending() const;
  std::string trialMarkerPath() const;
  void MaybeAutoConnect();
  void StartWatchdog(const ContextPtr& stop);

  // Status and the node operations; none changes what runs.
  manager::Status Status(const ContextPtr& ctx);
  Result<std::map<std::string, core::Proxy>> Nodes(const ContextPtr& ctx);
  Result<int64_t> NodeDelay(const ContextPtr& ctx, const std::string& name);
  Result<std::map<std::string, int64_t>> GroupDelayAll(const ContextPtr& ctx, const std::string& group);
  Result<TrafficStats> Traffic(const ContextPtr& ctx);
  ProfileBrief activeBrief(const std::optional<store::SubInfo>& subInfo) const;

  // The server web UI's record (webui.json) and the listener's run state.
  // SaveWebUI checks the change (CheckWebUI against the current record)
  // under the operation lock before it stores it.
  store::WebUI WebUIConfig() const;
  manager::WebUIStatus WebUIStatus() const;
  void SetWebUIState(bool up, std::string err);
  Result<void> CheckWebUI(bool enabled, int port, const std::string& hash, bool oldEnabled, int oldPort,
                          const std::string& oldHash) const;
  Result<void> SaveWebUI(bool enabled, int port, const std::string& hash);

  core::Supervisor& Supervisor() { return *sup_; }
  const core::Controller& Controller() const { return ctrl_; }
  fw::Manager& Firewall() { return *fw_; }
  LoopGroup& Loops() { return loops_; }

  // ---- imported profiles (profiles.cpp, profiles_apply.cpp, profiles_loop.cpp)
  // Every operation that changes profiles refuses while shutting down or
  // signed out; downloads run outside the operation lock.
  Result<ProfileList> Profiles() const;
  Result<store::Profile> AddURLProfile(const ContextPtr& ctx, bool activate, const std::string& name,
                                       const std::string& url, const std::string& ua, int intervalHours);
  // Stores uploaded content as a new "file" profile (targetID empty) or as
  // the new content of the "file" profile targetID.
  Result<store::Profile> ImportProfileData(const std::string& name, std::string content, const std::string& targetID,
                                           bool activate);
  // Downloads a "url" profile again; true when its content changed.
  Result<bool> UpdateProfile(const ContextPtr& ctx, const std::string& id);
  Result<void> ActivateProfile(const std::string& id);
  Result<void> EditProfile(const std::string& id, const std::string& name, const std::string& url,
                           const std::string& ua, int intervalHours);
  Result<void> DeleteProfile(const std::string& id);
  // Renders and installs the configuration of an imported profile (caller holds opMu_).
  Result<void> generateImported(const std::string& id);
  // The stored content of an imported profile, failing with the texts the
  // user sees ("没有内容" / "读取失败").
  Result<std::string> loadImportedContent(const std::string& id) const;
  int maxProfiles() const;
  int64_t maxProfileBytes() const;
  bool isMiniInstall() const;
  std::string defaultProfileUA() const;
  // A copy of the in-memory index, and whether it loaded intact at start.
  store::ProfileIndex profileIndex() const;
  bool profileIndexIntact() const { return profIntact_; }
  // The group names of the service's plan (its enabled override's when it
  // has one), for the rule editor; empty without a plan or when it does
  // not parse.
  std::vector<std::string> PlanGroupNames();
  // ---- end imported profiles

  // ---- custom lists of the service plan (custom_lists.cpp)
  // Each validates the whole new list, stores it and re-renders the service
  // plan under the operation lock; a failed re-render puts the old list back.
  Result<void> SetCustomGroups(std::vector<mihomo::CustomGroup> groups);
  Result<void> SetCustomProviders(std::vector<mihomo::CustomProvider> providers);
  Result<void> SetCustomRules(std::vector<mihomo::CustomRule> rules);
  Result<void> SetFakeIPFilter(std::vector<std::string> domains);
  // The stored lists without the entries that no longer validate, as
  // rendering takes them.
  std::vector<mihomo::CustomGroup> mihomoGroups() const;
  std::vector<mihomo::CustomProvider> mihomoProviders() const;
  std::vector<std::string> formattedCustomRules() const;
  // Re-renders the service plan after its extras changed (caller holds
  // opMu_): true when the running core must reload.
  Result<bool> applyQuorlanExtras();
  Result<void> validateQuorlanRender();
  // Refuses, naming its position, a custom rule that rendering the service
  // plan would leave out (caller holds opMu_).
  Result<void> customRulesFitPlan(const std::vector<mihomo::CustomRule>& rules);
  // ---- end custom lists

  // ---- overrides (overrides.cpp)
  // Each first checks shutdown, sign-in and the profile id ("配置不存在").
  Result<manager::OverrideInfo> OverrideInfo(const std::string& id);
  // source "saved" (the stored text, else the starter text) or "default".
  Result<manager::OverrideText> OverrideText(const std::string& id, const std::string& source);
  Result<OverrideCheck> CheckOverride(const std::string& id, const std::string& text);
  // `check` is filled also when the save fails with ErrOverrideRejected.
  Result<void> SaveOverride(const std::string& id, const std::string& text, bool enabled, OverrideCheck& check);
  Result<void> DeleteOverride(const std::string& id);
  // Used by rendering: the enabled override's text (none when there is
  // none or it cannot be read, the status then says why) and the record of
  // one rendering's outcome.
  std::optional<std::string> enabledOverride(const std::string& id);
  void noteOverrideRender(const std::string& id, const mihomo::OverrideReport& report);
  void setOverrideStatus(const std::string& id, OverrideStatus status);
  std::optional<OverrideStatus> overrideStatus(const std::string& id) const;
  void forgetOverride(const std::string& id);
  Result<OverrideMeta> readOverrideMeta(const std::string& id) const;
  // A profile view's "override": "on" (enabled), "off" (saved, disabled) or "".
  std::string overrideState(const std::string& id) const;
  // Deletes stored overrides of profiles not in `listed` (the service
  // plan's is always kept); nothing when the profile index is not intact.
  void removeOrphanOverrides(const std::vector<std::string>& listed, bool intact);
  // ---- end overrides

  // ---- the core dashboard (dashboard/)
  // The access secret that admits the dashboard's controller calls: created
  // on first use, stored 0600 in dash.secret, compared in constant time.
  Result<std::string> DashSecret();
  Result<std::string> RotateDashSecret();
  bool CheckDashSecret(const std::string& candidate) const;
  // The dashboard's files: the archive, installed on demand into UIDir().
  bool DashboardInstalled() const;
  Result<void> EnsureDashboardExtracted();
  Result<void> InstallDashboard(const ContextPtr& ctx);
  // Downloads the archive in the background after start (routers with a
  // dashboard directory, not mini); never extracts.
  void StartDashboardSync(const ContextPtr& stop);
  // ---- end dashboard
  // ---- diagnostics (diagnose/)
  // Read-only: neither takes the operation lock, so both answer while a
  // connect or a settings change is under way.
  Diagnostics Diagnose(const ContextPtr& ctx);
  IPCheckResult IPCheck(const ContextPtr& ctx);
  DiagProfile diagProfile() const;
  // The core's current process started less than 90 s ago.
  bool coreWarmingUp() const;
  // ---- end diagnostics

  // ---- updates and provisioning (update/)
  // Routers update the core, the agent and the package from the release
  // storage; the NAS and the server edition never update themselves online
  // and only download a missing core and geodata.
  Result<UpdateInfo> UpdateCheck(const ContextPtr& ctx);
  // Without `force` only what is newer than the installed version is
  // installed; with it the release's versions are installed whatever they are.
  Result<FullUpdate> ApplyFullUpdate(const ContextPtr& ctx, bool force = false);
  Result<void> ApplyCoreUpdate(const ContextPtr& ctx, bool force = false);
  void StartPackageSync(const ContextPtr& stop);
  void StartCoreRepair(const ContextPtr& stop);
  void StartCoreProvision(const ContextPtr& stop);
  // Downloads the core when its file is missing (NAS and server edition).
  Result<void> provisionCore(const ContextPtr& ctx);
  // Fetches missing or empty geodata files; failures are only logged.
  void provisionGeodata(const ContextPtr& ctx);
  // One attempt of the background jobs; true asks for a retry.
  bool syncPackageOnce(const ContextPtr& ctx);
  bool repairCoreOnce(const ContextPtr& ctx);
  // The installed core's version ("" when it does not run here).
  std::string installedCoreVersion(const ContextPtr& ctx) const;
  // ---- end updates

  // ---- login and subscription refresh (login.cpp)
  Result<void> Login(const ContextPtr& ctx, const std::string& email, const std::string& password);
  Result<void> Refresh(const ContextPtr& ctx);
  Result<void> Logout();
  void autoRefreshQuorlan(const ContextPtr& ctx);
  void StartUpgradeRefresh(const ContextPtr& stop);
  void StartProfileAutoUpdate(const ContextPtr& stop);
  bool upgradeRefreshDue() const;
  apiclient::Client apiClient() const;
  // The part of `ctx` left to network work: 40 s (at most half of what
  // remains) is held back for rendering, testing and installing.
  static ContextPtr networkPhase(const ContextPtr& ctx);
  // Whether the scheduled refresh is due (Unix seconds; hours 0 = off).
  static bool quorlanRefreshDue(int hours, std::optional<int64_t> lastUpdate, int64_t lastFail, int64_t now);
  Result<void> validateQuorlanPlan(const std::string& plan);
  bool storedPlanUsable() const;
  int refreshesRunning() const { return refreshing_.load(); }
  int64_t lastAutoRefreshFailure() const { return subAutoFail_.load(); }

 private:
  void initLogin(Seams& seams);
  Result<void> refreshWithOpts(const ContextPtr& ctx, const apiclient::Client& client, const std::string& token,
                               const std::string& base, bool automatic);
  // Both skip their writes when `ctx` or the manager's lifetime ends before
  // the operation lock is had.
  void adoptBase(const ContextPtr& ctx, const std::string& token, const std::string& base);
  Error expireSession(const ContextPtr& ctx, const std::string& email, const std::string& token, const Error& cause);
  void autoUpdateProfiles(const ContextPtr& ctx);
  // ---- imported profiles
  void initProfiles(Seams& seams);
  Result<void> profileOpAllowed() const;
  std::optional<store::Profile> findProfile(const std::string& id) const;
  bool nameTaken(std::string_view name, std::string_view exceptID) const;
  Result<void> nameFree(std::string_view name, std::string_view exceptID) const;
  std::string uniqueName(const std::vector<std::string>& candidates) const;
  Result<void> roomForProfile() const;
  Result<std::string> newProfileID() const;
  Result<FetchedProfile> downloadProfile(const ContextPtr& ctx, const std::string& link, const std::string& ua);
  Result<void> mutateIndex(const std::function<void(store::ProfileIndex&)>& change);
  Result<void> applyContent(const std::string& content, bool isNew, bool becomesActive, const store::Profile& record);
  Result<void> checkProfileSpace(size_t sealedSize, size_t renderedSize) const;
  void recordProfileFailure(const std::string& id, const Error& err);
  void rememberCoreVersion(const std::string& version);
  void collectProfileOrphans();
  ProfileFetch fetchProfile_;
  std::optional<bool> miniSeam_;
  mutable std::once_flag miniOnce_;
  mutable bool mini_ = false;
  mutable std::mutex profMu_;  // guards prof_ only; never held during file I/O
  store::ProfileIndex prof_;
  bool profIntact_ = true;     // set once at construction
  mutable std::mutex uaMu_;
  std::string coreVersion_;    // the running core's version, once it reported one
  // PlanGroupNames' last answer and what it was computed from: the plan
  // file's size and time, the built-in override's state.
  using PlanGroupsKey = std::tuple<int64_t, std::time_t, bool, bool, bool, int64_t, int64_t>;
  mutable std::mutex planMu_;  // guards planGroups_ only
  std::optional<std::pair<PlanGroupsKey, std::vector<std::string>>> planGroups_;
  // ---- end imported profiles
  int64_t unixNow() const;
  std::optional<domains::Config> apiCfg_;
  std::optional<apiclient::ClientTimers> apiTimers_;
  std::function<int64_t()> unixNow_;
  std::atomic<int32_t> refreshing_{0};
  std::atomic<int64_t> subAutoFail_{0};
  // ---- end login

 private:
  Manager(store::Store st, std::string uiDir, Seams seams);
  void fillControllerDefaults();
  void revertTunResolver();
  Runner& runner() const { return runner_ ? *runner_ : DefaultRunner(); }
  // The operation lock for background work: not held when `ctx` or the
  // manager's lifetime (ended first thing by Shutdown, which may keep the
  // lock for good) ends before it is had, so no loop waits past a shutdown.
  std::unique_lock<OpLock> opLockUnlessDone(const ContextPtr& ctx);

  // Rendering and installing the configuration (caller holds opMu_).
  struct Rendered {
    std::string config;
    bool overrideApplied = false;
  };
  bool configNeedsRegen(const std::string& id);
  bool configStale(const std::string& path, const std::string& want);
  bool serverConfigStale(const std::string& path, bool hostTUN);
  Result<std::string> loadPlan();
  Result<Rendered> renderProfileMode(const std::string& id, const std::string& plan, const RenderOverride& ov = {});
  // Runs `step` on the rendered configuration; when the core rejects it with
  // an applied override, renders without the override, runs `step` on that
  // and records why the override was left out.
  Result<void> withOverrideFallback(const std::string& id, const std::string& plan, const Rendered& rendered,
                                    const std::function<Result<void>(const std::string&)>& step);
  Result<void> generateConfig(const std::string& id, const std::string& plan,
                              const std::function<Result<void>()>& beforeSwap);
  // Installs or only tests an already rendered configuration of `id`, both
  // through the override fallback, so a core that rejects the override never
  // blocks the profile's own configuration.
  Result<void> installRendered(const std::string& id, const std::string& plan, const Rendered& rendered,
                               const std::function<Result<void>()>& beforeSwap);
  Result<void> testRendered(const std::string& id, const std::string& plan, const Rendered& rendered);
  void learnSecrets();
  // Overrides.
  Result<void> overrideGate(const std::string& id) const;
  Result<std::string> overridePlan(const std::string& id);
  Result<mihomo::OverrideContext> overrideContext(const std::string& id, const std::string& plan);
  void cacheOverrideMeta(const std::string& id, const OverrideMeta& meta);
  void dropOverrideMeta(const std::string& id);
  void overrideNotRead(const std::string& id, const std::string& reason);
  Result<void> coreVerdict(OverrideCheck& check, const std::string& config);
  Result<void> readCoreVerdict(OverrideCheck& check, const Result<void>& tested);
  Result<void> saveDraftLocked(const std::string& id, const std::string& sealed, const OverrideMeta& meta,
                               const std::optional<store::StoredOverride>& previous, OverrideCheck& check);
  Result<void> saveEnabledLocked(const std::string& id, const std::string& plan, const std::string& text,
                                 const std::string& sealed, const OverrideMeta& meta,
                                 const std::optional<store::StoredOverride>& previous, OverrideCheck& check);
  void restoreOverride(const std::string& id, const std::optional<store::StoredOverride>& previous);
  mutable std::mutex ovMu_;  // leaf: ovStatus_ and ovMeta_
  std::map<std::string, OverrideStatus> ovStatus_;
  mutable std::map<std::string, OverrideMeta> ovMeta_;  // a cache of the stored files

  Result<void> applyCustomListLocked(const std::function<Result<void>()>& save,
                                     const std::function<Result<void>()>& restore);
  Result<void> replaceSettingsLocked(const store::Settings& next);
  void revertPendingTUNTrial();
  void revertTUNTrial(uint64_t generation);
  Result<void> disableTUNLocked();
  void bootAutoConnect();
  // "" when a boot connect may go ahead, else what blocks it.
  std::string bootConnectBlocker() const;
  // nullopt: not attempted (a blocker was logged); else the connect's result.
  std::optional<Result<void>> tryBootConnect();

  const store::Store st_;
  StatusFiles statusFiles_{st_};  // what the status shows of the state files
  store::Settings set_;  // written with opMu_ and setMu_ held
  std::unique_ptr<core::Supervisor> sup_;
  core::Controller ctrl_;
  std::unique_ptr<fw::Manager> fw_;
  std::unique_ptr<fw::DNSLiveness> dnsLive_;  // the NAS's DNS-hijack liveness
  // Clears the LAN's UDP records the capture plane left untranslated; shared
  // with the background flushes, which may outlive an operation.
  std::shared_ptr<fw::UDPFlusher> udpFlush_;
  // Background flushes still running: the manager waits for them when it
  // ends, so none is left logging while the process exits.
  struct RunningFlushes {
    std::mutex mu;
    std::condition_variable done;
    int count = 0;
  };
  std::shared_ptr<RunningFlushes> runningFlushes_ = std::make_shared<RunningFlushes>();
  const std::string externalUIDir_;
  const platform::Edition edition_;

  std::mutex updateMu_;
  std::mutex dashMu_;                // the dashboard directory's content, dashFailed_
  // The archive whose extraction failed, by its stamp, and why: it is not
  // tried again until another archive takes its place.
  struct DashFailure {
    store::FileStamp stamp;
    Error error;
  };
  std::optional<DashFailure> dashFailed_;
  mutable std::mutex dashSecMu_;     // dashSecret_
  mutable std::string dashSecret_;   // cached access secret; "" until read or made
  // ---- updates and provisioning (update/, dashboard/)
  void initUpdate(Seams& seams);
  std::string sysPath(std::string_view path) const { return sysRoot_ + std::string(path); }
  bool coreInRom() const;
  bool packageInstalled() const;
  std::string packageVersion() const;
  Result<void> applyCore(const ContextPtr& ctx, const selfupdate::Manifest& manifest);
  Result<void> installCore(const ContextPtr& ctx, const selfupdate::Manifest& manifest, const std::string& path);
  Result<void> spawnPackageUpdate(const ContextPtr& ctx, const selfupdate::Manifest& manifest);
  Result<void> refuseOnlineUpdate() const;
  std::string dashArchive() const;        // the existing archive, "" for none
  std::string dashDownloadTarget() const; // where a new download goes
  Result<void> extractDashboardLocked(const std::string& archive);  // caller holds dashMu_
  std::string sysRoot_;
  std::string dashTgz_;  // the persistent archive (QUORLAN_DASH_TGZ, read once)
  std::function<Result<std::string>(const ContextPtr&, const selfupdate::Manifest&)> applyAgent_;
  std::function<std::optional<uint64_t>(const std::string&)> freeSpace_;
  std::mutex coreMu_;  // core provisioning
  std::mutex geoMu_;   // geodata provisioning
  // ---- end updates
  OpLock opMu_;
  mutable std::shared_mutex setMu_;
  std::atomic<bool> closing_{false};
  bool shutdownHoldsOp_ = false;  // Shutdown keeps opMu_ until destruction
  ContextPtr opCtx_;  // the manager's lifetime; cancelled by Shutdown

  std::function<Result<void>(const std::string&)> coreTest_;
  Runner* runner_ = nullptr;
  std::function<Clock::time_point()> now_;
  const Clock::duration watchdogProbe_;
  const std::string tunDevice_;

  mutable std::mutex trialMu_;
  uint64_t trialGen_ = 0;

  // Server web UI: its record, whether the listener is up, its last error.
  mutable std::mutex webMu_;
  store::WebUI web_;
  bool webUp_ = false;
  std::string webErr_;
  LoopGroup loops_;
  // The NAS's task that arms DNS hijack once the core's DNS answers; ended
  // through its context before it is replaced (caller holds opMu_).
  ContextPtr dnsArmCtx_;
  std::jthread dnsArm_;
};

}  // namespace quorlan::manager
