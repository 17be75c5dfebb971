// Sign-in, refresh, session end, the scheduled and upgrade refreshes and
// sign-out, against the loopback panel fake and the stand-in core.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "fakes/panel_fake.h"
#include "base/json.h"
#include "logx/log.h"
#include "manager/fixture.h"
#include "manager/gate.h"
#include "mihomo/mihomo.h"
#include "store/store.h"

namespace quorlan::manager {
namespace {

using namespace std::chrono_literals;
using fakes::PanelFake;
using fakes::Reply;
using Route = PanelFake::Route;
using testing::Fixture;

// Sign-in values the panel fake accepts; a different password, such as "wrong" in the failure
// test, gets the panel's own error message back from Login and stores nothing.
constexpr const char* kEmail = "user@example.com";
constexpr const char* kPassword = "correct horse";
// The token a successful Login stores (the first test checks it), so tests that seed credentials
// with it start as a signed-in user; a token such as "sess-stale" is answered by the fake's
// getSubscribe with 403.
constexpr const char* kSession = "sess-0a1b2c3d";
constexpr int64_t kNow = 1'700'000'000;  // the fake wall clock, before any real file time

// Gives each Login or Refresh 180 s overall; networkPhase splits this into 140 s for the network
// and 40 s held back for installing, as the NetworkPhase test shows.
ContextPtr limit180() { return Context::WithTimeout(Context::Background(), 180s); }

// Looks through logx's recent lines for a substring, so a test can check what a background pass
// logged without capturing output; a false result is also used to show that a message was not
// logged.
bool logged(const std::string& text) {
  for (const auto& line : logx::Recent()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// A manager whose panel client talks to a loopback panel fake, with short
// client waits and a wall clock the test moves.
struct LoginFixture {
  // Writes settings.json before Build, with the fixture's controller port merged into the given
  // JSON, so the manager reads both the test's settings and a port it can use; then points the
  // fixture at the panel fake.
  explicit LoginFixture(const std::string& settings = "{}") {
    Json s = Json::parse(settings);
    s["controller_port"] = f.port;
    EXPECT_TRUE(store::WriteFile(f.dir / "state/settings.json", s.dump(), 0600));
    f.UsePanel(panel);
    // The lambda captures this and reads the atomic each call, so tests move the manager's Unix
    // clock by changing `now` between passes; lf.now += 10 turns "not yet due" into due.
    f.seams.unixNow = [this] { return now.load(); };
  }
  Manager& Build() { return f.Build(); }
  // The stored plan file; its modification time acts as the plan's last update for the due rule,
  // which is why tests age it with SetPlanTime instead of changing the clock.
  std::string SubPath() const { return f.dir / "state/subscription.enc"; }
  // Moves the stored plan's modification time to `at` (Unix seconds).
  void SetPlanTime(int64_t at) {
    // Sets both access and modification time; for example at = kNow - 6 * 3600 + 10 makes the plan
    // look 10 s short of six hours old to the fake clock.
    struct utimbuf t{static_cast<time_t>(at), static_cast<time_t>(at)};
    ASSERT_EQ(::utime(SubPath().c_str(), &t), 0);
  }
  // An unchanged inode shows no new file was put in place even when the content is identical;
  // stat's result is not checked, so a missing file reads as the zeroed st_ino.
  ino_t ConfigInode() {
    struct stat st{};
    ::stat((f.dir / "state/run/config.yaml").c_str(), &st);
    return st.st_ino;
  }

  // Declared before f, so the panel fake is constructed first and destroyed after the fixture and
  // its manager.
  PanelFake panel;
  Fixture f;
  std::atomic<int64_t> now{kNow};
};

// A session-expired note is seeded before Build so the test can check that sign-in removes it;
// after sign-in the plan, its usage figures, this build's version and a rendered configuration are
// all stored.
TEST(Login, StoresCredentialsPlanUsageAndConfiguration) {
  LoginFixture lf;
  ASSERT_TRUE(lf.f.st->SaveSessionExpired(kEmail, 1));
  auto& m = lf.Build();
  auto r = m.Login(limit180(), kEmail, kPassword);
  ASSERT_TRUE(r) << r.error().what();

  auto creds = lf.f.st->LoadCreds();
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->email, kEmail);
  EXPECT_EQ(creds->token, kSession);
  EXPECT_EQ(creds->base, lf.panel.Base());
  EXPECT_FALSE(lf.f.st->LoadSessionExpired()) << "a sign-in removes the session-expired note";
  EXPECT_EQ(lf.f.st->LoadSubscription().value_or(""), PanelFake::DefaultPlan());
  // The first four values are what the panel fake's default plan reports; the last is the fake
  // clock at sign-in, kNow.
  EXPECT_EQ(lf.f.st->LoadSubInfo(), (store::SubInfo{100, 200, 1073741824, 1767225600, kNow}));
  EXPECT_EQ(lf.f.st->LoadSubAgentVersion(), std::string(platform::kVersion));
  EXPECT_TRUE(lf.f.Config().starts_with("# quorlan-profile: quorlan ")) << lf.f.Config().substr(0, 60);
  // Because sign-in recorded this build's version with the plan, no upgrade refresh is owed and no
  // refresh is left counted as running.
  EXPECT_FALSE(m.upgradeRefreshDue());
  EXPECT_EQ(m.refreshesRunning(), 0);

  auto status = m.Status(Context::Background());
  EXPECT_TRUE(status.logged_in);
  EXPECT_TRUE(status.has_subscription);
}

// Each block builds its own fixture so stored state from one case does not carry into the next.
TEST(Login, FailuresAndWhatStaysStored) {
  {  // Wrong password: the panel's message, nothing stored.
    LoginFixture lf;
    auto& m = lf.Build();
    auto r = m.Login(limit180(), kEmail, "wrong");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "邮箱或密码错误");
    EXPECT_FALSE(lf.f.st->HasCreds());
  }
  {  // The plan host fails: the download error, signed in without a plan.
    LoginFixture lf;
    // Every plan download returns a 502 HTML page; the credentials are still saved because signing
    // in succeeded before the download, so Status reports signed in without a plan and an upgrade
    // refresh stays owed.
    lf.panel.Always(Route::Plan, Reply::Html(502, "<html>bad gateway</html>"));
    auto& m = lf.Build();
    auto r = m.Login(limit180(), kEmail, kPassword);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().what().find("502"), std::string::npos) << r.error().what();
    EXPECT_TRUE(lf.f.st->HasCreds());
    EXPECT_FALSE(lf.f.st->HasSubscription());
    auto status = m.Status(Context::Background());
    EXPECT_TRUE(status.logged_in);
    EXPECT_FALSE(status.has_subscription);
    EXPECT_TRUE(m.upgradeRefreshDue()) << "no plan was refreshed by this version yet";
  }
}

// Refresh checks stored credentials before any network call: first with none, then with an empty
// base; zero requests at the panel show neither case reached it.
TEST(Refresh, NeedsStoredCredentialsWithABase) {
  LoginFixture lf;
  auto& m = lf.Build();
  EXPECT_EQ(m.Refresh(limit180()).error().what(), "not logged in");
  ASSERT_TRUE(lf.f.st->SaveCreds(kEmail, kSession, ""));
  EXPECT_EQ(m.Refresh(limit180()).error().what(), "missing api base; please log in again");
  EXPECT_EQ(lf.panel.AllRequests().size(), 0u);
}

// The fake rejects this token with 403; Refresh asks once more, then deletes the credentials and
// stores a note holding the email and the fake clock's time, which Status reports as
// session_expired and last_email.
TEST(Refresh, RejectedSessionSignsOutWithTheReloginText) {
  LoginFixture lf;
  ASSERT_TRUE(lf.f.st->SaveCreds(kEmail, "sess-stale", lf.panel.Base()));
  auto& m = lf.Build();
  auto r = m.Refresh(limit180());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), apiclient::ErrSessionExpired));
  EXPECT_TRUE(r.error().what().starts_with("登录状态已失效，请重新登录: getSubscribe http 403")) << r.error().what();
  EXPECT_EQ(lf.panel.Count(Route::GetSubscribe), 2u) << "one re-check before giving up";
  EXPECT_FALSE(lf.f.st->HasCreds());
  auto note = lf.f.st->LoadSessionExpired();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->email, kEmail);
  EXPECT_EQ(note->at, kNow);
  auto status = m.Status(Context::Background());
  EXPECT_FALSE(status.logged_in);
  EXPECT_TRUE(status.session_expired);
  EXPECT_EQ(status.last_email, kEmail);
}

