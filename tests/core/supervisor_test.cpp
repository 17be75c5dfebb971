#include "core/supervisor.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "base/process.h"
#include "core/controller.h"
#include "helpers.h"
#include "logx/log.h"

namespace quorlan::core {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Fake time: sleeps pass at once (after a moment of real time) and are
// recorded; Now is the real clock plus every slept duration plus `skip`.
class FakeTime {
 public:
  void Install(Supervisor& s) {
    s.Now = [this] {
      std::lock_guard lock(mu_);
      return Clock::now() + offset_;
    };
    s.Sleep = [this](const ContextPtr& ctx, Clock::duration d) {
      {
        std::lock_guard lock(mu_);
        sleeps_.push_back(d);
        offset_ += d;
      }
      std::this_thread::sleep_for(1ms);
      return !ctx->Done();
    };
  }
  void Skip(Clock::duration d) {
    std::lock_guard lock(mu_);
    offset_ += d;
  }
  // Sleeps of at least `min` (the run loop's), in order.
  std::vector<Clock::duration> Sleeps(Clock::duration min = 1s) {
    std::lock_guard lock(mu_);
    std::vector<Clock::duration> out;
    for (auto d : sleeps_) {
      if (d >= min) out.push_back(d);
    }
    return out;
  }
  int Count(Clock::duration d) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(sleeps_.begin(), sleeps_.end(), d));
  }

 private:
  std::mutex mu_;
  Clock::duration offset_{};
  std::vector<Clock::duration> sleeps_;
};

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logx::SetStderr(false);
    logx::SetFile("");
    port_ = testing::FreePort();
    config_ = dir_ / "config.yaml";
    testing::WriteText(config_, testing::StandinConfig(port_, "sekret"));
    sup_.Bin = testing::StandinBin();
    sup_.WorkDir = dir_.path();
    sup_.ConfigPath = config_;
  }

  void TearDown() override {
    sup_.Stop();
    // Nothing of this test may outlive it: no core, no zombie.
    EXPECT_TRUE(testing::WaitUntil([&] { return testing::LiveWithArg(config_).empty(); }, 10s))
        << "a core with " << config_ << " is still running";
    EXPECT_TRUE(testing::WaitUntil([&] { return testing::OurZombies().empty(); }, 5s)) << "zombie children left";
  }

  void Directives(const std::string& text) { testing::WriteText(dir_ / "standin.env", text); }

  std::vector<std::string> Log() { return sup_.RecentLog(); }
  bool LogHas(const std::string& needle) {
    auto log = Log();
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }

  TempDir dir_;
  int port_ = 0;
  std::string config_;
  FakeTime time_;  // outlives sup_, which may use it
  Supervisor sup_;
};

TEST_F(SupervisorTest, StartRefusesWhatCannotRun) {
  struct Case {
    std::string bin, config, configText, want;
  } cases[] = {
      {"", config_, "x: 1\n", "mihomo binary path not set"},
      {dir_ / "nope", config_, "x: 1\n", "stat " + (dir_ / "nope") + ": no such file or directory"},
      {testing::StandinBin(), dir_ / "missing.yaml", "", "stat " + (dir_ / "missing.yaml") + ": no such file or directory"},
      {testing::StandinBin(), dir_ / "empty.yaml", "", "core config is empty; regenerate it (refresh the subscription)"},
  };
  testing::WriteText(dir_ / "empty.yaml", "");
  for (const auto& c : cases) {
    Supervisor s;
    s.Bin = c.bin;
    s.WorkDir = dir_.path();
    s.ConfigPath = c.config;
    auto r = s.Start();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().what(), c.want);
    EXPECT_FALSE(s.Running());
    EXPECT_FALSE(s.Alive());
  }
}

