#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "base/json.h"
#include "manager/manager.h"
#include "support/ports.h"
#include "support/tempdir.h"

namespace quorlan::manager {
namespace {

using namespace std::chrono_literals;
using platform::Edition;
using quorlan::testing::TempDir;

// Seams shared by every test here. The caller picks the edition, OpenWrt by default, and the
// fwTools onPath check answers false for any name, so no tool counts as present whatever the host
// has.
Seams offlineSeams(Edition edition = Edition::OpenWrt) {
  Seams seams;
  seams.fwTools.onPath = [](const std::string&) { return false; };  // backend "none"
  seams.edition = edition;
  return seams;
}

// An empty store and a core path that does not exist. Comparing the whole JSON text also pins the
// key order, and shows that fields such as mini, session_expired and server are not emitted in
// this state.
TEST(Status, FreshInstall) {
  TempDir dir;
  auto st = store::Store::New(dir.path());
  auto m = Manager::New(*st, dir / "no-core", "", offlineSeams());
  Json doc = ToJson(m->Status(Context::Background()));
  // The version literal has to equal platform::kVersion, so it moves with it.
  EXPECT_EQ(JsonText(doc),
            R"({"logged_in":false,"email":"","connected":false,"core_running":false,"mode":"tun","proxy_mode":"rule",)"
            R"("has_subscription":false,"version":"1.1.49","platform":"openwrt",)"
            R"("profile":{"id":"quorlan","name":"Quorlan","kind":"quorlan"}})");
}

// The expired-session note and the usage data come from the store. Saving credentials later
// changes the result of the next call without building a new manager.
TEST(Status, SessionExpiredAndUsage) {
  TempDir dir;
  auto st = store::Store::New(dir.path());
  ASSERT_TRUE(st->SaveSessionExpired("old@example.com", 1765000000));
  // Of the five numbers, the third is what Status reports as total: {1, 2, 3, 4, 5} gives total 3.
  ASSERT_TRUE(st->SaveSubInfo({1, 2, 3, 4, 5}));
  ASSERT_TRUE(st->SaveSubscription("proxies: []\n"));
  auto m = Manager::New(*st, "", "", offlineSeams());
  auto s = m->Status(Context::Background());
  EXPECT_FALSE(s.logged_in);
  EXPECT_TRUE(s.session_expired);
  EXPECT_EQ(s.last_email, "old@example.com");
  EXPECT_TRUE(s.has_subscription);
  ASSERT_TRUE(s.profile.sub_info);
  EXPECT_EQ(s.profile.sub_info->total, 3);

  // New credentials with another email: email follows the credentials, and the expired note is
  // hidden.
  ASSERT_TRUE(st->SaveCreds("new@example.com", "t", "b"));
  s = m->Status(Context::Background());
  EXPECT_TRUE(s.logged_in);
  EXPECT_EQ(s.email, "new@example.com");
  EXPECT_FALSE(s.session_expired) << "the note only shows while signed out";
}

// The status keeps what it read of the state files while they stay as they
// were; every change shows at the next poll, also a rewrite in place of the
// same size that leaves the modification time as it was.
TEST(Status, FollowsStateFilesChangedAfterTheyWereKept) {
  TempDir dir;
  auto st = store::Store::New(dir.path());
  ASSERT_TRUE(st->SaveSessionExpired("old@example.com", 1765000000));
  ASSERT_TRUE(st->SaveSubInfo({1, 2, 3, 4, 5}));
  auto m = Manager::New(*st, "", "", offlineSeams());
  // Files and directory stamps are trusted once they are 2 s old.
  std::this_thread::sleep_for(2100ms);
  // The first call after the sleep reads both files; the second call below must give the same
  // answer from what it kept.
  auto s = m->Status(Context::Background());
  EXPECT_EQ(s.last_email, "old@example.com");
  ASSERT_TRUE(s.sub_info);
  EXPECT_EQ(s.sub_info->total, 3);
  EXPECT_EQ(m->Status(Context::Background()).last_email, "old@example.com");

  // The email is rewritten with one of the same length ("old" and "new"), so the file keeps its
  // size. utimensat then puts back the old access and modification times (times[0] and times[1]).
  // Neither size nor mtime reveals the change, yet Status must show the new email.
  const std::string note = dir / "session_expired.enc";
  struct stat before{};
  ASSERT_EQ(::stat(note.c_str(), &before), 0);
  ASSERT_TRUE(st->SaveSessionExpired("new@example.com", 1765000000));  // same size, in place
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, note.c_str(), times, 0), 0);
  // The usage's third number goes from 3 to 9, a second change that must be seen at the same poll.
  ASSERT_TRUE(st->SaveSubInfo({1, 2, 9, 4, 5}));
  s = m->Status(Context::Background());
  EXPECT_EQ(s.last_email, "new@example.com");
  ASSERT_TRUE(s.sub_info);
  EXPECT_EQ(s.sub_info->total, 9);

