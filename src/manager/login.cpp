// Sign-in, sign-out and the refresh of the service's plan: by hand, on a
// schedule and once more after the agent was upgraded.
//
// Network work runs without locks; every write of credentials, marker, plan
// and traffic figures, and the configuration step, runs under opMu_. Writes
// that follow a network call compare the session token first, so a refresh
// that started under an older sign-in never overwrites or removes a newer one.
#include <chrono>
#include <ctime>
#include <mutex>

#include "apiclient/download.h"
#include "logx/log.h"
#include "manager/constants.h"
#include "manager/manager.h"
#include "mihomo/mihomo.h"

namespace quorlan::manager {

using namespace std::chrono_literals;

namespace {

constexpr auto kRefreshLimit = 180s;                 // one scheduled or upgrade refresh
constexpr auto kNetworkReserve = 40s;                // held back for render, test and install
constexpr auto kNetworkReserveFrom = 2 * kNetworkReserve;
constexpr int64_t kHour = 3600;
constexpr const char* kSessionEnded = "登录状态已失效，请重新登录";

bool allowedUpdateHours(int hours) {
  return hours == 0 || hours == 6 || hours == 12 || hours == 24 || hours == 72;
}

// The download's plan check: the configuration package's own reader, so that
// a plan it cannot read is refused before anything is stored.
Result<bool> planCheck(std::string_view plan) {
  auto checked = mihomo::CheckSubscription(plan);
  if (checked) return true;
  if (Is(checked.error(), mihomo::ErrSubscriptionYAML)) return Fail(checked.error());
  return false;
}

// Counts a refresh in progress for as long as it lives.
class RefreshCount {
 public:
  explicit RefreshCount(std::atomic<int32_t>& n) : n_(n) { ++n_; }
  ~RefreshCount() { --n_; }
  RefreshCount(const RefreshCount&) = delete;
  RefreshCount& operator=(const RefreshCount&) = delete;