TEST_F(SupervisorTest, StartsServesAndStops) {
  std::atomic<int> hooks{0};
  sup_.OnStart = [&] { ++hooks; };
  ASSERT_TRUE(sup_.Start());
  EXPECT_TRUE(sup_.Running());
  ASSERT_TRUE(sup_.Start()) << "a second Start is a no-op";
  ASSERT_TRUE(testing::WaitUntil([&] { return sup_.Alive() && LogHas("RESTful API listening"); }));
  EXPECT_NE(sup_.AliveSince(), Supervisor::WallTime{});
  EXPECT_EQ(testing::LiveWithArg(config_).size(), 1u);
  EXPECT_TRUE(testing::WaitUntil([&] { return hooks == 1; }));

  // Ring entries are "HH:MM:SS line".
  std::regex entry(R"(\d\d:\d\d:\d\d level=info msg=.*)");
  for (const auto& l : Log()) EXPECT_TRUE(std::regex_match(l, entry)) << l;

  Controller c("127.0.0.1:" + std::to_string(port_), "sekret");
  auto v = c.Version(Context::Background());
  ASSERT_TRUE(v) << v.error().what();
  EXPECT_EQ(*v, "v1.19.2");

  sup_.Stop();
  EXPECT_FALSE(sup_.Running());
  EXPECT_TRUE(testing::WaitUntil([&] { return !sup_.Alive(); }));
  EXPECT_EQ(sup_.AliveSince(), Supervisor::WallTime{});
  EXPECT_TRUE(testing::LiveWithArg(config_).empty());
  EXPECT_EQ(sup_.LastError(), "") << "a stop is not a failure";
}

TEST_F(SupervisorTest, CrashLoopBacksOffAndKeepsTheReason) {
  struct Case {
    std::string directives, exitText, lastLine;
  } cases[] = {
      {"MIHOMO_STANDIN_EXIT=fatal: cannot listen\n", "exit status 1", "fatal: cannot listen"},
      {"MIHOMO_STANDIN_CRASH_MS=20\nMIHOMO_STANDIN_QUIET=1\n", "exit status 2", "panic: stand-in crash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives);
    Directives(c.directives);
    FakeTime time;
    std::atomic<int> hooks{0};
    Supervisor s;
    s.Bin = sup_.Bin;
    s.WorkDir = sup_.WorkDir;
    s.ConfigPath = sup_.ConfigPath;
    s.OnStart = [&] { ++hooks; };
    time.Install(s);
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(testing::WaitUntil([&] { return time.Sleeps().size() >= 8; }));
    auto sleeps = time.Sleeps();
    std::vector<Clock::duration> want = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
    EXPECT_EQ(std::vector<Clock::duration>(sleeps.begin(), sleeps.begin() + 8), want);
    EXPECT_TRUE(s.Running());
    std::string last = s.LastError();
    std::regex shape("core exited: " + c.exitText + R"( \| \d\d:\d\d:\d\d )" + c.lastLine);
    EXPECT_TRUE(std::regex_match(last, shape)) << last;
    EXPECT_GE(hooks.load(), 8);
    s.Stop();
    EXPECT_FALSE(s.Running());
  }
  Directives("");
}

TEST_F(SupervisorTest, RestartsAfterOneSecondWhenTheCoreRanOverAMinute) {
  Directives("MIHOMO_STANDIN_CRASH_MS=400\nMIHOMO_STANDIN_QUIET=1\n");
  FakeTime& time = time_;
  time.Install(sup_);
  ASSERT_TRUE(sup_.Start());
  ASSERT_TRUE(testing::WaitUntil([&] { return sup_.Alive(); }));
  time.Skip(61s);  // the first run lasts "61 s"
  ASSERT_TRUE(testing::WaitUntil([&] { return time.Sleeps().size() >= 3; }));
  auto sleeps = time.Sleeps();
  EXPECT_EQ(sleeps[0], 1s);
  EXPECT_EQ(sleeps[1], 2s) << "the back-off grows from the short delay again";
  EXPECT_EQ(sleeps[2], 4s);
}

TEST_F(SupervisorTest, CoreIgnoringSigtermIsKilledFiveSecondsAfterStop) {
  Directives("MIHOMO_STANDIN_IGNORE_TERM=1\n");
  FakeTime& time = time_;
  time.Install(sup_);
  ASSERT_TRUE(sup_.Start());
  // Its signal handling is set up once it reports its controller.
  ASSERT_TRUE(testing::WaitUntil([&] { return LogHas("RESTful API listening"); }));
  auto pids = testing::LiveWithArg(config_);
  ASSERT_EQ(pids.size(), 1u);
  sup_.Stop();
  EXPECT_EQ(time.Count(100ms), 50) << "polled every 100 ms for 5 s";
  auto recent = logx::Recent();
  EXPECT_TRUE(std::any_of(recent.begin(), recent.end(), [](const std::string& l) {
    return l.find("[WARN] core did not exit within 5s of SIGTERM; killing") != std::string::npos;
  }));
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::LiveWithArg(config_).empty(); }));
  EXPECT_TRUE(testing::WaitUntil([&] { return !sup_.Alive(); }));
}

