#include "manager/manager.h"

#include <thread>

#include "base/random.h"
#include "endpoints/endpoints.h"
#include "logx/log.h"
#include "manager/constants.h"
#include "manager/connect/plane.h"

namespace quorlan::manager {

using namespace std::chrono_literals;

namespace {

constexpr int kDefaultControllerPort = 9090;
constexpr int kTunTable = 493;
// Time a flush after a disconnect or settings change may take.
constexpr std::chrono::seconds kBackgroundFlushBudget{12};

}  // namespace

Manager::Manager(store::Store st, std::string uiDir, Seams seams)
    : st_(std::move(st)),
      externalUIDir_(std::move(uiDir)),
      edition_(seams.edition),
      opCtx_(Context::WithCancel(Context::Background())),
      coreTest_(std::move(seams.coreTest)),
      runner_(seams.runner),
      now_(seams.now ? std::move(seams.now) : std::function<Clock::time_point()>(Clock::now)),
      watchdogProbe_(seams.watchdogProbe),
      tunDevice_(std::move(seams.tunDevice)),
      loops_(std::move(seams.sleep), now_) {
  initLogin(seams);
  initProfiles(seams);
  initUpdate(seams);
}

std::unique_ptr<Manager> Manager::New(store::Store st, std::string coreBinary, std::string uiDir, Seams seams) {
  fw::Tools tools = seams.fwTools;
  std::unique_ptr<Manager> m(new Manager(std::move(st), std::move(uiDir), std::move(seams)));
  m->set_ = m->st_.LoadSettings();
  // The stored session token is masked in every message from the start.
  if (auto creds = m->st_.LoadCreds()) logx::AddTokens({creds->token});
  m->fillControllerDefaults();
  if (m->edition_ == platform::Edition::Server) m->revertPendingTUNTrial();
  auto index = m->st_.LoadProfileIndexChecked();
  m->prof_ = std::move(index.index);
  m->profIntact_ = index.intact;

  m->ctrl_ = core::Controller("127.0.0.1:" + std::to_string(m->set_.ControllerPort), m->set_.ControllerSecret);
  m->ctrl_.Timeout = 20s;
  m->ctrl_.CheckURL = endpoints::CheckURL();
  if (m->edition_ == platform::Edition::Server) m->web_ = m->st_.LoadWebUI();

  m->fw_ = std::make_unique<fw::Manager>(fw::kDevice, fw::kDNSPort, kTunTable, tools);
  m->dnsLive_ = std::make_unique<fw::DNSLiveness>(*m->fw_, [] { return fw::CoreDNSAnswers(); });
  fw::FlushOptions flush;
  flush.tools = tools;
  // A replaced runner runs conntrack somewhere else (a test's namespace):
  // the records then come from the tool, not from this process's /proc.
  if (tools.runner) flush.conntrackFile.clear();
  m->udpFlush_ = std::make_shared<fw::UDPFlusher>(std::move(flush));
  m->sup_ = std::make_unique<core::Supervisor>();
  m->sup_->Bin = std::move(coreBinary);
  m->sup_->WorkDir = m->st_.Dir();
  m->sup_->ConfigPath = m->st_.Dir() + "/run/config.yaml";
  if (m->edition_ == platform::Edition::FnOS) m->sup_->OnStart = [raw = m.get()] { raw->revertTunResolver(); };
  m->applyFwFlags();
  return m;
}

std::unique_ptr<Manager> Manager::New(store::Store st, std::string coreBinary, std::string uiDir) {
  return New(std::move(st), std::move(coreBinary), std::move(uiDir), Seams{});
}

Manager::~Manager() {
  opCtx_->Cancel();
  loops_.JoinAll();
  {
    // A flush ends within its budget; past that it is left to finish alone.
    std::unique_lock lock(runningFlushes_->mu);
    runningFlushes_->done.wait_for(lock, kBackgroundFlushBudget, [&] { return runningFlushes_->count == 0; });
  }
  if (shutdownHoldsOp_) opMu_.unlock();
}

// The NAS's system resolver would adopt the TUN device's DNS; hand it back
// a few times while the core settles.
void Manager::revertTunResolver() {
  if (!fw::LookPath("resolvectl")) return;
  Clock::duration waited{};
  for (auto at : {2s, 5s, 15s}) {
    if (!loops_.sleeper()(opCtx_, at - waited)) return;
    waited = at;
    Command cmd;
    cmd.argv = {"resolvectl", "revert", fw::kDevice};
    cmd.timeout = 5s;
    cmd.combineOutput = true;
    (void)runner().Run(opCtx_, cmd);
  }
}

void Manager::fillControllerDefaults() {
  bool filled = false;
  if (set_.ControllerSecret.empty()) {
    auto secret = RandomHex(16);
    if (secret) {
      set_.ControllerSecret = *secret;
      filled = true;
    }
  }
  if (set_.ControllerPort == 0) {
    set_.ControllerPort =
        store::ParsePort(platform::Env("QUORLAN_CONTROLLER_PORT")).value_or(kDefaultControllerPort);
    filled = true;
  }
  if (filled) {
    if (auto saved = st_.SaveSettings(set_); !saved) logx::Warnf("settings: {}", saved.error());
  }
}

void Manager::applyFwFlags() {
  store::Settings s = snapSettings();
  fw_->SetFlags(fw::FlagsFromSettings(s, PortOnly(s, edition_), edition_ == platform::Edition::FnOS));
}

void Manager::StartGatewayBase() {
  if (edition_ != platform::Edition::FnOS) return;
  fw_->EnableBase();
  (void)fw_->EnsureBase();  // logged there; the firewall loop retries
}

void Manager::StartFirewallLoop(const ContextPtr& stop) {
  if (edition_ == platform::Edition::Server) return;
  if (!sup_->Running()) fw_->Remove();  // rules left behind by an earlier run
  Schedule schedule;
  schedule.every = schedule.first = edition_ == platform::Edition::FnOS ? 10s : 30s;
  loops_.Start(stop, schedule, [this](const ContextPtr&) {
    if (edition_ == platform::Edition::FnOS) {
      (void)fw_->EnsureBase();
      dnsLive_->Update(sup_->Alive());
    }
    if (sup_->Running() && fwManaged()) (void)fw_->Ensure();
    return Next::Continue;
  });
}

void Manager::Shutdown() {
  closing_ = true;
  opCtx_->Cancel();
  if (edition_ != platform::Edition::OpenWrt) {
    // Hold the operation lock for good so no operation starts during the
    // shutdown; an operation that does not finish within ~3 s is not waited for.
    for (int i = 0; i < 30 && !shutdownHoldsOp_; ++i) {
      shutdownHoldsOp_ = opMu_.try_lock();
      if (!shutdownHoldsOp_) std::this_thread::sleep_for(100ms);
    }
  }
  bool wasCapturing = sup_->Running() && capturing();
  sup_->Stop();
  fw_->Remove();
  fw_->RemoveBase();  // nothing outside the NAS edition
  if (wasCapturing) udpFlush_->Flush(2s);
}

std::unique_lock<OpLock> Manager::opLockUnlessDone(const ContextPtr& ctx) {
  if (!opMu_.lockUnlessDone({ctx, opCtx_})) return std::unique_lock<OpLock>(opMu_, std::defer_lock);
  return std::unique_lock<OpLock>(opMu_, std::adopt_lock);
}

int Manager::APIPort() const { return snapSettings().APIPort; }

store::Settings Manager::snapSettings() const {
  std::shared_lock lock(setMu_);
  return set_;
}

std::string Manager::capturePlane() const { return CapturePlane(snapSettings(), edition_); }
bool Manager::capturing() const { return Capturing(snapSettings(), edition_); }

void Manager::flushUnNATedUDPInBackground() {
  {
    std::lock_guard lock(runningFlushes_->mu);
    ++runningFlushes_->count;
  }
  std::thread([flusher = udpFlush_, running = runningFlushes_] {
    flusher->Flush(kBackgroundFlushBudget);
    std::lock_guard lock(running->mu);
    --running->count;
    running->done.notify_all();
  }).detach();
}
bool Manager::portOnly() const { return PortOnly(snapSettings(), edition_); }
bool Manager::fwManaged() const { return FwManaged(snapSettings(), edition_); }

}  // namespace quorlan::manager
