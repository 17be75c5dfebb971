/*
 * Table-driven checks of the custom override validators. Each rule, group and provider case goes
 * to its validate function. An accepted case is then checked on the rule's stored core line or on
 * the group's and provider's normalised fields; a refused case is checked on its exact or
 * prefix-matched error text. Group cycles are checked as a path string, and fake-IP filter
 * patterns as plain lists of accepted and refused entries.
 */
#include <gtest/gtest.h>

#include "manager/overrides/custom_validate.h"

namespace quorlan::manager {
namespace {

// Builds a rule from its three fields, which the cases below pass untrimmed or malformed on
// purpose.
mihomo::CustomRule rule(std::string type, std::string value, std::string target) {
  mihomo::CustomRule r;
  r.Type = std::move(type);
  r.Value = std::move(value);
  r.Target = std::move(target);
  return r;
}

TEST(CustomRules, Checks) {
  struct Case {
    mihomo::CustomRule in;
    std::string err;     // "" = accepted
    std::string stored;  // the core line when accepted
  };
  // Accepted cases expect the type upper-cased and every field trimmed in the stored line: "
  // domain-suffix ", " a.example ", " G " becomes DOMAIN-SUFFIX,a.example,G. MATCH is stored
  // without a value field, and a NETWORK value such as TCP is stored lower-cased.
  const std::vector<Case> cases = {
      {rule(" domain-suffix ", " a.example ", " G "), "", "DOMAIN-SUFFIX,a.example,G"},
      {rule("MATCH", "", "Proxy"), "", "MATCH,Proxy"},
      {rule("MATCH", "x", "Proxy"), "MATCH takes no value", ""},
      {rule("GEOIP", "", "DIRECT"), "rule value must not be empty", ""},
      {rule("DOMAIN", "a.example", ""), "rule target must not be empty", ""},
      {rule("URL-REGEX", "a", "DIRECT"), "unsupported rule type \"URL-REGEX\"", ""},
      {rule("DOMAIN", std::string(257, 'a'), "DIRECT"), "rule value too long (max 256)", ""},
      {rule("DOMAIN", "a", std::string(65, 'T')), "rule target too long (max 64)", ""},
      {rule("DOMAIN", "a", "A,B"), "rule target contains forbidden characters", ""},
      {rule("IP-CIDR", "10.0.0.0/8", "DIRECT"), "", "IP-CIDR,10.0.0.0/8,DIRECT"},
      {rule("IP-CIDR", "10.0.0.1", "DIRECT"), "invalid CIDR \"10.0.0.1\"", ""},
      {rule("IP-CIDR6", "fd00::/8", "DIRECT"), "", "IP-CIDR6,fd00::/8,DIRECT"},
      {rule("DOMAIN-REGEX", "^a[b]{2}$", "DIRECT"), "", "DOMAIN-REGEX,^a[b]{2}$,DIRECT"},
      {rule("NETWORK", "TCP", "DIRECT"), "", "NETWORK,tcp,DIRECT"},
      {rule("NETWORK", "icmp", "DIRECT"), "NETWORK value must be tcp or udp", ""},
      {rule("DST-PORT", "1000-2000", "DIRECT"), "", "DST-PORT,1000-2000,DIRECT"},
      {rule("DST-PORT", "123456", "DIRECT"), "invalid port \"123456\" (use 443 or 1000-2000)", ""},
      {rule("IN-PORT", "80-", "DIRECT"), "invalid port \"80-\" (use 443 or 1000-2000)", ""},
      {rule("DOMAIN", "a;rm", "DIRECT"), "rule value contains forbidden characters", ""},
      {rule("PROCESS-PATH", "C:\\x", "DIRECT"), "rule value contains forbidden characters", ""},
  };
  // Each case is copied out of the const table, so a validator that normalises its argument in
  // place works on a mutable object.
  for (auto c : cases) {
    auto ok = validateCustomRule(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(ok) << c.stored << ": " << ok.error().what();
      // formatCustomRule runs only on accepted rules, on the same copy that was just validated.
      EXPECT_EQ(formatCustomRule(c.in), c.stored);
    } else {
      ASSERT_FALSE(ok) << c.err;
      EXPECT_EQ(ok.error().what(), c.err);
    }
  }
}

TEST(CustomGroups, Checks) {
  // The only provider the Use checks can find is a proxy provider named pp. goodUse names it with
  // spaces around it, and badUse names one that does not exist.
  mihomo::CustomProvider proxyProvider;
  proxyProvider.Kind = "proxy";
  proxyProvider.Name = "pp";
  const std::vector<mihomo::CustomProvider> providers = {proxyProvider};
  auto group = [](std::string name, std::string type, std::vector<std::string> proxies) {
    mihomo::CustomGroup g;
    g.Name = std::move(name);
    g.Type = std::move(type);
    g.Proxies = std::move(proxies);
    return g;
  };
  struct Case {
    mihomo::CustomGroup in;
    std::string err;
  };
  mihomo::CustomGroup filtered = group("F", "url-test", {});
  filtered.Filter = "(?i)hk";
  mihomo::CustomGroup badFilter = group("F", "select", {});
  badFilter.Filter = "(";
  mihomo::CustomGroup badUse = group("U", "select", {});
  badUse.Use = {"nope"};
  mihomo::CustomGroup goodUse = group("U", "select", {});
  goodUse.Use = {" pp "};
  mihomo::CustomGroup badURL = group("T", "url-test", {"DIRECT"});
  badURL.URL = "ftp://x.example";
  mihomo::CustomGroup badInterval = group("T", "url-test", {"DIRECT"});
  badInterval.Interval = 86401;
  // Only the first plain case and the filtered and goodUse groups are accepted. A name clashing
  // with a built-in policy, an empty name, a 65-character name, a quote in a name, a comma in a
  // member, an unknown type, a group listing itself and a group with no member source at all are
  // each refused.
  const std::vector<Case> cases = {
      {group(" G ", "select", {" node ", ""}), ""},
      {group("direct", "select", {"a"}), "策略组名称与内置策略冲突: direct"},
      {group("", "select", {"a"}), "策略组名称不能为空"},
      {group("a\"b", "select", {"a"}), "策略组名称含非法字符: \"a\"b\""},
      {group(std::string(65, 'g'), "select", {"a"}), "策略组名称过长"},
      {group("G", "relay", {"a"}), "策略组类型无效: \"relay\""},
      {group("G", "select", {"G"}), "策略组不能包含自己"},
      {group("G", "select", {"a,b"}), "成员名称含非法字符: \"a,b\""},
      {group("G", "select", {}), "策略组 G 没有任何成员来源（节点/正则/provider）"},
      {filtered, ""},
      {badFilter, "过滤正则无效: "},
      {badUse, "节点 provider 不存在: nope"},
      {goodUse, ""},
      {badURL, "测速 URL: URL 必须是 http(s) 地址"},
      {badInterval, "测速间隔无效"},
  };
  // A copy per case, because validateCustomGroup trims its argument and drops empty members from
  // it, as the check after the loop shows.
  for (auto c : cases) {
    auto ok = validateCustomGroup(c.in, providers);
    if (c.err.empty()) {
      EXPECT_TRUE(ok) << c.in.Name << ": " << ok.error().what();
    } else {
      ASSERT_FALSE(ok) << c.err;
      // Errors are compared by prefix, because the bad filter's expected text ends at the colon
      // and the real message may go on after it.
      EXPECT_TRUE(ok.error().what().starts_with(c.err)) << ok.error().what();
    }
  }
  // Validation normalises in place: the name loses its spaces, and the members are trimmed with
  // the empty one removed.
  mihomo::CustomGroup trimmed = group(" G ", "select", {" node ", ""});
  ASSERT_TRUE(validateCustomGroup(trimmed, providers));
  EXPECT_EQ(trimmed.Name, "G");
  EXPECT_EQ(trimmed.Proxies, std::vector<std::string>{"node"});
}

TEST(CustomGroups, CycleIsReportedAsAPath) {
  auto group = [](std::string name, std::vector<std::string> proxies) {
    mihomo::CustomGroup g;
    g.Name = std::move(name);
    g.Proxies = std::move(proxies);
    return g;
  };
  // The path starts and ends at the same group and lists each member followed.
  EXPECT_EQ(groupCycle({group("A", {"B"}), group("B", {"A"})}), "A -> B -> A");
  // X only leads into the cycle and DIRECT names no group, so the path starts at A. With no cycle
  // at all, the result is the empty string.
  EXPECT_EQ(groupCycle({group("X", {"A"}), group("A", {"B", "DIRECT"}), group("B", {"C"}), group("C", {"A"})}),
            "A -> B -> C -> A");
  EXPECT_EQ(groupCycle({group("A", {"B"}), group("B", {"node"})}), "");
}

TEST(CustomProviders, Checks) {
  auto provider = [](std::string kind, std::string name, std::string url) {
    mihomo::CustomProvider p;
    p.Kind = std::move(kind);
    p.Name = std::move(name);
    p.URL = std::move(url);
    return p;
  };
  // A rule provider given neither behavior nor format gets classical and yaml, and its name is
  // trimmed.
  mihomo::CustomProvider r = provider("rule", " ads ", "https://r.example/a.yaml");
  ASSERT_TRUE(validateCustomProvider(r));
  EXPECT_EQ(r.Name, "ads");
  EXPECT_EQ(r.Behavior, "classical");
  EXPECT_EQ(r.Format, "yaml");
  mihomo::CustomProvider mrs = provider("rule", "m", "https://r.example/a.mrs");
  mrs.Format = "mrs";
  // Setting only the format to mrs leaves the default classical behavior in place, and that
  // pairing is refused.
  EXPECT_EQ(validateCustomProvider(mrs).error().what(), "mrs 格式不支持 classical behavior");
  mihomo::CustomProvider slash = provider("proxy", "a/b", "https://r.example/");
  EXPECT_EQ(validateCustomProvider(slash).error().what(), "provider 名称不能含空格或斜杠");
  mihomo::CustomProvider quote = provider("proxy", "ab", "https://r.example/'x");
  EXPECT_EQ(validateCustomProvider(quote).error().what(), "URL 含非法字符");
  mihomo::CustomProvider kind = provider("file", "ab", "https://r.example/");
  EXPECT_EQ(validateCustomProvider(kind).error().what(), "provider 类型无效: \"file\"");
  // A proxy provider passes, and a behavior given to it is cleared rather than refused.
  mihomo::CustomProvider proxy = provider("proxy", "pp", "https://r.example/");
  proxy.Behavior = "domain";
  ASSERT_TRUE(validateCustomProvider(proxy));
  EXPECT_EQ(proxy.Behavior, "");
}

TEST(FakeIPFilter, Patterns) {
  // Accepted: the * and + prefixes, geosite: and rule-set: with a name, single labels, hyphens and
  // underscores inside labels, and a bare *.
  for (const char* good : {"*.Lan.Example", "+.home.example", "geosite:cn", "rule-set:my_set.v2", "a", "x-1.y_2", "*"}) {
    EXPECT_TRUE(validFakeIPPattern(good)) << good;
  }
  // Refused: a selector with no name, empty labels anywhere, a label starting with a hyphen,
  // spaces, slashes, a wildcard with nothing after it, and non-ASCII letters.
  for (const char* bad : {"geosite:", "a..b", ".a", "a.", "-.a", "a b", "a/b", "*.", "ä.example", "+."}) {
    EXPECT_FALSE(validFakeIPPattern(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorlan::manager