TEST_F(SupervisorTest, RingKeepsTheLast400Lines) {
  Directives("MIHOMO_STANDIN_QUIET=1\nMIHOMO_STANDIN_LINES=401\n");
  ASSERT_TRUE(sup_.Start());
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto log = Log();
    return !log.empty() && log.back().ends_with(" line 401");
  }));
  auto log = Log();
  ASSERT_EQ(log.size(), 400u);
  EXPECT_TRUE(log.front().ends_with(" line 2")) << log.front();
  for (size_t i = 0; i < log.size(); ++i) EXPECT_TRUE(log[i].ends_with(" line " + std::to_string(i + 2)));
}

TEST_F(SupervisorTest, AHugeLineNeverBlocksTheCore) {
  Directives("MIHOMO_STANDIN_QUIET=1\nMIHOMO_STANDIN_LONG_LINE=5242880\nMIHOMO_STANDIN_LINES=1\n");
  ASSERT_TRUE(sup_.Start());
  ASSERT_TRUE(testing::WaitUntil([&] { return LogHas("after long line"); }));
  auto log = Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[0].ends_with(" line 1"));
  EXPECT_EQ(log[1].size(), 9 + kMaxLineBytes) << "the first MiB of the line is kept";
  EXPECT_TRUE(log[2].ends_with(" after long line"));
  EXPECT_TRUE(sup_.Alive());
}

TEST_F(SupervisorTest, QuickStopStartLeavesExactlyOneCore) {
  // The first generation crash-loops with real back-off sleeps; after Stop
  // and Start 300 ms later the core runs steadily. An earlier loop that kept
  // going would start a second core when its back-off ends.
  Directives("MIHOMO_STANDIN_EXIT=boom\n");
  ASSERT_TRUE(sup_.Start());
  ASSERT_TRUE(testing::WaitUntil([&] { return !sup_.LastError().empty(); }));
  sup_.Stop();
  Directives("");
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(sup_.Start());
  ASSERT_TRUE(testing::WaitUntil([&] { return sup_.Alive() && LogHas("RESTful API listening"); }));
  std::this_thread::sleep_for(2500ms);  // past the earlier loop's back-off
  EXPECT_EQ(testing::LiveWithArg(config_).size(), 1u);
  EXPECT_TRUE(sup_.Alive());
}

TEST_F(SupervisorTest, QuickStopStartWhileTheOldCoreIsStillDying) {
  // The old core ignores SIGTERM: Stop kills it and returns without waiting;
  // the new loop's core must be the only one, and the old loop must not mark
  // the new core dead when its own process is finally reaped.
  Directives("MIHOMO_STANDIN_IGNORE_TERM=1\n");
  FakeTime& time = time_;
  time.Install(sup_);
  ASSERT_TRUE(sup_.Start());
  ASSERT_TRUE(testing::WaitUntil([&] { return LogHas("RESTful API listening"); }));
  sup_.Stop();
  Directives("");
  ASSERT_TRUE(sup_.Start());
  ASSERT_TRUE(testing::WaitUntil([&] { return LogHas("RESTful API listening"); }));
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::LiveWithArg(config_).size() == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(testing::LiveWithArg(config_).size(), 1u);
  EXPECT_TRUE(sup_.Alive());
  EXPECT_TRUE(sup_.Running());
}

TEST_F(SupervisorTest, ChildHoldingTheOutputDoesNotStallTheLoop) {
  // A "core" that leaves a child behind with its output pipes open: the
  // readers never see the end of the stream, yet the loop must go on.
  std::string script = dir_ / "mihomo-script";
  testing::WriteText(script,
                     "#!/bin/sh\n"
                     "sh -c 'sleep 30; :' holder-\"$2\" &\n"
                     "echo started\n"
                     "exit 3\n");
  ::chmod(script.c_str(), 0755);
  sup_.Bin = script;
  time_.Install(sup_);
  ASSERT_TRUE(sup_.Start());
  ASSERT_TRUE(testing::WaitUntil([&] { return !sup_.LastError().empty(); }, 10s));
  std::regex shape(R"(core exited: exit status 3 \| \d\d:\d\d:\d\d started)");
  EXPECT_TRUE(std::regex_match(sup_.LastError(), shape)) << sup_.LastError();
  sup_.Stop();
  // The holders and their sleeps share the script's process group.
  for (pid_t holder : testing::LiveWithArg("holder-" + dir_.path())) {
    pid_t group = ::getpgid(holder);
    if (group > 1) ::kill(-group, SIGKILL);
  }
}

