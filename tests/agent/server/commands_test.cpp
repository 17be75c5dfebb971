// The commands against a scripted daemon: the requests they make and what
// they print.
#include <gtest/gtest.h>

#include <unistd.h>

#include "agent/server/command_fixture.h"
#include "agent/server/fake_daemon.h"
#include "agent/server/lang.h"
#include "cmd/agent/server/commands.h"
#include "cmd/agent/server/log_follow.h"
#include "cmd/agent/server/options.h"
#include "endpoints/endpoints.h"
#include "fakes/http_fake.h"
#include "fakes/test_ca.h"
#include "selfupdate/signature.h"
#include "store/store.h"
#include "support/signing_key.h"
#include "support/tempdir.h"

namespace quorlan::agent::server {
namespace {

using namespace std::chrono_literals;
using quorlan::testing::TempDir;
using testing::FakeDaemon;
using testing::ScopedLang;

// The default status is connected, with the core running and rule mode, which is what mode shows
// when given no argument.
const char* kConnected = R"({"logged_in":true,"connected":true,"core_running":true,"proxy_mode":"rule"})";
// Three selector groups and four leaf nodes. Proxy's now is HK-02 and Media's is JP Tokyo, and the
// node and test output mark these.
const char* kNodes = R"({
  "GLOBAL": {"name":"GLOBAL","type":"Selector","now":"Proxy","all":["Proxy","DIRECT"]},
  "Proxy": {"name":"Proxy","type":"Selector","now":"HK-02","all":["HK-01","HK-02","JP Tokyo"]},
  "Media": {"name":"Media","type":"Selector","now":"JP Tokyo","all":["JP Tokyo","Proxy"]},
  "HK-01": {"name":"HK-01","type":"Vmess"}, "HK-02": {"name":"HK-02","type":"Vmess"},
  "JP Tokyo": {"name":"JP Tokyo","type":"Trojan"}, "DIRECT": {"name":"DIRECT","type":"Direct"}})";

// Every test starts with status, nodes and node selection answered. A test that calls On again for
// one of these paths relies on the later reply being served.
class Commands : public testing::CommandTest {
 protected:
  void SetUp() override {
    daemon.On("/api/status", {200, kConnected});
    daemon.On("/api/nodes", {200, kNodes});
    daemon.On("/api/nodes/select", {200, R"({"ok":true})"});
  }
  // Collects the bodies of recorded requests whose target matches exactly, query included, so
  // /api/settings?wait=1 is counted apart from /api/settings.
  std::vector<std::string> posted(const std::string& target) {
    std::vector<std::string> bodies;
    for (const auto& s : daemon.Requests()) {
      if (s.head.target == target) bodies.push_back(s.body);
    }
    return bodies;
  }
};

