// TUN trial, start-up auto-connect and watchdog.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "logx/log.h"
#include "manager/fixture.h"
#include "manager/gate.h"
#include "manager/config_file.h"

namespace quorlan::manager {
namespace {

using namespace std::chrono_literals;
using platform::Edition;
using testing::Fixture;
using testing::Gate;
using testing::kPlan;

size_t countLogged(const std::string& text) {
  size_t n = 0;
  for (const auto& line : logx::Recent()) n += line.find(text) != std::string::npos;
  return n;
}

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

std::string serverSettings(const Fixture& f, bool hostTUN) {
  return "{\"controller_port\":" + std::to_string(f.port) + ",\"host_tun\":" + (hostTUN ? "true" : "false") + "}";
}

TEST(TunTrial, UnconfirmedTrialTurnsTunOff) {
  Gate gate;  // outlives the manager's threads
  Fixture f(Edition::Server);
  f.seams.sleep = gate.Fn();
  ASSERT_TRUE(store::WriteFile(f.dir / "state/settings.json", serverSettings(f, true), 0600));
  ASSERT_TRUE(f.st->SaveSubscription(kPlan));
  auto& m = f.Build();
  size_t before = countLogged("tun: trial not confirmed in time");
  auto gen = m.ConnectTrialGen(90s);
  ASSERT_TRUE(gen) << gen.error().what();
  EXPECT_GT(*gen, 0u);
  EXPECT_TRUE(m.tunTrialPending());
  ASSERT_TRUE(gate.WaitForSleeps(1));
  EXPECT_EQ(gate.Waits()[0], 90s);
  gate.Release();
  ASSERT_TRUE(eventually([&] { return !f.st->LoadSettings().HostTUN; }));
  EXPECT_TRUE(eventually([&] { return countLogged("tun: trial not confirmed in time") > before; }));
  EXPECT_FALSE(m.tunTrialPending());
  EXPECT_FALSE(m.snapSettings().HostTUN);
  EXPECT_TRUE(m.Supervisor().Running()) << "the proxy stays on the mixed port";
  EXPECT_FALSE(ConfigTable(m.ConfigPath()).has_value()) << "regenerated without TUN";
}

TEST(TunTrial, ConfirmationByGeneration) {
  Gate gate;  // outlives the manager's threads
  Fixture f(Edition::Server);
  f.seams.sleep = gate.Fn();
  ASSERT_TRUE(store::WriteFile(f.dir / "state/settings.json", serverSettings(f, true), 0600));
  ASSERT_TRUE(f.st->SaveSubscription(kPlan));
  auto& m = f.Build();
  auto first = m.ConnectTrialGen(90s);
  ASSERT_TRUE(first);
  uint64_t second;
  {
    // A newer trial supersedes the first.
    second = *m.ConnectTrialGen(90s);
  }
  EXPECT_FALSE(m.ConfirmTUNTrialGen(*first)) << "an older generation changes nothing";
  EXPECT_TRUE(m.tunTrialPending());
  EXPECT_TRUE(m.ConfirmTUNTrialGen(second));
  EXPECT_FALSE(m.tunTrialPending());
  gate.Release(2);  // both timers fire: neither may revert
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(f.st->LoadSettings().HostTUN);
  EXPECT_FALSE(m.ConfirmTUNTrialGen(0)) << "nothing pending any more";

  auto third = m.ConnectTrialGen(90s);
  ASSERT_TRUE(third);
  EXPECT_TRUE(m.ConfirmTUNTrialGen(0)) << "0 confirms whatever is pending";
}

TEST(TunTrial, PendingMarkerAtStartTurnsTunOff) {
  Fixture f(Edition::Server);
  ASSERT_TRUE(store::WriteFile(f.dir / "state/settings.json", serverSettings(f, true), 0600));
  ASSERT_TRUE(store::WriteFile(f.dir / "state/tun_trial.pending", "2026-12-14T05:00:00+00:00", 0600));
  auto& m = f.Build();
  EXPECT_FALSE(m.snapSettings().HostTUN);
  EXPECT_FALSE(f.st->LoadSettings().HostTUN);
  EXPECT_FALSE(std::filesystem::exists(f.dir / "state/tun_trial.pending"));
  EXPECT_GT(countLogged("tun: an unconfirmed TUN trial was pending at startup; TUN turned off"), 0u);
}

TEST(AutoConnect, RebootWithBootConnectRetriesThenGivesUp) {
  Gate gate;  // outlives the manager's threads
  Fixture f;
  f.seams.sleep = gate.Fn();
  ASSERT_TRUE(store::WriteFile(f.dir / "state/settings.json",
                               R"({"boot_connect":true,"controller_port":)" + std::to_string(f.port) + "}", 0600));
  ASSERT_TRUE(f.st->SaveCreds("u@example.com", "t", "b"));
  // A plan that does not render makes every try fail.
  ASSERT_TRUE(f.st->SaveSubscription("proxies: [unclosed\n"));
  auto& m = f.Build();
  size_t gaveUp = countLogged("boot auto-connect: giving up; connect manually");
  m.MaybeAutoConnect();
  EXPECT_FALSE(m.Supervisor().Running());
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(gate.WaitForSleeps(static_cast<size_t>(i)));
    gate.Release();
  }
  ASSERT_TRUE(eventually([&] { return countLogged("boot auto-connect: giving up; connect manually") > gaveUp; }));
  EXPECT_EQ(gate.Waits(), (std::vector<Clock::duration>{30s, 60s, 120s, 300s}));
}

TEST(AutoConnect, RetrySucceedsOnceThePlanIsFixed) {
  Gate gate;  // outlives the manager's threads
  Fixture f;
  f.seams.sleep = gate.Fn();
  ASSERT_TRUE(store::WriteFile(f.dir / "state/settings.json",
                               R"({"boot_connect":true,"controller_port":)" + std::to_string(f.port) + "}", 0600));
  ASSERT_TRUE(f.st->SaveCreds("u@example.com", "t", "b"));
  ASSERT_TRUE(f.st->SaveSubscription("proxies: [unclosed\n"));
  auto& m = f.Build();
  m.MaybeAutoConnect();
  ASSERT_TRUE(gate.WaitForSleeps(1));
  ASSERT_TRUE(f.st->SaveSubscription(kPlan));
  gate.Release();
  EXPECT_TRUE(eventually([&] { return m.Supervisor().Running(); }));
  EXPECT_TRUE(eventually([&] { return countLogged("boot auto-connect: connected on retry") > 0; }));
}

TEST(AutoConnect, DesiredMarkerDecidesAfterARestart) {
  struct Case {
    const char* marker;  // nullptr: absent
    bool bootConnect;
    bool connects;
  } cases[] = {{"0", true, false}, {"1", false, true}, {nullptr, false, false}};
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(store::WriteFile(f.dir / "state/settings.json",
                                 std::string("{\"boot_connect\":") + (c.bootConnect ? "true" : "false") +
                                     ",\"controller_port\":" + std::to_string(f.port) + "}",
                                 0600));
    ASSERT_TRUE(f.st->SaveCreds("u@example.com", "t", "b"));
    ASSERT_TRUE(f.st->SaveSubscription(kPlan));
    if (c.marker) {
      ASSERT_TRUE(store::WriteFile(f.dir / "desired", c.marker, 0644));
    }
    auto& m = f.Build();
    m.MaybeAutoConnect();
    EXPECT_EQ(m.Supervisor().Running(), c.connects) << (c.marker ? c.marker : "absent");
  }
}