TEST(Refresh, RejectionOfAnOlderSessionKeepsANewerSignIn) {
  LoginFixture lf;
  // Copies the fixture's timers so only recheckDelay changes before it is written back.
  auto timers = *lf.f.seams.apiTimers;
  // A 1.5 s pause before the second getSubscribe leaves room for the Login below to store newer
  // credentials while the old refresh is still deciding.
  timers.recheckDelay = 1500ms;  // the new sign-in happens inside this window
  lf.f.seams.apiTimers = timers;
  ASSERT_TRUE(lf.f.st->SaveCreds(kEmail, "sess-old", lf.panel.Base()));
  auto& m = lf.Build();

  std::optional<Result<void>> old;
  std::thread refresh([&] { old = m.Refresh(limit180()); });
  // Polls up to 2 s (400 × 5 ms) for the first getSubscribe, so the sign-in starts after the
  // rejection and inside the re-check window.
  for (int i = 0; i < 400 && lf.panel.Count(Route::GetSubscribe) == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(lf.panel.Count(Route::GetSubscribe), 1u);
  auto signedIn = m.Login(limit180(), kEmail, kPassword);
  refresh.join();

  ASSERT_TRUE(signedIn) << signedIn.error().what();
  ASSERT_TRUE(old.has_value());
  ASSERT_FALSE(*old);
  // The old refresh still reports the expired session, yet it must leave the newer token in place
  // and write no session-expired note.
  EXPECT_TRUE(Is(old->error(), apiclient::ErrSessionExpired));
  EXPECT_TRUE(old->error().what().starts_with("登录状态已失效，请重新登录")) << old->error().what();
  auto creds = lf.f.st->LoadCreds();
  ASSERT_TRUE(creds) << "the newer credentials stay";
  EXPECT_EQ(creds->token, kSession);
  EXPECT_FALSE(lf.f.st->LoadSessionExpired());
}

// The stored base is a port nothing listens on, with a trailing slash; the panel's base is second
// in APIBases, and after a successful Refresh the stored base becomes the one that answered.
TEST(Refresh, AnsweringBaseIsAdoptedForTheSameSessionOnly) {
  LoginFixture lf;
  const std::string dead = "http://127.0.0.1:" + std::to_string(quorlan::testing::FreeTCPPort());
  lf.f.seams.apiCfg->APIBases = {dead, lf.panel.Base()};
  ASSERT_TRUE(lf.f.st->SaveCreds(kEmail, kSession, dead + "/"));
  auto& m = lf.Build();
  ASSERT_TRUE(m.Refresh(limit180()));
  EXPECT_EQ(lf.f.st->LoadCreds()->base, lf.panel.Base());

  // A newer sign-in stored while the panel was answering keeps its base.
  ASSERT_TRUE(lf.f.st->SaveCreds(kEmail, kSession, dead));
  // The 500 ms delay keeps the refresh in flight while the SaveCreds below stores a newer token
  // and base; the refresh must not overwrite them with the base it used.
  Reply slow = Reply::Json(200, R"({"data":{"token":"subtok0123"}})");
  slow.delayMs = 500;
  lf.panel.Clear();
  lf.panel.Push(Route::GetSubscribe, slow);
  std::thread refresh([&] { EXPECT_TRUE(m.Refresh(limit180())); });
  for (int i = 0; i < 400 && lf.panel.Count(Route::GetSubscribe) < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(lf.f.st->SaveCreds(kEmail, "sess-newer", "http://newer.example"));
  refresh.join();
  auto creds = lf.f.st->LoadCreds();
  EXPECT_EQ(creds->token, "sess-newer");
  EXPECT_EQ(creds->base, "http://newer.example");
}

// validateQuorlanPlan only checks a plan: accepted, rejected by the coreTest seam, or unparseable
// YAML (ErrSubscriptionYAML); in every case no run configuration or check file is left on disk.
TEST(Refresh, ValidatingThePlanInstallsNothing) {
  LoginFixture lf;
  std::atomic<bool> reject{false};
  lf.f.seams.coreTest = [&](const std::string&) -> Result<void> {
    if (reject) return Fail("config rejected: bad group");
    return {};
  };
  auto& m = lf.Build();
  EXPECT_TRUE(m.validateQuorlanPlan(testing::kPlan));
  reject = true;
  auto r = m.validateQuorlanPlan(testing::kPlan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "Quorlan 配置校验失败: config rejected: bad group");
  auto broken = m.validateQuorlanPlan("proxies: [\n");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(Is(broken.error(), mihomo::ErrSubscriptionYAML)) << broken.error().what();
  EXPECT_FALSE(std::filesystem::exists(lf.f.dir / "state/run/config.yaml"));
  EXPECT_FALSE(std::filesystem::exists(lf.f.dir / "state/run/config.yaml.check"));
}

// The core rejects the freshly downloaded plan in each case; a stored plan that has proxies is
// kept, while one without proxies, or none at all, is replaced by the new plan even though it
// failed.
TEST(Refresh, CoreRejectionKeepsAUsablePlanAndReplacesAnUnusableOne) {
  const std::string newPlan = PanelFake::DefaultPlan();
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // nullopt: no plan stored
    bool replaced;
  };
  const Case cases[] = {
      {"usable stored plan", std::string(testing::kPlan), false},
      {"stored plan without proxies", std::string("rules: []\n"), true},
      {"no stored plan", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginFixture lf;
    std::atomic<bool> reject{false};
    lf.f.seams.coreTest = [&](const std::string&) -> Result<void> {
      if (reject) return Fail("config rejected: unknown cipher");
      return {};
    };
    ASSERT_TRUE(lf.f.st->SaveCreds(kEmail, kSession, lf.panel.Base()));
    if (c.stored) {
      ASSERT_TRUE(lf.f.st->SaveSubscription(*c.stored));
    }
    auto& m = lf.Build();
    // Only the usable case installs a configuration first, so there the comparison shows the
    // installed file survives the rejected refresh.
    if (c.stored && !c.replaced) {
      ASSERT_TRUE(m.GenerateConfig());
    }
    const std::string before = lf.f.Config();

    reject = true;
    auto r = m.Refresh(limit180());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().what().find("config rejected: unknown cipher"), std::string::npos) << r.error().what();
    EXPECT_EQ(lf.f.Config(), before) << "the installed configuration stays";
    EXPECT_EQ(lf.f.st->LoadSubscription().value_or(""), c.replaced ? newPlan : c.stored.value_or(""));
    // The version is recorded only after a successful refresh, so a later upgrade check still
    // treats the plan as owed.
    EXPECT_FALSE(lf.f.st->LoadSubAgentVersion()) << "a failed refresh records no version";
  }
}

// Waits up to 2 s for the core to come up, then checks that a successful Refresh restarts it by
// waiting for AliveSince to change.
TEST(Refresh, RestartsARunningCore) {
  LoginFixture lf;
  auto& m = lf.Build();
  ASSERT_TRUE(m.Login(limit180(), kEmail, kPassword));
  ASSERT_TRUE(m.Connect());
  for (int i = 0; i < 400 && !m.Supervisor().Alive(); ++i) std::this_thread::sleep_for(5ms);
  auto since = m.Supervisor().AliveSince();
  ASSERT_TRUE(m.Refresh(limit180()));
  EXPECT_TRUE(m.Supervisor().Running());
  for (int i = 0; i < 400 && m.Supervisor().AliveSince() == since; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_NE(m.Supervisor().AliveSince(), since);
}

// A context without a deadline comes back unchanged; with one, the three cases fit holding back
// half the total, at most 40 s (60 s keeps 30 s, 80 s and 180 s keep 40 s), within 50 ms.
TEST(NetworkPhase, HoldsTimeBackForInstalling) {
  auto bg = Context::Background();
  EXPECT_EQ(Manager::networkPhase(bg), bg) << "no deadline, no change";
  for (auto [total, held] : {std::pair{180s, 40s}, {80s, 40s}, {60s, 30s}}) {
    auto ctx = Context::WithTimeout(bg, total);
    auto net = Manager::networkPhase(ctx);
    ASSERT_TRUE(net->Deadline());
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx->Deadline() - *net->Deadline());
    EXPECT_NEAR(gap.count(), std::chrono::milliseconds(held).count(), 50) << total.count();
  }
}

// The cases trace quorlanRefreshDue(hours, lastUpdate, lastFail, now): 0 hours is off; with no
// plan it is due unless a failure is under an hour old; otherwise due once `hours` have passed,
// exactly six hours counting as due, and a failure under an hour old holds it back.
TEST(AutoRefresh, DueRule) {
  const int64_t h = 3600, now = kNow;
  struct Case {
    const char* name;
    int hours;
    std::optional<int64_t> lastUpdate;
    int64_t lastFail;
    bool due;
  };
  const Case cases[] = {
      {"off", 0, std::nullopt, 0, false},
      {"no plan yet", 6, std::nullopt, 0, true},
      {"6h passed", 6, now - 6 * h, 0, true},
      {"just under 6h", 6, now - 6 * h + 1, 0, false},
      {"24h not yet", 24, now - 23 * h, 0, false},
      {"failed 30 min ago", 24, now - 25 * h, now - h / 2, false},
      {"failed an hour ago", 24, now - 25 * h, now - h, true},
      {"failure before the last update", 6, now - 7 * h, now - 8 * h, true},
      {"failure without a plan, 59 min ago", 6, std::nullopt, now - h + 60, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Manager::quorlanRefreshDue(c.hours, c.lastUpdate, c.lastFail, now), c.due) << c.name;
  }
}

// Neither 0 nor 48 hours makes any request here, even with no plan stored; with 6 hours the plan
// is 10 s short of due, and moving the fake clock 10 s reaches exactly six hours, so the next pass
// downloads and logs.
TEST(AutoRefresh, IntervalSettingDecidesWhetherItRuns) {
  for (int hours : {0, 48}) {
    LoginFixture lf(R"({"sub_update_hours":)" + std::to_string(hours) + "}");
    ASSERT_TRUE(lf.f.st->SaveCreds(kEmail, kSession, lf.panel.Base()));
    auto& m = lf.Build();
    m.autoRefreshQuorlan(Context::Background());
    EXPECT_EQ(lf.panel.AllRequests().size(), 0u) << hours;
  }
  LoginFixture lf(R"({"sub_update_hours":6})");
  ASSERT_TRUE(lf.f.st->SaveCreds(kEmail, kSession, lf.panel.Base()));
  ASSERT_TRUE(lf.f.st->SaveSubscription(testing::kPlan));
  lf.SetPlanTime(kNow - 6 * 3600 + 10);
  auto& m = lf.Build();
  m.autoRefreshQuorlan(Context::Background());
  EXPECT_EQ(lf.panel.AllRequests().size(), 0u) << "not yet due";
  lf.now += 10;
  m.autoRefreshQuorlan(Context::Background());
  EXPECT_EQ(lf.f.st->LoadSubscription().value_or(""), PanelFake::DefaultPlan());
  EXPECT_TRUE(logged("subscription auto-updated (every 6h)"));
}

// A 500 sets lastAutoRefreshFailure to the fake now; 59 minutes later no request is made, and at
// 60 minutes it retries despite the 24 h interval, then success resets the failure time to 0.
TEST(AutoRefresh, FailureBacksOffOneHour) {
  LoginFixture lf(R"({"sub_update_hours":24})");
  ASSERT_TRUE(lf.f.st->SaveCreds(kEmail, kSession, lf.panel.Base()));
  ASSERT_TRUE(lf.f.st->SaveSubscription(testing::kPlan));
  lf.SetPlanTime(kNow - 25 * 3600);
  lf.panel.Always(Route::GetSubscribe, Reply::Html(500, "<html>down</html>"));
  auto& m = lf.Build();

  m.autoRefreshQuorlan(Context::Background());
  EXPECT_EQ(lf.panel.Count(Route::GetSubscribe), 1u);
  EXPECT_EQ(m.lastAutoRefreshFailure(), kNow);
  EXPECT_TRUE(logged("subscription auto-update (every 24h): getSubscribe http 500"));

  lf.now += 59 * 60;
  m.autoRefreshQuorlan(Context::Background());
  EXPECT_EQ(lf.panel.Count(Route::GetSubscribe), 1u) << "inside the hour";

  // Clear drops the always-500 reply so the retry succeeds; the request count carries on from 1.
  lf.panel.Clear();
  lf.now += 60;
  m.autoRefreshQuorlan(Context::Background());
  EXPECT_EQ(lf.panel.Count(Route::GetSubscribe), 2u) << "an hour later, not 24";
  EXPECT_EQ(m.lastAutoRefreshFailure(), 0);
}

// An unchanged plan only has its file time moved to the real current time; the configuration is
// neither rewritten nor reinstalled and the core keeps running, unless the stored agent version
// differs or the installed file is gone.
TEST(AutoRefresh, UnchangedPlanOnlyMovesItsTimeUnlessTheAgentWasUpgraded) {
  LoginFixture lf(R"({"sub_update_hours":6})");
  auto& m = lf.Build();
  ASSERT_TRUE(m.Login(limit180(), kEmail, kPassword));
  ASSERT_TRUE(m.Connect());
  for (int i = 0; i < 400 && !m.Supervisor().Alive(); ++i) std::this_thread::sleep_for(5ms);
  const auto since = m.Supervisor().AliveSince();
  const std::string config = lf.f.Config();
  const ino_t inode = lf.ConfigInode();

  // Seven hours old against a 6 h interval makes the next pass due.
  lf.SetPlanTime(kNow - 7 * 3600);
  m.autoRefreshQuorlan(Context::Background());
  EXPECT_TRUE(logged("subscription auto-update: plan unchanged"));
  EXPECT_GT(lf.f.st->SubscriptionStat()->modified, kNow) << "touched to the real now";
  EXPECT_EQ(lf.f.Config(), config);
  EXPECT_EQ(lf.ConfigInode(), inode) << "no new configuration was installed";
  EXPECT_EQ(m.Supervisor().AliveSince(), since) << "the core was not restarted";

  // After an upgrade the same plan is rendered and installed again.
  ASSERT_TRUE(lf.f.st->SaveSubAgentVersion("0.0.1"));
  lf.SetPlanTime(kNow - 7 * 3600);
  m.autoRefreshQuorlan(Context::Background());
  EXPECT_NE(lf.ConfigInode(), inode);
  EXPECT_EQ(lf.f.st->LoadSubAgentVersion(), std::string(platform::kVersion));

  // So is it when the installed configuration is missing.
  std::filesystem::remove(lf.f.dir / "state/run/config.yaml");
  lf.SetPlanTime(kNow - 7 * 3600);
  m.autoRefreshQuorlan(Context::Background());
  EXPECT_FALSE(lf.f.Config().empty());
}

// The gate makes each wait block until Release, so the test steps the loop: a 30 s first wait, the
// one pushed 500 fails the first attempt, a 2 min wait follows, and the next attempt succeeds and
// ends the loop for JoinAll.
TEST(UpgradeRefresh, RetriesOnItsScheduleAndStopsOnSuccess) {
  LoginFixture lf;
  testing::Gate gate;
  lf.f.seams.sleep = gate.Fn();
  ASSERT_TRUE(lf.f.st->SaveCreds(kEmail, kSession, lf.panel.Base()));
  lf.panel.Push(Route::GetSubscribe, Reply::Html(500, "<html>down</html>"));
  auto& m = lf.Build();
  auto stop = Context::WithCancel(Context::Background());
  m.StartUpgradeRefresh(stop);

  ASSERT_TRUE(gate.WaitForSleeps(1));
  gate.Release();  // first attempt fails
  ASSERT_TRUE(gate.WaitForSleeps(2));
  EXPECT_TRUE(logged("refresh after upgrade: getSubscribe http 500"));
  gate.Release();  // second attempt succeeds and ends the loop
  m.Loops().JoinAll();
  EXPECT_EQ(gate.Waits(), (std::vector<Clock::duration>{30s, 2min}));
  EXPECT_TRUE(logged(std::string("subscription refreshed after upgrade to ") + platform::kVersion));
  EXPECT_FALSE(m.upgradeRefreshDue());
  stop->Cancel();
}

// With a rejected token the first attempt ends the session and clears the credentials; the loop
// stops after its single 30 s wait, and the expiry is not logged as an upgrade-refresh failure.
TEST(UpgradeRefresh, StopsWhenTheSessionEnds) {
  LoginFixture lf;
  testing::Gate gate;
  lf.f.seams.sleep = gate.Fn();
  ASSERT_TRUE(lf.f.st->SaveCreds(kEmail, "sess-stale", lf.panel.Base()));
  auto& m = lf.Build();
  auto stop = Context::WithCancel(Context::Background());
  m.StartUpgradeRefresh(stop);
  ASSERT_TRUE(gate.WaitForSleeps(1));
  gate.Release();
  m.Loops().JoinAll();
  EXPECT_EQ(gate.Waits(), (std::vector<Clock::duration>{30s}));
  EXPECT_FALSE(lf.f.st->HasCreds());
  EXPECT_FALSE(logged("refresh after upgrade: 登录状态已失效"));
  stop->Cancel();
}

// Nothing is owed when signed out, or when the stored agent version already equals this build;
// then no sleep is ever requested and JoinAll returns without releasing the gate.
TEST(UpgradeRefresh, NotStartedWhenNothingIsOwed) {
  for (bool signedIn : {false, true}) {
    LoginFixture lf;
    testing::Gate gate;
    lf.f.seams.sleep = gate.Fn();
    if (signedIn) {
      ASSERT_TRUE(lf.f.st->SaveCreds(kEmail, kSession, lf.panel.Base()));
      ASSERT_TRUE(lf.f.st->SaveSubAgentVersion(platform::kVersion));
    }
    auto& m = lf.Build();
    auto stop = Context::WithCancel(Context::Background());
    m.StartUpgradeRefresh(stop);
    m.Loops().JoinAll();
    EXPECT_TRUE(gate.Waits().empty()) << signedIn;
  }
}

// The clock is pinned so passes take no time and each later wait is the full 10 min after the 2
// min first wait; signed out the first pass asks nothing, and once credentials exist the next pass
// downloads because no plan is stored.
TEST(ProfileAutoUpdate, PassesRefreshTheServicePlanWhileSignedIn) {
  LoginFixture lf(R"({"sub_update_hours":6})");
  testing::Gate gate;
  lf.f.seams.sleep = gate.Fn();
  lf.f.seams.now = [] { return Clock::time_point{}; };  // passes take no time: whole periods between them
  auto& m = lf.Build();
  auto stop = Context::WithCancel(Context::Background());
  m.StartProfileAutoUpdate(stop);

  ASSERT_TRUE(gate.WaitForSleeps(1));
  gate.Release();  // first pass: signed out, nothing asked
  ASSERT_TRUE(gate.WaitForSleeps(2));
  EXPECT_EQ(lf.panel.AllRequests().size(), 0u);

  ASSERT_TRUE(lf.f.st->SaveCreds(kEmail, kSession, lf.panel.Base()));
  gate.Release();  // second pass: signed in, no plan yet: due
  ASSERT_TRUE(gate.WaitForSleeps(3));
  EXPECT_EQ(lf.f.st->LoadSubscription().value_or(""), PanelFake::DefaultPlan());
  // Cancelling stop makes the gate's pending third wait return false, which ends the loop so
  // JoinAll can return.
  stop->Cancel();
  m.Loops().JoinAll();
  EXPECT_EQ(gate.Waits(), (std::vector<Clock::duration>{2min, 10min, 10min}));
}

// An older session-expired note is seeded after sign-in to check Logout clears it too; Logout
// stops the core, stores the desired state as off and drops the credentials but keeps the plan.
TEST(Logout, DisconnectsAndForgetsTheSession) {
  LoginFixture lf;
  auto& m = lf.Build();
  ASSERT_TRUE(m.Login(limit180(), kEmail, kPassword));
  ASSERT_TRUE(lf.f.st->SaveSessionExpired("old@example.com", 5));
  ASSERT_TRUE(m.Connect());
  ASSERT_TRUE(m.Logout());
  EXPECT_FALSE(m.Supervisor().Running());
  EXPECT_EQ(store::LoadDesired(), false);
  EXPECT_FALSE(lf.f.st->HasCreds());
  EXPECT_FALSE(lf.f.st->LoadSessionExpired());
  EXPECT_TRUE(lf.f.st->HasSubscription()) << "the plan stays on disk";
}

// Collects four failure texts (wrong password, a 404 plan host, a plan reply that stalls partway,
// a rejected token), then checks that neither they nor any recent log line contain a password,
// session token, subscription token or the panel's host and port.
TEST(Secrets, NeverInLogLinesOrErrors) {
  LoginFixture lf;
  auto& m = lf.Build();
  std::vector<std::string> errors;
  auto note = [&](const Result<void>& r) {
    if (!r) errors.push_back(r.error().what());
  };
  note(m.Login(limit180(), kEmail, "wrong password 42"));
  lf.panel.Push(Route::Plan, Reply::Html(404, "<html>no</html>"));
  note(m.Login(limit180(), kEmail, kPassword));
  Reply stall = Reply::Make(200, PanelFake::DefaultPlan(), "text/yaml");
  stall.stallAfter = 10;
  lf.panel.Push(Route::Plan, stall);
  note(m.Refresh(limit180()));
  ASSERT_TRUE(lf.f.st->SaveCreds(kEmail, "sess-rejected", lf.panel.Base()));
  note(m.Refresh(limit180()));
  ASSERT_EQ(errors.size(), 4u);

  // A host page that echoes the request path carries the token bare.
  lf.panel.Push(Route::Plan, Reply::Html(404, "Cannot GET /subscribes/" + lf.panel.Opts().subToken + "?flag=clash"));
  auto echoed = m.Login(limit180(), kEmail, kPassword);
  ASSERT_FALSE(echoed);
  EXPECT_EQ(logx::Redact(echoed.error().what()), "subscription http 404: Cannot GET /subscribes/[token]?flag=clash");
  logx::Errorf("login: {}", echoed.error());
  errors.push_back(logx::Redact(echoed.error().what()));

  // The loopback host and port count as secret too, so no error or log line may name the panel's
  // address.
  const std::string host = "127.0.0.1:" + std::to_string(lf.panel.Port());
  std::vector<std::string> texts = errors;
  for (const auto& line : logx::Recent()) texts.push_back(line);
  for (const auto& text : texts) {
    for (const std::string& secret : {std::string("wrong password 42"), std::string(kPassword), std::string(kSession),
                                      std::string("sess-rejected"), lf.panel.Opts().subToken, host}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in: " << text;
    }
  }
}

// The stored session token is masked from start-up on, on every edition.
TEST(Secrets, StoredSessionTokenIsMaskedFromStartUp) {
  // A 300-character token checks that masking covers long values, and Build alone, with no
  // sign-in, must make logx::Redact know the stored token.
  const std::string token = "sess-stored-" + std::string(300, 'q');
  LoginFixture lf;
  ASSERT_TRUE(lf.f.st->SaveCreds(kEmail, token, lf.panel.Base()));
  lf.Build();
  EXPECT_EQ(logx::Redact("Authorization: " + token), "Authorization: [token]");
}

}  // namespace
}  // namespace quorlan::manager