// Without -g the node is picked in Proxy, as the first two cases post. Several words are matched
// together, so hk 01 picks HK-01, and full-width letters match as plain ones. -g picks a group by
// part of its name, and a -g with nothing after it becomes part of the node words. An ambiguous
// match lists the candidates and selects nothing.
TEST_F(Commands, UseMatchesNodesAndGroups) {
  struct Case {
    Words args;
    const char* error;  // "" for success
    const char* body;   // what was selected
    const char* out;
  } cases[] = {
      {{"hk", "01"}, "", R"({"group":"Proxy","name":"HK-01"})", "✓ Proxy → HK-01\n"},
      {{"ｊｐ"}, "", R"({"group":"Proxy","name":"JP Tokyo"})", "✓ Proxy → JP Tokyo\n"},
      {{"-g", "med", "proxy"}, "", R"({"group":"Media","name":"Proxy"})", "✓ Media → Proxy\n"},
      {{"--group", "GLOBAL", "direct"}, "", R"({"group":"GLOBAL","name":"DIRECT"})", "✓ GLOBAL → DIRECT\n"},
      {{"hk"}, "\"hk\" matches several nodes, be more specific:\n  HK-01\n  HK-02", "", ""},
      {{"-g", "nothing", "hk"}, "no group matches \"nothing\" (see quorlan nodes)", "", ""},
      {{"tokyo", "-g"}, "no node matches \"tokyo -g\" (see quorlan nodes)", "", ""},
      {{}, "usage: quorlan use [-g group] <node>", "", ""},
      {{"-g", "proxy"}, "usage: quorlan use [-g group] <node>", "", ""},
  };
  for (const auto& c : cases) {
    // Counting before each case lets an error case prove that nothing was posted.
    size_t before = posted("/api/nodes/select").size();
    Run r = run(srvUse, c.args);
    // An empty error string marks a case that must succeed.
    if (*c.error) {
      ASSERT_FALSE(r.result) << c.error;
      EXPECT_EQ(r.result.error().what(), c.error);
      EXPECT_EQ(posted("/api/nodes/select").size(), before) << c.error;
      continue;
    }
    ASSERT_TRUE(r.result) << r.result.error().what();
    ASSERT_EQ(posted("/api/nodes/select").size(), before + 1);
    EXPECT_EQ(posted("/api/nodes/select").back(), c.body);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(Commands, NodesNeedAConnection) {
  // A status reporting not connected stops nodes with this message; test is refused the same way,
  // checked here in zh.
  daemon.On("/api/status", {200, R"({"connected":false})"});
  Run r = run(srvNodes, {});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().what(), "not connected: run quorlan connect first");
  ScopedLang zh("zh");
  r = run(srvTest, {});
  EXPECT_EQ(r.result.error().what(), "未连接：请先运行 quorlan connect");
}

TEST_F(Commands, NodesAndOneGroup) {
  Run all = run(srvNodes, {});
  ASSERT_TRUE(all.result);
  // Only the first two lines are pinned: Proxy, starred, with its now and three members, then
  // Media with its now and two members.
  EXPECT_TRUE(all.out.starts_with("* Proxy  [select]  now HK-02  (3)\n  Media  [select]  now JP Tokyo  (2)\n"))
      << all.out;
  // med picks Media, whose members are listed with JP Tokyo, the group's now, starred.
  Run one = run(srvNodes, {"med"});
  ASSERT_TRUE(one.result);
  EXPECT_EQ(one.out, "Media  [select]\n* JP Tokyo  -\n  Proxy  -\n");
}

TEST_F(Commands, TestSortsByDelay) {
  // A delay of 0 prints as timeout and sorts last. The header goes to standard error, so standard
  // output holds only the list, with HK-02, Proxy's now, starred.
  daemon.On("/api/nodes/delay_all", {200, R"({"delays":{"HK-01":300,"HK-02":0,"JP Tokyo":120}})"});
  Run r = run(srvTest, {});
  ASSERT_TRUE(r.result) << r.result.error().what();
  EXPECT_EQ(r.err, "Testing 3 nodes of Proxy...\n");
  EXPECT_EQ(r.out, "  120 ms   JP Tokyo\n  300 ms   HK-01\n* timeout  HK-02\n");
  // test measures Proxy, the default group, in a single delay_all request.
  EXPECT_EQ(posted("/api/nodes/delay_all"), std::vector<std::string>{R"({"group":"Proxy"})"});
}

// Mode names are accepted in any case and in Chinese, as the sent bodies show. With no argument
// the mode comes from the status and nothing is posted. More than one argument, or an unknown
// mode, is refused without a request.
TEST_F(Commands, Mode) {
  daemon.On("/api/mode", {200, kConnected});
  struct Case {
    Words args;
    const char* lang;
    const char* error;
    const char* sent;
    const char* out;
  } cases[] = {
      {{"Global"}, "en", "", R"({"mode":"global"})", "✓ Mode: global\n"},
      {{"全局"}, "zh", "", R"({"mode":"global"})", "✓ 代理模式：全局（global）\n"},
      {{"直连"}, "en", "", R"({"mode":"direct"})", "✓ Mode: direct\n"},
      {{"RULE"}, "zh", "", R"({"mode":"rule"})", "✓ 代理模式：规则（rule）\n"},
      {{}, "en", "", "", "Mode: rule\n"},
      {{}, "zh", "", "", "代理模式：规则（rule）\n"},
      {{"rule", "global"}, "en", "usage: quorlan mode [rule|global|direct]", "", ""},
      {{"tun"}, "en", "mode must be rule, global or direct", "", ""},
  };
  for (const auto& c : cases) {
    // Each case sets its own language, which is restored when the scope ends.
    ScopedLang lang(c.lang);
    size_t before = posted("/api/mode").size();
    Run r = run(srvMode, c.args);
    if (*c.error) {
      ASSERT_FALSE(r.result);
      EXPECT_EQ(r.result.error().what(), c.error);
      EXPECT_EQ(posted("/api/mode").size(), before);
      continue;
    }
    ASSERT_TRUE(r.result) << r.result.error().what();
    if (*c.sent) {
      EXPECT_EQ(posted("/api/mode").back(), c.sent);
    } else {
      EXPECT_EQ(posted("/api/mode").size(), before) << "only shown";
    }
    EXPECT_EQ(r.out, c.out);
  }
  // json stays set until TearDown resets it. Even when disconnected, JSON output gives the
  // status's proxy_mode.
  Options().json = true;
  daemon.On("/api/status", {200, R"({"connected":false,"proxy_mode":"global"})"});
  EXPECT_EQ(run(srvMode, {}).out, "{\"mode\":\"global\"}\n");
}

// newLines returns the lines of now that come after the longest end of before that is also a start
// of now. For before x a x and now x b: the ends x a x and a x do not start x b, but x does, so
// only b is new.
TEST(LogFollow, NewLinesFollowTheOverlap) {
  using Lines = std::vector<std::string>;
  struct Case {
    Lines before, now, want;
  } cases[] = {
      {{}, {"a", "b"}, {"a", "b"}},
      {{"a", "b"}, {"a", "b", "c"}, {"c"}},                 // the window still grows
      {{"a", "b", "c"}, {"b", "c", "d", "e"}, {"d", "e"}},  // the oldest dropped off
      {{"a", "b"}, {"a", "b"}, {}},
      {{"x", "a", "x"}, {"x", "b"}, {"b"}},                 // the longest end that matches
      {{"a", "b"}, {"c", "d"}, {"c", "d"}},                 // nothing in common: all new
      {{"a", "b"}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(newLines(c.before, c.now), c.want);
}

// The daemon's body is printed without its surrounding whitespace and with one newline, and its
// escapes are left as sent.
TEST_F(Commands, StatusAsJsonIsTheDaemonsBody) {
  daemon.On("/api/status", {200, "  {\"connected\":false,\"x\":\"\\u003c\"}\n\n"});
  Options().json = true;
  Run r = run(srvStatus, {});
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.out, "{\"connected\":false,\"x\":\"\\u003c\"}\n");
}

// A failing nodes request does not fail status; the connection line says the core is not ready,
// and no Node line is printed.
TEST_F(Commands, StatusLeavesTheNodeOutWhenNodesFail) {
  daemon.On("/api/nodes", {502, R"({"error":"core not running"})"});
  Run r = run(srvStatus, {});
  ASSERT_TRUE(r.result) << r.result.error().what();
  EXPECT_NE(r.out.find("Connection    ● on, core not ready\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Node "), std::string::npos) << r.out;
}

TEST_F(Commands, Logs) {
  // The escape byte in a2's line is dropped from the output and the rest of the line is kept.
  daemon.On("/api/logs?n=100", {200, R"({"agent":["a1","a2\u001b[2J"],"core":["c1"]})"});
  daemon.On("/api/logs?n=5", {200, R"({"agent":[],"core":[]})"});
  Run r = run(srvLogs, {});
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.out, "== agent log ==\na1\na2[2J\n\n== core log ==\nc1\n");
  // -n and --lines both set the count, and the last -n wins over an earlier bad value.
  for (const Words& args : {Words{"-n", "5"}, Words{"--lines", "5"}, Words{"-n", "x", "-n", "5"}}) {
    Run five = run(srvLogs, args);
    ASSERT_TRUE(five.result);
    EXPECT_EQ(five.out, "== agent log ==\n\n== core log ==\n");
  }
  // Zero, a negative count or a missing value leave the default of 100.
  for (const Words& args : {Words{"-n", "0"}, Words{"-n", "-3"}, Words{"-n"}}) {
    Run dflt = run(srvLogs, args);
    ASSERT_TRUE(dflt.result);
    EXPECT_TRUE(dflt.out.starts_with("== agent log ==\na1\n")) << "other values keep 100";
  }
}

TEST_F(Commands, UnansweredTUNTrialTurnsTUNOff) {
  // The current settings include tun_exclude, while the reply to the change lacks it.
  daemon.On("/api/settings", {200, R"({"mixed_port":7890,"host_tun":true,"tun_exclude":["10.0.0.1"]})"});
  daemon.On("/api/settings?wait=1", {200, R"({"mixed_port":7890,"host_tun":false})"});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The test's own standard input is no terminal: the answer never comes
  // (or the input has ended), which counts as no.
  auto r = confirmTUNTrial(api, 100ms);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  // With no answer within 100 ms the trial turns TUN off. The prompt and progress go to standard
  // error and the result to standard output.
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_NE(err.find("TUN is on. Is SSH still working? Type y to keep TUN [y/N] "), std::string::npos) << err;
  EXPECT_NE(err.find("Turning TUN off...\n"), std::string::npos) << err;
  EXPECT_EQ(out, "TUN is off; the proxy port keeps working\n");
  // The change posts the current settings with only host_tun set to false, so mixed_port and
  // tun_exclude are kept, and no confirmation is sent.
  EXPECT_EQ(posted("/api/settings?wait=1"),
            std::vector<std::string>{R"({"mixed_port":7890,"host_tun":false,"tun_exclude":["10.0.0.1"]})"});
  EXPECT_TRUE(posted("/api/tun/confirm").empty());
}

// `quorlan upgrade` runs the release's installer when the daemon's report
// names a newer agent, reinstalls the release (--force, since the installer
// compares the agent's version alone) when only the core is newer, and
// leaves an up-to-date installation alone. The release directory is an
// HTTPS fake whose signed sums vouch for a script that records its
// arguments.
TEST_F(Commands, UpgradeFollowsTheUpdateReport) {
  if (::geteuid() != 0) GTEST_SKIP() << "upgrade needs root";
  const std::string record = dir / "installer-args";
  // The installer writes its arguments as one line: no arguments give an empty line, and --force
  // gives --force followed by a newline.
  const std::string script = "printf '%s\\n' \"$*\" >'" + record + "'\n";
  quorlan::testing::SigningKey key;
  // One line in sha256sum form (hash, two spaces, file name), signed below with the test key.
  const std::string sums = selfupdate::Sha256Hex(script) + "  install.sh\n";
  fakes::TestCA ca;
  // Serves the sums, their signature and the installer under /server/latest; any other path gets a
  // 404.
  fakes::HttpFake release(
      [&](const fakes::HttpRequest& r) {
        if (r.path == "/server/latest/SHA256SUMS") return fakes::Reply::Make(200, sums, "text/plain");
        if (r.path == "/server/latest/SHA256SUMS.sig") return fakes::Reply::Make(200, key.Sign(sums), "application/octet-stream");
        if (r.path == "/server/latest/install.sh") return fakes::Reply::Make(200, script, "text/plain");
        return fakes::Reply::Make(404, "", "text/plain");
      },
      &ca);
  ASSERT_TRUE(store::WriteFile(dir / "release.pem", key.PublicPEM(), 0600));
  // The endpoints file points the server release base at this server, trusts the test CA and names
  // the public key written above.
  ASSERT_TRUE(store::WriteFile(dir / "endpoints.json",
                               Json{{"server_release_base", release.Base() + "/server/latest"},
                                    {"ca_file", ca.CAFile()},
                                    {"release_key", dir / "release.pem"}}.dump(),
                               0600));
  quorlan::testing::ScopedEnv endpointsFile("QUORLAN_ENDPOINTS", dir / "endpoints.json");
  // Cleared so that the endpoints file, not the environment, gives the release base and key.
  quorlan::testing::ScopedEnv base("QUORLAN_RELEASE_BASE", std::nullopt);
  quorlan::testing::ScopedEnv keyFile("QUORLAN_RELEASE_KEY", std::nullopt);

  auto row = [](const char* current, const char* latest, bool available, bool newer) {
    return Json{{"current", current}, {"latest", latest}, {"available", available}, {"newer", newer}};
  };
  struct Case {
    const char* name;
    Json agent, core;
    const char* printed;
    const char* installerArgs;  // nullptr: the installer does not run
  };
  // The report decides what happens. A newer agent runs the installer with no arguments, and a
  // newer core alone runs it with --force. When the release's agent is older than the installed
  // one, nothing runs, even with a newer core.
  const Case cases[] = {
      {"newer agent", row("1.1.49", "1.1.50", true, true), row("v1.19.2", "v1.19.2", false, false),
       "New version 1.1.50 (installed 1.1.49)\n", "\n"},
      {"newer core of the same release", row("1.1.49", "1.1.49", false, false), row("v1.19.2", "v1.19.3", false, true),
       "New core v1.19.3 (installed v1.19.2): reinstalling the release\n", "--force\n"},
      {"nothing newer", row("1.1.49", "1.1.49", false, false), row("v1.19.3", "v1.19.3", false, false),
       "Already up to date (1.1.49); reinstall with quorlan upgrade --force\n", nullptr},
      {"newer core, but the release's agent is older", row("1.1.49", "1.1.48", false, false),
       row("v1.19.2", "v1.19.3", false, true), "Already up to date (1.1.49); reinstall with quorlan upgrade --force\n",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(record.c_str());
    daemon.On("/api/update/check", {200, Json{{"agent", c.agent}, {"core", c.core}}.dump()});
    Run r = run(srvUpgrade, {});
    EXPECT_TRUE(r.result) << r.result.error().what();
    EXPECT_EQ(r.out, c.printed);
    auto args = store::ReadFile(record);
    // The record file exists only if the installer ran.
    if (c.installerArgs == nullptr) {
      EXPECT_FALSE(args) << "the installer ran";
    } else {
      EXPECT_EQ(args.value_or("(did not run)"), c.installerArgs);
    }
  }
  endpoints::Reset();
}

TEST_F(Commands, MaintenanceNeedsRoot) {
  // As root the check passes. Uninstall is run only where the script is absent, so it can only
  // reach the not-found error.
  if (::geteuid() == 0) {
    EXPECT_TRUE(needRoot());
    if (::access("/opt/quorlan/uninstall.sh", F_OK) != 0) {
      Run r = run(srvUninstall, {"--purge"});
      ASSERT_FALSE(r.result);
      EXPECT_EQ(r.result.error().what(), "/opt/quorlan/uninstall.sh not found");
    }
  } else {
    // Without root, needRoot refuses, and upgrade stops with the same error before sending any
    // request to the daemon.
    EXPECT_EQ(needRoot().error().what(), "root required: run with sudo");
    EXPECT_EQ(run(srvUpgrade, {}).result.error().what(), "root required: run with sudo");
    EXPECT_TRUE(daemon.Requests().empty());
  }
}

}  // namespace
}  // namespace quorlan::agent::server