  // Files that did not exist before (credentials, subscription) must show as soon as they are
  // written.
  ASSERT_TRUE(st->SaveCreds("me@example.com", "t", "b"));
  ASSERT_TRUE(st->SaveSubscription("proxies: []\n"));
  s = m->Status(Context::Background());
  EXPECT_TRUE(s.logged_in);
  EXPECT_TRUE(s.has_subscription);
  // Removals must show as well, both through the store and by unlinking subscription.enc directly.
  ASSERT_TRUE(st->ClearCreds());
  ASSERT_EQ(::unlink((dir / "subscription.enc").c_str()), 0);
  s = m->Status(Context::Background());
  EXPECT_FALSE(s.logged_in);
  EXPECT_FALSE(s.has_subscription);
}

// The server edition adds a "server" object built from settings.json and the trial marker.
TEST(Status, ServerRecord) {
  TempDir dir;
  auto st = store::Store::New(dir.path());
  // Only three settings are given. mixed_port 0 comes out as 7890 and every other field below
  // keeps its default, while the line value is copied as written.
  ASSERT_TRUE(store::WriteFile(dir / "settings.json", R"({"mixed_port":0,"host_tun":true,"line":"unicom"})", 0600));
  auto m = Manager::New(*st, "", "", offlineSeams(Edition::Server));
  // A marker found at start is reverted; one written later is a trial under way.
  ASSERT_TRUE(store::WriteFile(dir / "tun_trial.pending", "1", 0600));
  // host_tun appears in the record as tun, and the marker as tun_trial.
  Json doc = ToJson(m->Status(Context::Background()));
  EXPECT_EQ(doc["platform"], "server");
  EXPECT_EQ(JsonText(doc["server"]),
            R"({"mixed_port":7890,"allow_lan":false,"proxy_auth":false,"tun":true,"tun_trial":true,)"
            R"("boot_connect":false,"sub_update_hours":0,"line":"unicom",)"
            R"("webui":{"enabled":false,"port":19091,"password_set":false,"listening":false}})");
}

