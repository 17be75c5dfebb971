// Saving overrides and custom lists when the step after the check fails:
// a re-render the core refuses puts the previous override or list back,
// stored and installed, and a state directory without room refuses an
// override before anything is written.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <thread>

#include "manager/fixture.h"
#include "support/small_disk.h"
#include "store/store.h"

namespace quorlan::manager {
namespace {

using testing::Fixture;

// The plan's own group carries a word that only the plan-only configuration
// contains, so the stand-in core can be told to refuse that one alone.
constexpr const char* kMarkedPlan =
    "proxies:\n"
    "  - {name: 香港 01, type: ss, server: 203.0.113.7, port: 443, cipher: aes-128-gcm, password: pw}\n"
    "proxy-groups:\n"
    "  - {name: PlanOnlyGroup, type: select, proxies: [香港 01]}\n"
    "rules:\n"
    "  - MATCH,PlanOnlyGroup\n";

constexpr const char* kOverride =
    "proxy-groups:\n"
    "  - {name: 我的组, type: select, proxies: [香港 01, DIRECT]}\n"
    "rules:\n"
    "  - MATCH,我的组\n";

struct SignedIn : Fixture {
  explicit SignedIn(const char* plan) {
    EXPECT_TRUE(st->SaveCreds("user@example.com", "tok", ""));
    EXPECT_TRUE(st->SaveSubscription(plan));
  }
};

// With the enabled override installed, a disabled save and a delete both
// need the plan-only configuration; when the core refuses it the enabled
// override stays stored, cached and installed.
TEST(OverrideRollback, DisableOrDeleteWhoseRenderFailsKeepsTheEnabledOverride) {
  struct Case {
    const char* name;
    std::function<Result<void>(Manager&)> change;
  } cases[] = {
      {"disabled save",
       [](Manager& m) {
         OverrideCheck check;
         return m.SaveOverride("quorlan", "rules:\n  - MATCH,DIRECT\n", false, check);
       }},
      {"delete", [](Manager& m) { return m.DeleteOverride("quorlan"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedIn f(kMarkedPlan);
    auto& m = f.Build();
    ASSERT_TRUE(m.GenerateConfig());
    OverrideCheck check;
    auto enabled = m.SaveOverride("quorlan", kOverride, true, check);
    ASSERT_TRUE(enabled) << enabled.error().what();
    const std::string config = f.Config();
    ASSERT_NE(config.find("我的组"), std::string::npos);
    ASSERT_EQ(config.find("PlanOnlyGroup"), std::string::npos);

    f.CoreRefuses("PlanOnlyGroup");
    auto changed = c.change(m);
    ASSERT_FALSE(changed);
    EXPECT_NE(changed.error().what().find("PlanOnlyGroup"), std::string::npos) << changed.error().what();

    auto stored = f.st->LoadOverride("quorlan");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->enabled);
    EXPECT_EQ(stored->yaml, kOverride);
    auto info = m.OverrideInfo("quorlan");
    ASSERT_TRUE(info) << info.error().what();
    EXPECT_TRUE(info->saved && info->enabled);
    EXPECT_EQ(f.Config(), config);
    EXPECT_EQ(m.enabledOverride("quorlan"), std::optional<std::string>(kOverride));
  }
}

// A custom list whose re-render the core refuses is not kept: the previous
// list is stored again and the installed configuration is the old one.
TEST(CustomListRollback, SaveWhoseRenderFailsKeepsThePreviousList) {
  SignedIn f(testing::kPlan);
  auto& m = f.Build();
  ASSERT_TRUE(m.GenerateConfig());
  ASSERT_TRUE(m.SetCustomRules({{.Type = "DOMAIN", .Value = "old.example", .Target = "DIRECT", .Comment = ""}}));
  ASSERT_TRUE(m.SetFakeIPFilter({"+.old.example"}));
  const std::string config = f.Config();
  ASSERT_NE(config.find("DOMAIN,old.example,DIRECT"), std::string::npos);
  ASSERT_NE(config.find("+.old.example"), std::string::npos);

  f.CoreRefuses("new.example");
  auto rules = m.SetCustomRules({{.Type = "DOMAIN", .Value = "new.example", .Target = "DIRECT", .Comment = ""}});
  ASSERT_FALSE(rules);
  EXPECT_NE(rules.error().what().find("new.example"), std::string::npos) << rules.error().what();
  auto filter = m.SetFakeIPFilter({"+.new.example"});
  ASSERT_FALSE(filter);

  auto stored = f.st->LoadCustomRules();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Value, "old.example");
  EXPECT_EQ(f.st->LoadFakeIPFilter(), std::vector<std::string>{"+.old.example"});
  EXPECT_EQ(m.formattedCustomRules(), std::vector<std::string>{"DOMAIN,old.example,DIRECT"});
  EXPECT_EQ(f.Config(), config);
}

// A state directory on a 2 MiB tmpfs (in a mount namespace of this test's
// own) filled up to less than 1 MiB of room: the override is refused with
// the free space in the message, and nothing is stored.
TEST(OverrideSpace, FullStateDirectoryRefusesTheSave) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  quorlan::testing::TempDir mnt;
  EXPECT_EQ(quorlan::testing::OnSmallDisk(mnt.path(), "2m", [&]() -> std::string {
    std::string failure;
    {
      auto st = store::Store::New(mnt / "state");
      Seams seams;
      seams.edition = platform::Edition::Server;
      seams.fwTools.onPath = [](const std::string&) { return false; };
      seams.coreTest = [](const std::string&) -> Result<void> { return {}; };
      if (!st || !st->SaveCreds("user@example.com", "tok", "") || !st->SaveSubscription(testing::kPlan) ||
          !store::WriteFile(mnt / "filler", std::string(1300 << 10, 'x'), 0600)) {
        failure = "setup";
      } else {
        auto m = Manager::New(*st, "", "", seams);
        OverrideCheck check;
        auto saved = m->SaveOverride("quorlan", kOverride, false, check);
        if (saved) {
          failure = "the save was accepted";
        } else if (!saved.error().what().starts_with("闪存空间不足，无法保存覆写（剩余 ") ||
                   !saved.error().what().ends_with(" MB）")) {
          failure = "unexpected error: " + saved.error().what();
        } else if (st->LoadOverride("quorlan")) {
          failure = "an override was stored";
        }
        m->Shutdown();
      }
    }
    return failure;
  }), "");
}

}  // namespace
}  // namespace quorlan::manager