 private:
  std::atomic<int32_t>& n_;
};

}  // namespace

void Manager::initLogin(Seams& seams) {
  apiCfg_ = std::move(seams.apiCfg);
  apiTimers_ = std::move(seams.apiTimers);
  unixNow_ = std::move(seams.unixNow);
  static std::once_flag installed;
  std::call_once(installed, [] { apiclient::SetPlanCheck(planCheck); });
}

int64_t Manager::unixNow() const {
  if (unixNow_) return unixNow_();
  return static_cast<int64_t>(std::time(nullptr));
}

apiclient::Client Manager::apiClient() const {
  const bool useDoH = snapSettings().UseDoH;
  apiclient::Client client =
      apiCfg_ ? apiclient::Client::NewWithConfig(*apiCfg_, useDoH) : apiclient::Client::New(useDoH);
  if (apiTimers_) client.Timers() = *apiTimers_;
  return client;
}

ContextPtr Manager::networkPhase(const ContextPtr& ctx) {
  auto deadline = ctx->Deadline();
  if (!deadline) return ctx;
  const Clock::duration remaining = *deadline - Clock::now();
  const Clock::duration reserve = remaining >= kNetworkReserveFrom ? Clock::duration(kNetworkReserve) : remaining / 2;
  return Context::WithDeadline(ctx, *deadline - reserve);
}

Result<void> Manager::Login(const ContextPtr& ctx, const std::string& email, const std::string& password) {
  const apiclient::Client client = apiClient();
  auto signedIn = client.Login(ctx, email, password);
  if (!signedIn) return Fail(signedIn.error());
  logx::AddTokens({signedIn->token});
  {
    std::lock_guard lock(opMu_);
    if (auto saved = st_.SaveCreds(email, signedIn->token, signedIn->base); !saved) return saved;
    (void)st_.ClearSessionExpired();
  }
  auto refreshed = refreshWithOpts(ctx, client, signedIn->token, signedIn->base, false);
  if (!refreshed && Is(refreshed.error(), apiclient::ErrSessionExpired)) {
    return Fail(expireSession(ctx, email, signedIn->token, refreshed.error()));
  }
  // Any other failure keeps the credentials: the user is signed in without a plan.
  return refreshed;
}

Result<void> Manager::Refresh(const ContextPtr& ctx) {
  auto creds = st_.LoadCreds();
  if (!creds) return Fail("not logged in");
  if (creds->base.empty()) return Fail("missing api base; please log in again");
  auto refreshed = refreshWithOpts(ctx, apiClient(), creds->token, creds->base, false);
  if (!refreshed && Is(refreshed.error(), apiclient::ErrSessionExpired)) {
    return Fail(expireSession(ctx, creds->email, creds->token, refreshed.error()));
  }
  return refreshed;
}

Result<void> Manager::refreshWithOpts(const ContextPtr& ctx, const apiclient::Client& client,
                                      const std::string& token, const std::string& base, bool automatic) {
  RefreshCount counted(refreshing_);
  logx::AddTokens({token});  // the session in use, whoever stored it

  // Network: the panel, then the plan, both inside the network phase.
  apiclient::ClashPlan plan;
  std::optional<apiclient::UserInfo> panelInfo;
  {
    const ContextPtr net = networkPhase(ctx);
    struct EndPhase {
      const ContextPtr& c;
      const ContextPtr& parent;
      ~EndPhase() {
        if (c != parent) c->Cancel();
      }
    } endPhase{net, ctx};

    auto sub = client.GetSubscribe(net, base, token);
    if (!sub) return Fail(sub.error());
    // Hosts echo the request path in their error pages; the token must not
    // reach a log line or an error text from there.
    logx::AddTokens({sub->token});
    if (sub->base != base) adoptBase(ctx, token, sub->base);
    panelInfo = sub->info;
    auto downloaded = client.DownloadClash(net, sub->base, sub->token);
    if (!downloaded) return Fail(downloaded.error());
    plan = std::move(*downloaded);
  }

  auto lock = opLockUnlessDone(ctx);
  if (!lock.owns_lock()) return Fail(ctx->Err().value_or(Error("shutting down")));
  if (auto info = plan.info ? plan.info : panelInfo) {
    (void)st_.SaveSubInfo(store::SubInfo{info->Upload, info->Download, info->Total, info->Expire, unixNow()});
  }
  const bool builtinActive = activeID() == kServicePlan;

  // A scheduled refresh that brought the same plan only notes the time,
  // unless the agent was upgraded or the installed configuration is stale.
  if (automatic && !upgradeRefreshDue() && (!builtinActive || !configNeedsRegen(std::string(kServicePlan)))) {
    auto stored = st_.LoadSubscription();
    if (stored && *stored == plan.body) {
      if (auto touched = st_.TouchSubscription(); !touched) {
        return FailWrap(touched.error(), "touch unchanged plan");
      }
      logx::Infof("subscription auto-update: plan unchanged");
      return {};
    }
  }

  Result<void> installed;
  if (builtinActive) {
    // The plan is stored only once its configuration passed the core test.
    installed = generateConfig(std::string(kServicePlan), plan.body,
                               [&]() -> Result<void> { return st_.SaveSubscription(plan.body); });
  } else {
    installed = validateQuorlanPlan(plan.body);
    if (installed) installed = st_.SaveSubscription(plan.body);
  }
  if (!installed) {
    // A well-formed plan the core refuses still replaces a stored plan that
    // is itself unusable, so the user has something to look at and fix.
    if (!Is(installed.error(), mihomo::ErrSubscriptionYAML) && mihomo::CheckSubscription(plan.body) &&
        !storedPlanUsable()) {
      if (auto saved = st_.SaveSubscription(plan.body); !saved) {
        logx::Warnf("store plan after failed core test: {}", saved.error());
      }
    }
    return installed;
  }

  if (auto recorded = st_.SaveSubAgentVersion(platform::kVersion); !recorded) {
    logx::Warnf("record subscription refresh version: {}", recorded.error());
  }
  if (builtinActive) reloadIfRunning();
  return {};
}

void Manager::adoptBase(const ContextPtr& ctx, const std::string& token, const std::string& base) {
  auto lock = opLockUnlessDone(ctx);
  if (!lock.owns_lock()) return;
  auto creds = st_.LoadCreds();
  if (!creds || creds->token != token || creds->base == base) return;
  if (auto saved = st_.SaveCreds(creds->email, creds->token, base); !saved) {
    logx::Warnf("persist API base: {}", saved.error());
  }
}

Error Manager::expireSession(const ContextPtr& ctx, const std::string& email, const std::string& token,
                             const Error& cause) {
  auto lock = opLockUnlessDone(ctx);
  if (!lock.owns_lock()) return Error::Wrap(cause, kSessionEnded);  // shutting down: the next start sees it again
  auto creds = st_.LoadCreds();
  if (creds && creds->token == token) {
    if (auto noted = st_.SaveSessionExpired(email, unixNow()); !noted) {
      logx::Warnf("persist session-expired marker: {}", noted.error());
    }
    if (auto cleared = st_.ClearCreds(); !cleared) {
      logx::Errorf("sign out after session expiry: {}", cleared.error());
    } else {
      logx::Warnf("panel session expired ({}); signed out, sign in again to update the subscription", cause);
    }
  }
  return Error::Wrap(cause, kSessionEnded);
}

Result<void> Manager::validateQuorlanPlan(const std::string& plan) {
  auto rendered = renderProfileMode(std::string(kServicePlan), plan);
  if (!rendered) return FailWrap(rendered.error(), "Quorlan 配置校验失败");
  auto tested = testRendered(std::string(kServicePlan), plan, *rendered);
  if (!tested) return FailWrap(tested.error(), "Quorlan 配置校验失败");
  return {};
}

bool Manager::storedPlanUsable() const {
  auto plan = st_.LoadSubscription();
  return plan && mihomo::CheckSubscription(*plan).has_value();
}

bool Manager::quorlanRefreshDue(int hours, std::optional<int64_t> lastUpdate, int64_t lastFail, int64_t now) {
  if (hours <= 0) return false;
  const int64_t interval = static_cast<int64_t>(hours) * kHour;
  const bool updateDue = !lastUpdate || now - *lastUpdate >= interval;
  const bool failureWaited = lastFail == 0 || (lastUpdate && lastFail < *lastUpdate) ||
                             now - lastFail >= std::min(interval, kHour);
  return updateDue && failureWaited;
}

void Manager::autoRefreshQuorlan(const ContextPtr& ctx) {
  const int hours = snapSettings().SubUpdateHours;
  if (!allowedUpdateHours(hours)) return;
  std::optional<int64_t> lastUpdate;
  if (auto stat = st_.SubscriptionStat()) lastUpdate = static_cast<int64_t>(stat->modified);
  if (!quorlanRefreshDue(hours, lastUpdate, subAutoFail_.load(), unixNow())) return;
  if (refreshing_.load() > 0) return;
  auto creds = st_.LoadCreds();
  if (!creds || creds->base.empty()) return;

  const ContextPtr limited = Context::WithTimeout(ctx, kRefreshLimit);
  auto refreshed = refreshWithOpts(limited, apiClient(), creds->token, creds->base, true);
  limited->Cancel();
  if (!refreshed && Is(refreshed.error(), apiclient::ErrSessionExpired)) {
    refreshed = Fail(expireSession(ctx, creds->email, creds->token, refreshed.error()));
  }
  if (!refreshed) {
    subAutoFail_ = unixNow();
    logx::Warnf("subscription auto-update (every {}h): {}", hours, refreshed.error());
    return;
  }
  subAutoFail_ = 0;
  logx::Infof("subscription auto-updated (every {}h)", hours);
}

bool Manager::upgradeRefreshDue() const {
  if (!st_.LoadCreds()) return false;
  auto version = st_.LoadSubAgentVersion();
  return !version || *version != platform::kVersion;
}

void Manager::StartUpgradeRefresh(const ContextPtr& stop) {
  if (!upgradeRefreshDue()) return;
  Schedule schedule;
  schedule.delays = {30s, 2min, 5min, 10min, 20min};
  schedule.attemptLimit = kRefreshLimit;
  loops_.Start(stop, schedule, [this](const ContextPtr& ctx) {
    if (!upgradeRefreshDue()) return Next::Stop;
    auto refreshed = Refresh(ctx);
    if (refreshed) {
      logx::Infof("subscription refreshed after upgrade to {}", platform::kVersion);
      return Next::Stop;
    }
    if (Is(refreshed.error(), apiclient::ErrSessionExpired)) return Next::Stop;
    logx::Warnf("refresh after upgrade: {}", refreshed.error());
    return Next::Continue;
  });
}

Result<void> Manager::Logout() {
  Disconnect();
  std::lock_guard lock(opMu_);
  (void)st_.ClearSessionExpired();
  return st_.ClearCreds();
}

}  // namespace quorlan::manager
