/*
 * Checks the agent's start-up helpers in-process. It covers choosing an edition and state
 * directory from the executable's path, parsing edition names, the flag parser, picking a core
 * build for the CPU, and the server CLI's global options and language choice. ScriptedRunner takes
 * the place of the process runner, so the core choice is checked without executing anything: it
 * records each argv it is asked to run. ScopedEnv gives each loop pass its own QUORLAN_PLATFORM
 * and QUORLAN_DIR.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cmd/agent/entry.h"
#include "cmd/agent/flagset.h"
#include "cmd/agent/server/options.h"
#include "platform/platform.h"
#include "store/store.h"
#include "support/tempdir.h"

namespace quorlan::agent {
namespace {

using quorlan::testing::ScopedEnv;
using quorlan::testing::TempDir;

// AdoptEdition fills the two variables from the executable path only when they are unset or empty.
// An app-centre path gives fnos, and /opt/quorlan/ at the very start gives server; any other path
// leaves both empty. An explicit server keeps an empty dir.
TEST(AdoptEdition, FillsOnlyUnsetVariables) {
  struct Case {
    const char* name;
    std::optional<std::string> platform, dir;
    const char* exe;
    const char* wantPlatform;
    const char* wantDir;
  } cases[] = {
      {"NAS app centre", std::nullopt, std::nullopt, "/vol1/@appcenter/quorlan/bin/quorlan-agent", "fnos",
       "/var/apps/quorlan/var/state"},
      {"NAS keeps a given dir", std::nullopt, "/x", "/vol1/@appcenter/quorlan/bin/quorlan-agent", "fnos", "/x"},
      {"explicit server wins over app centre", "server", std::nullopt, "/vol1/@appcenter/quorlan/quorlan-agent",
       "server", ""},
      {"server install dir", std::nullopt, std::nullopt, "/opt/quorlan/quorlan", "server", "/var/lib/quorlan"},
      {"empty counts as unset", "", "", "/opt/quorlan/quorlan", "server", "/var/lib/quorlan"},
      {"elsewhere stays the router", std::nullopt, std::nullopt, "/usr/bin/quorlan-agent", "", ""},
      {"prefix must start the path", std::nullopt, std::nullopt, "/x/opt/quorlan/quorlan", "", ""},
      {"unknown path skips", std::nullopt, std::nullopt, "", "", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv p("QUORLAN_PLATFORM", c.platform);
    ScopedEnv d("QUORLAN_DIR", c.dir);
    AdoptEdition(c.exe);
    EXPECT_EQ(platform::Env("QUORLAN_PLATFORM"), c.wantPlatform) << c.name;
    EXPECT_EQ(platform::Env("QUORLAN_DIR"), c.wantDir) << c.name;
  }
}

TEST(Platform, ParseEdition) {
  EXPECT_EQ(platform::Parse("fnos"), platform::Edition::FnOS);
  EXPECT_EQ(platform::Parse("server"), platform::Edition::Server);
  EXPECT_EQ(platform::Parse(""), platform::Edition::OpenWrt);
  // Matching is case-sensitive, and any unrecognized name, the empty one included, means OpenWrt.
  EXPECT_EQ(platform::Parse("Server"), platform::Edition::OpenWrt);
}

TEST(FlagSet, ParsesLikeTheCommandLines) {
  std::string dir, addr;
  FlagSet flags("run");
  flags.String(&dir, "dir", "/etc/quorlan", "state directory");
  flags.String(&addr, "addr", "", "listen address override (host:port)");
  FILE* sink = std::tmpfile();
  // Flags take one or two dashes and either a separate value or "=value". Parsing stops at the
  // first plain word, so "-x" after "rest" stays an argument.
  EXPECT_EQ(flags.Parse({"-dir", "/a", "--addr=127.0.0.1:1", "rest", "-x"}, sink), FlagSet::Outcome::Ok);
  EXPECT_EQ(dir, "/a");
  EXPECT_EQ(addr, "127.0.0.1:1");
  EXPECT_EQ(flags.Args(), (std::vector<std::string>{"rest", "-x"}));
  EXPECT_EQ(flags.Parse({"-h"}, sink), FlagSet::Outcome::Help);
  EXPECT_EQ(flags.Parse({"-nosuch"}, sink), FlagSet::Outcome::Error);
  // A flag with its value missing is an error.
  EXPECT_EQ(flags.Parse({"-dir"}, sink), FlagSet::Outcome::Error);
  // "--" ends the flags and is not kept in Args.
  EXPECT_EQ(flags.Parse({"--", "-dir"}, sink), FlagSet::Outcome::Ok);
  EXPECT_EQ(flags.Args(), (std::vector<std::string>{"-dir"}));
  std::fclose(sink);
  // Usage lists flags by name, not in registration order, and shows a default only when it is
  // non-empty.
  EXPECT_EQ(flags.Usage(),
            "Usage of run:\n  -addr string\n    \tlisten address override (host:port)\n"
            "  -dir string\n    \tstate directory (default \"/etc/quorlan\")\n");
}

// avx2, bmi2 and fma must all appear as whole words on the first line that starts with "flags";
// "vmx flags" does not count, and "avx2x" is not avx2.
TEST(CoreChoice, CpuFlagsOnTheFirstFlagsLine) {
  EXPECT_TRUE(CpuHasLevel3("processor\t: 0\nflags\t\t: fpu avx2 bmi2 fma sse\n"));
  EXPECT_FALSE(CpuHasLevel3("flags\t\t: fpu avx2 fma sse\n"));
  EXPECT_FALSE(CpuHasLevel3("flags\t: fpu avx\nflags\t: avx2 bmi2 fma\n")) << "only the first flags line counts";
  EXPECT_FALSE(CpuHasLevel3("vmx flags\t: avx2 bmi2 fma\n"));
  EXPECT_FALSE(CpuHasLevel3(""));
  EXPECT_FALSE(CpuHasLevel3("flags: avx2x bmi2 fma"));
}

// Records every command it is given and answers each with the same exit code, so a test can see
// whether and how the core was probed.
class ScriptedRunner : public Runner {
 public:
  explicit ScriptedRunner(int exitCode) : exitCode_(exitCode) {}
  Result<Outcome> Run(const ContextPtr&, const Command& cmd) override {
    calls.push_back(cmd.argv);
    Outcome o;
    o.exitCode = exitCode_;
    return o;
  }
  std::vector<std::vector<std::string>> calls;

 private:
  int exitCode_;
};

// The fast build is picked without a probe when the machine is not x86-64 or no compatible build
// exists. The compatible build is picked without a probe when bmi2 is missing or no fast build
// exists. Otherwise one probe decides: exit 0 keeps the fast build, and a failure falls back.
TEST(CoreChoice, PicksTheBuildForTheCpu) {
  const std::string level3 = "flags : avx2 bmi2 fma\n";
  const std::string noBmi2 = "flags : avx2 fma\n";
  struct Case {
    const char* name;
    bool fast, compatible, x86;
    std::string cpu;
    int probeExit;
    const char* want;
    size_t probes;
  } cases[] = {
      {"not x86-64 always fast", true, true, false, noBmi2, 0, "mihomo", 0},
      {"no compatible build", true, false, true, noBmi2, 0, "mihomo", 0},
      {"cpu without bmi2", true, true, true, noBmi2, 0, "mihomo-compatible", 0},
      {"no fast build", false, true, true, level3, 0, "mihomo-compatible", 0},
      {"fast build runs", true, true, true, level3, 0, "mihomo", 1},
      {"fast build fails", true, true, true, level3, 1, "mihomo-compatible", 1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.fast) {
      ASSERT_TRUE(store::WriteFile(dir / "mihomo", "", 0755));
    }
    if (c.compatible) {
      ASSERT_TRUE(store::WriteFile(dir / "mihomo-compatible", "", 0755));
    }
    ScriptedRunner runner(c.probeExit);
    EXPECT_EQ(PickServerCore(dir.path(), c.cpu, c.x86, runner), dir / c.want) << c.name;
    EXPECT_EQ(runner.calls.size(), c.probes) << c.name;
    if (!runner.calls.empty()) {
      // The probe runs the fast build with -v.
      EXPECT_EQ(runner.calls[0], (std::vector<std::string>{dir / "mihomo", "-v"}));
    }
  }
}

TEST(CoreChoice, RouterTakesTheFirstExistingCandidate) {
  TempDir dir;
  std::vector<std::string> candidates = {dir / "a", dir / "b", dir / "c"};
  // With no candidate present the first is still returned; once only c exists, c wins.
  EXPECT_EQ(RouterCorePath(candidates), dir / "a");
  ASSERT_TRUE(store::WriteFile(dir / "c", "", 0755));
  EXPECT_EQ(RouterCorePath(candidates), dir / "c");
}

using server::detectLang;
using server::parseGlobal;

TEST(ServerCli, GlobalOptionsStandAnywhere) {
  auto g = parseGlobal({"status", "--lang=en", "--json", "-y"});
  EXPECT_EQ(g.words, std::vector<std::string>{"status"});
  EXPECT_EQ(g.lang, "en");
  EXPECT_TRUE(g.json);
  EXPECT_TRUE(g.yes);
  // "--lang zh" takes the next word as its value, while a trailing "--lang" with no value stays a
  // word.
  g = parseGlobal({"--lang", "zh", "nodes", "--lang"});
  EXPECT_EQ(g.lang, "zh");
  EXPECT_EQ(g.words, (std::vector<std::string>{"nodes", "--lang"}));
  // After "--", options are treated as plain words.
  g = parseGlobal({"--", "--json"});
  EXPECT_FALSE(g.json);
  EXPECT_EQ(g.words, std::vector<std::string>{"--json"});
}

TEST(ServerCli, LanguageDetection) {
  // Builds a lookup that answers "" for any variable not in the map.
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
  };
  EXPECT_EQ(detectLang("", env({})), "zh");
  EXPECT_EQ(detectLang("", env({{"LANG", "en_US.UTF-8"}})), "en");
  EXPECT_EQ(detectLang("", env({{"LANG", "C"}})), "zh");
  // LC_ALL wins over LANG and is trimmed and matched without regard to case.
  EXPECT_EQ(detectLang("", env({{"LC_ALL", " EN "}, {"LANG", "zh_CN"}})), "en");
  // An explicit language wins over the environment; QUORLAN_LANG wins over LANG, and no locale or
  // LANG=C gives zh.
  EXPECT_EQ(detectLang("zh", env({{"QUORLAN_LANG", "en"}})), "zh");
  EXPECT_EQ(detectLang("", env({{"QUORLAN_LANG", "en"}, {"LANG", "zh_CN"}})), "en");
}

}  // namespace
}  // namespace quorlan::agent