// The minimal-install flag comes from the router's configuration, asked of
// the real `uci` command once per process: a stand-in `uci` on PATH answers
// as OpenWrt's does (`-q get` of an absent option prints nothing and fails).
TEST(Status, MiniFromTheRoutersConfiguration) {
  struct Case {
    const char* name;
    Edition edition;
    const char* uci;  // the stand-in's reply; nullptr: no uci on PATH
    bool mini;
    bool asked;  // uci was run
  };
  // Only the OpenWrt rows run uci. The NAS and server rows ship a uci that answers 1, to show it
  // is not asked at all. An exit status of 1 counts as not mini.
  const Case cases[] = {
      {"router, mini package", Edition::OpenWrt, "echo 1", true, true},
      {"router, full package", Edition::OpenWrt, "echo 0", false, true},
      {"router, option absent", Edition::OpenWrt, "exit 1", false, true},
      {"router without uci", Edition::OpenWrt, nullptr, false, false},
      {"NAS", Edition::FnOS, "echo 1", false, false},
      {"server", Edition::Server, "echo 1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string bin = dir / "bin";
    ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
    if (c.uci) {
      ASSERT_TRUE(store::WriteFile(bin + "/uci", fmt::format("#!/bin/sh\necho \"$*\" >>'{}'\n{}\n", dir / "asked", c.uci),
                                   0755));
    }
    quorlan::testing::ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
    auto st = store::Store::New(dir / "state");
    auto m = Manager::New(*st, dir / "no-core", "", offlineSeams(c.edition));
    // Status runs twice per case, yet the check at the end expects at most one recorded call, so
    // the answer is kept after the first.
    EXPECT_EQ(m->Status(Context::Background()).mini, c.mini);
    Json doc = ToJson(m->Status(Context::Background()));
    // mini appears in the JSON only when it is true.
    EXPECT_EQ(doc.contains("mini"), c.mini) << doc.dump();
    if (c.mini) {
      const std::string text = JsonText(doc);
      // When present, mini sits between version and platform.
      EXPECT_NE(text.find(R"("version":"1.1.49","mini":true,"platform":"openwrt")"), std::string::npos) << text;
    }
    EXPECT_EQ(store::ReadFile(dir / "asked").value_or(""), c.asked ? "-q get quorlan.main.mini\n" : "")
        << "asked once per process";
  }
}

// With port_only alone in settings, proxy_port falls back to 7890, and wan_guard stays off while
// nothing is connected.
TEST(Status, RouterPortOnly) {
  TempDir dir;
  auto st = store::Store::New(dir.path());
  ASSERT_TRUE(store::WriteFile(dir / "settings.json", R"({"port_only":true})", 0600));
  auto m = Manager::New(*st, "", "", offlineSeams());
  auto s = m->Status(Context::Background());
  EXPECT_TRUE(s.port_only);
  EXPECT_EQ(s.proxy_port, 7890);
  EXPECT_FALSE(s.wan_guard) << "not connected";
}

// The core is a script that prints a fatal line on stderr and exits 1 at every start.
TEST(Status, CrashLoopingCoreShowsItsError) {
  TempDir dir;
  auto st = store::Store::New(dir.path());
  ASSERT_TRUE(store::WriteFile(dir / "core", "#!/bin/sh\necho 'fatal: bad config' >&2\nexit 1\n", 0755));
  // RunDir is called so the run directory exists before config.yaml is written into it.
  st->RunDir();
  ASSERT_TRUE(store::WriteFile(dir / "run/config.yaml", "mixed-port: 7890\n", 0600));
  auto m = Manager::New(*st, dir / "core", "", offlineSeams());
  ASSERT_TRUE(m->Supervisor().Start());
  // Waits at most 200 × 10 ms = 2 s for the supervisor to record the core's failure.
  for (int i = 0; i < 200 && m->Supervisor().LastError().empty(); ++i) std::this_thread::sleep_for(10ms);
  auto s = m->Status(Context::Background());
  // connected follows the started supervisor, while core_running follows the process itself;
  // core_error carries the stderr text.
  EXPECT_TRUE(s.connected);
  EXPECT_FALSE(s.core_running);
  EXPECT_NE(s.core_error.find("fatal: bad config"), std::string::npos) << s.core_error;

  // While the supervisor is started but the core is down, Nodes names the cause after "core not
  // running: ". After Stop, Nodes reports not being connected, while NodeDelay and Traffic give
  // the bare "core not running".
  auto nodes = m->Nodes(Context::Background());
  ASSERT_FALSE(nodes);
  EXPECT_TRUE(nodes.error().what().starts_with("core not running: ")) << nodes.error().what();
  m->Supervisor().Stop();
  EXPECT_EQ(m->Nodes(Context::Background()).error().what(), "not connected");
  EXPECT_EQ(m->NodeDelay(Context::Background(), "x").error().what(), "core not running");
  EXPECT_EQ(m->Traffic(Context::Background()).error().what(), "core not running");
}

TEST(Status, RunningStandInReportsVersionNodesAndTraffic) {
  TempDir dir;
  auto st = store::Store::New(dir.path());
  int port = quorlan::testing::FreeTCPPort();
  ASSERT_TRUE(store::WriteFile(dir / "settings.json",
                               R"({"controller_port":)" + std::to_string(port) + R"(,"controller_secret":"s3cret"})", 0600));
  st->RunDir();
  // One proxy with a non-ASCII name in one select group; both are expected back from Nodes.
  ASSERT_TRUE(store::WriteFile(dir / "run/config.yaml",
                               "external-controller: 127.0.0.1:" + std::to_string(port) +
                                   "\nsecret: s3cret\nproxies:\n  - {name: 香港 01, type: ss, server: 203.0.113.7, port: 443}\n"
                                   "proxy-groups:\n  - {name: Proxy, type: select, proxies: [香港 01]}\n",
                               0600));
  auto m = Manager::New(*st, QUORLAN_STANDIN_BIN, "", offlineSeams());
  ASSERT_TRUE(m->Supervisor().Start());
  manager::Status s;
  // Polls up to 300 × 20 ms = 6 s; a non-empty core_version shows that Status reached the
  // controller.
  for (int i = 0; i < 300; ++i) {
    s = m->Status(Context::Background());
    if (!s.core_version.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(s.core_running);
  EXPECT_FALSE(s.core_version.empty());
  EXPECT_TRUE(s.core_error.empty());
  auto nodes = m->Nodes(Context::Background());
  ASSERT_TRUE(nodes) << nodes.error().what();
  EXPECT_TRUE(nodes->contains("Proxy"));
  EXPECT_TRUE(nodes->contains("香港 01"));
  auto traffic = m->Traffic(Context::Background());
  ASSERT_TRUE(traffic) << traffic.error().what();
  // Stops the process so it does not outlive the test.
  m->Supervisor().Stop();
}

}  // namespace
}  // namespace quorlan::manager