TEST(Watchdog, RestartsAWedgedCoreAndRefusesAFourthTime) {
  Gate gate;  // outlives the manager's threads
  Fixture f;
  f.seams.sleep = gate.Fn();
  auto now = std::make_shared<std::atomic<int64_t>>(0);  // seconds on a fake clock
  f.seams.now = [now] { return Clock::time_point(std::chrono::seconds(now->load())); };
  ASSERT_TRUE(f.st->SaveSubscription(kPlan));
  // The controller answers a few requests, then never again.
  ASSERT_TRUE(store::WriteFile(f.dir / "state/standin.env",
                               "MIHOMO_STANDIN_NO_TUN=1\nMIHOMO_STANDIN_CONTROLLER_LIMIT=1\n", 0600));
  auto& m = f.Build();
  ASSERT_TRUE(m.Connect());
  ASSERT_TRUE(eventually([&] { return m.Supervisor().Alive(); }));
  auto stop = Context::WithCancel(Context::Background());
  m.StartWatchdog(stop);

  size_t restarts = countLogged("watchdog: core wedged, restarting");
  size_t refusals = countLogged("not restarting again");
  size_t sleeps = 0;
  auto tick = [&] {
    // A tick while the restarted core is still coming up only resets the
    // count; let it come up so each tick probes a live process.
    ASSERT_TRUE(eventually([&] { return m.Supervisor().Alive(); }));
    ++sleeps;
    ASSERT_TRUE(gate.WaitForSleeps(sleeps));
    *now += 101;  // three checks span more than the 300 s between restarts
    gate.Release();
  };
  // Burn the controller's one answer, then three failing checks per restart.
  for (int i = 0; i < 40 && countLogged("watchdog: core wedged, restarting") < restarts + 3; ++i) tick();
  EXPECT_EQ(countLogged("watchdog: core wedged, restarting"), restarts + 3);
  for (int i = 0; i < 10 && countLogged("not restarting again") == refusals; ++i) tick();
  EXPECT_GT(countLogged("not restarting again"), refusals);
  EXPECT_GT(countLogged("watchdog: core already restarted 3 times in 30m0s"), 0u);
  stop->Cancel();
  gate.Release(100);
}

bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Shuts the manager down and destroys it in a thread of its own; false when
// that has not finished within `limit` (the manager is then left behind).
bool endsWithin(std::unique_ptr<Manager> m, const std::function<void()>& afterShutdown, Clock::duration limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([m = std::move(m), afterShutdown, done]() mutable {
    m->Shutdown();
    afterShutdown();
    m.reset();
    done->set_value();
  }).detach();
  return finished.wait_for(limit) == std::future_status::ready;
}

// SIGTERM while the watchdog probes a silent controller: the stop context
// ends (the daemon's signal) and Shutdown holds the operation lock for good
// (server edition). Neither order may leave a loop waiting for that lock,
// which the manager's end would wait for in turn.
TEST(Watchdog, StopWhileAProbeIsInFlightEndsPromptly) {
  enum class First { StopContext, Shutdown };
  for (First first : {First::StopContext, First::Shutdown}) {
    Gate gate;  // outlives the manager's threads
    Fixture f(Edition::Server);
    f.seams.sleep = gate.Fn();
    f.seams.watchdogProbe = 2s;
    ASSERT_TRUE(f.st->SaveSubscription(kPlan));
    ASSERT_TRUE(store::WriteFile(f.dir / "state/standin.env",
                                 "MIHOMO_STANDIN_NO_TUN=1\nMIHOMO_STANDIN_CONTROLLER_LIMIT=0\n", 0600));
    auto& m = f.Build();
    ASSERT_TRUE(m.Connect());
    ASSERT_TRUE(eventually([&] { return m.Supervisor().Alive() && listening(f.port); }));
    auto stop = Context::WithCancel(Context::Background());
    m.StartWatchdog(stop);

    const size_t secondFailure = countLogged("watchdog: core control API unreachable (2/3)");
    for (size_t tick = 1; tick <= 2; ++tick) {
      ASSERT_TRUE(gate.WaitForSleeps(tick));
      gate.Release();
    }
    ASSERT_TRUE(eventually([&] { return countLogged("watchdog: core control API unreachable (2/3)") > secondFailure; }));
    ASSERT_TRUE(gate.WaitForSleeps(3));
    const size_t thirdFailure = countLogged("watchdog: core control API unreachable (3/3)");
    const size_t restarts = countLogged("watchdog: core wedged, restarting");
    gate.Release();                        // the third check
    std::this_thread::sleep_for(300ms);    // its probe now waits on the silent controller

    if (first == First::StopContext) stop->Cancel();
    const bool ended = endsWithin(std::move(f.m), [&] { stop->Cancel(); }, 5s);
    EXPECT_TRUE(ended) << "the manager's end waits for a loop (first: " << static_cast<int>(first) << ")";
    if (!ended) continue;  // the stuck manager stays behind; its core was stopped
    if (first == First::StopContext) {
      EXPECT_EQ(countLogged("watchdog: core control API unreachable (3/3)"), thirdFailure)
          << "a probe ended by the stop is no failure";
    }
    EXPECT_EQ(countLogged("watchdog: core wedged, restarting"), restarts) << "no restart at shutdown";
    gate.Release(100);
  }
}

}  // namespace
}  // namespace quorlan::manager
