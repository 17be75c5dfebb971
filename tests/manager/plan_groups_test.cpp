// The service plan's group names for the rule editor: from the stored plan,
// or from the built-in profile's enabled override, following the plan file
// and the override as they change.
#include <gtest/gtest.h>

#include "manager/fixture.h"
#include "store/store.h"

namespace quorlan::manager {
namespace {

using testing::Fixture;
using Names = std::vector<std::string>;

// Repeats, empty names, a group without a name and one that is not a
// mapping are left out; the order is the plan's.
constexpr const char* kOddPlan =
    "proxies:\n"
    "  - {name: 香港 01, type: ss, server: 203.0.113.7, port: 443, cipher: aes-128-gcm, password: pw}\n"
    "base: &g {type: select, proxies: [香港 01]}\n"
    "proxy-groups:\n"
    "  - {name: 手动, type: select, proxies: [香港 01]}\n"
    "  - {name: '', type: select, proxies: [香港 01]}\n"
    "  - {type: select, proxies: [香港 01]}\n"
    "  - just-a-string\n"
    "  - {name: 123, type: select, proxies: [香港 01]}\n"
    "  - {<<: *g, name: 自动}\n"
    "  - {name: 手动, type: select, proxies: [DIRECT]}\n";

// A plan of another size than kPlan, so the cache sees the change.
constexpr const char* kPlanTwoGroups =
    "proxies:\n"
    "  - {name: 香港 01, type: ss, server: 203.0.113.7, port: 443, cipher: aes-128-gcm, password: pw}\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [香港 01]}\n"
    "  - {name: Streaming, type: select, proxies: [Proxy, DIRECT]}\n"
    "rules:\n"
    "  - MATCH,Proxy\n";

constexpr const char* kOverrideGroups =
    "proxy-groups:\n"
    "  - {name: 我的组, type: select, proxies: [香港 01, DIRECT]}\n"
    "  - {name: 备用, type: select, proxies: [我的组, DIRECT]}\n"
    "rules:\n"
    "  - MATCH,我的组\n";

TEST(PlanGroupNames, FromThePlanOrTheEnabledOverride) {
  Fixture f;
  ASSERT_TRUE(f.st->SaveCreds("user@example.com", "tok", ""));
  auto& m = f.Build();
  EXPECT_EQ(m.PlanGroupNames(), Names{}) << "no stored plan";

  ASSERT_TRUE(f.st->SaveSubscription(kOddPlan));
  EXPECT_EQ(m.PlanGroupNames(), (Names{"手动", "自动"}));
  EXPECT_EQ(m.PlanGroupNames(), (Names{"手动", "自动"})) << "the cached answer";

  ASSERT_TRUE(f.st->SaveSubscription("proxies: [\n"));
  EXPECT_EQ(m.PlanGroupNames(), Names{}) << "a plan that does not parse";
  ASSERT_TRUE(f.st->SaveSubscription("proxies: []\n"));
  EXPECT_EQ(m.PlanGroupNames(), Names{}) << "a plan without groups";

  ASSERT_TRUE(f.st->SaveSubscription(kPlanTwoGroups));
  EXPECT_EQ(m.PlanGroupNames(), (Names{"Proxy", "Streaming"}));

  // A saved but disabled override changes nothing; enabled, its groups
  // replace the plan's.
  OverrideCheck check;
  auto draft = m.SaveOverride("quorlan", kOverrideGroups, false, check);
  ASSERT_TRUE(draft) << draft.error().what();
  EXPECT_EQ(m.PlanGroupNames(), (Names{"Proxy", "Streaming"}));
  auto enabled = m.SaveOverride("quorlan", kOverrideGroups, true, check);
  ASSERT_TRUE(enabled) << enabled.error().what();
  EXPECT_EQ(m.PlanGroupNames(), (Names{"我的组", "备用"}));

  // An enabled override without groups leaves the plan none.
  auto rulesOnly = m.SaveOverride("quorlan", "rules:\n  - MATCH,DIRECT\n", true, check);
  ASSERT_TRUE(rulesOnly) << rulesOnly.error().what();
  EXPECT_EQ(m.PlanGroupNames(), Names{});

  ASSERT_TRUE(m.DeleteOverride("quorlan"));
  EXPECT_EQ(m.PlanGroupNames(), (Names{"Proxy", "Streaming"}));
}

}  // namespace
}  // namespace quorlan::manager