TEST_F(SupervisorTest, DestructionLeavesNoThreadBehind) {
  int before = testing::ThreadCount();
  {
    Supervisor s;
    s.Bin = sup_.Bin;
    s.WorkDir = sup_.WorkDir;
    s.ConfigPath = sup_.ConfigPath;
    s.OnStart = [] { std::this_thread::sleep_for(50ms); };
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(testing::WaitUntil([&] { return s.Alive(); }));
  }
  // The process-wide deadline timer may have started meanwhile.
  EXPECT_LE(testing::ThreadCount(), before + 1);
}

// ---------------------------------------------------------------- orphans

// Starts `path` with the given argument vector (argv[0] included) in a
// process group of its own.
pid_t SpawnRaw(const std::string& path, std::vector<std::string> argv, const std::vector<std::string>& extraEnv = {}) {
  // Everything the child needs is prepared before fork: only async-signal
  // safe calls happen in between.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execve(path.c_str(), args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

TEST(ReapOrphansTest, StopsOnlyCoresWithOurConfig) {
  logx::SetStderr(false);
  logx::SetFile("");
  TempDir dir;
  std::string ours = dir / "config.yaml", other = dir / "other.yaml";
  int p1 = testing::FreePort(), p2 = testing::FreePort(), p3 = testing::FreePort();
  testing::WriteText(ours, testing::StandinConfig(p1, ""));
  testing::WriteText(dir / "stubborn.yaml", testing::StandinConfig(p2, ""));
  testing::WriteText(other, testing::StandinConfig(p3, ""));
  const std::string bin = testing::StandinBin();

  pid_t polite = SpawnRaw(bin, {bin, "-d", dir.path(), "-f", ours});
  // Same configuration path, but ignores SIGTERM: needs the SIGKILL.
  pid_t stubborn = SpawnRaw(bin, {"/opt/x/mihomo", "-f", ours, "-d", dir.path()},
                            {"MIHOMO_STANDIN_IGNORE_TERM=1"});
  pid_t otherConfig = SpawnRaw(bin, {bin, "-d", dir.path(), "-f", other});
  pid_t fLast = SpawnRaw("/bin/bash", {"mihomo", "-c", "sleep 30; :", "-d", ours, "-f"});
  pid_t notMihomo = SpawnRaw("/bin/bash", {"quorlan-helper", "-c", "sleep 30; :", "-f", ours, "x"});
  // -f followed by a path that merely starts like ours.
  pid_t prefix = SpawnRaw("/bin/bash", {"mihomo-old", "-c", "sleep 30; :", "-f", ours + ".bak", "x"});

  // The stand-ins handle signals once they serve their controllers.
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::CanConnect(p1) && testing::CanConnect(p3); }));
  // The stubborn one uses p1's config too, so its controller fails to bind;
  // wait until its signal mask is in place by its start-up line instead.
  std::this_thread::sleep_for(500ms);

  int n = ReapOrphans(ours, 700ms);
  EXPECT_EQ(n, 2);

  int status = 0;
  ASSERT_EQ(waitpid(polite, &status, 0), polite);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "SIGTERM ends the polite core: " << status;
  ASSERT_EQ(waitpid(stubborn, &status, 0), stubborn);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the stubborn core is killed: " << status;

  for (pid_t decoy : {otherConfig, fLast, notMihomo, prefix}) {
    EXPECT_EQ(waitpid(decoy, &status, WNOHANG), 0) << "decoy " << decoy << " was signalled";
    kill(decoy, SIGKILL);
    waitpid(decoy, &status, 0);
  }
  EXPECT_TRUE(testing::OurZombies().empty());
}

TEST(ReapOrphansTest, NothingToReap) {
  TempDir dir;
  EXPECT_EQ(ReapOrphans(dir / "config.yaml", 100ms), 0);
}

}  // namespace
}  // namespace quorlan::core
