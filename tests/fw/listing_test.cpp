/*
 * Table-driven checks of the firewall listing helpers. Each test feeds hand-written nft or
 * iptables-save text, or ip rule output, to one helper and compares the result. Near-miss lines,
 * such as suffixed chain names, stray spacing, quoted comments and malformed counters, pin down
 * exactly what each parser accepts.
 */
#include "fw/listing.h"

#include <gtest/gtest.h>

namespace quorlan::fw {
namespace {

// Matching is by whole whitespace-separated tokens. quorlan_dns does not satisfy quorlan, extra
// tabs and trailing comments are tolerated, and an empty token string matches nothing.
TEST(Listing, HasTokensMatchesWholeWords) {
  struct Case {
    const char* line;
    const char* tokens;
    bool want;
  } cases[] = {
      {"counter packets 0 bytes 0 jump quorlan", "jump quorlan", true},
      {"counter packets 0 bytes 0 jump quorlan_dns", "jump quorlan", false},
      {"\t\tjump   quorlan  # handle 7", "jump quorlan", true},
      {"-A FORWARD -j QUORLAN", "-j QUORLAN", true},
      {"-A FORWARD -j QUORLAN_DNS", "-j QUORLAN", false},
      {"anything", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasTokens(c.line, c.tokens), c.want) << c.line << " / " << c.tokens;
  // Lines one and three match; the quorlan_in line does not, so the count is 2.
  EXPECT_EQ(countLines("jump quorlan\nx\njump quorlan # handle 3\njump quorlan_in\n", "jump quorlan"), 2);
}

// True only when the jump appears and no offload line comes before it. A listing with a jump and
// no offload is true; one with no jump is false.
TEST(Listing, JumpBeforeFlow) {
  struct Case {
    const char* listing;
    bool want;
  } cases[] = {
      {"chain forward {\n counter jump quorlan\n meta l4proto { tcp, udp } flow add @ft\n}", true},
      {"chain forward {\n meta l4proto { tcp, udp } flow add @ft\n counter jump quorlan\n}", false},
      {"chain forward {\n counter jump quorlan\n}", true},
      {"chain forward {\n ct state established accept\n}", false},
      {"-A FORWARD -m comment --comment offload -j FLOWOFFLOAD\n-A FORWARD -j QUORLAN\n", false},
  };
  for (const auto& c : cases) {
    // Listings starting with "-A " are iptables-save text and need the iptables tokens.
    std::string tokens = std::string(c.listing).find("-A ") == 0 ? "-j QUORLAN" : "jump quorlan";
    EXPECT_EQ(jumpBeforeFlow(c.listing, tokens), c.want) << c.listing;
  }
  // Upper-case comparison finds the offload target written in any case.
  EXPECT_FALSE(jumpBeforeFlow("x flowoffload y\njump quorlan", "jump quorlan"));
}

TEST(Listing, HandlesAndFirstRules) {
  EXPECT_EQ(parseHandle("counter packets 1 bytes 2 jump quorlan # handle 42"), 42);
  // The trailing handle wins: the "# handle 1" inside the quoted comment is not taken, and the
  // extra spaces before 9 are accepted.
  EXPECT_EQ(parseHandle("comment \"# handle 1\" jump x # handle  9 "), 9);
  EXPECT_FALSE(parseHandle("jump quorlan"));
  // A missing handle or a non-numeric one gives a false result.
  EXPECT_FALSE(parseHandle("jump quorlan # handle abc"));

  const char* chain =
      "table inet fw4 {\n\tchain mangle_prerouting {\n\t\ttype filter hook prerouting priority mangle; policy accept;\n\n"
      "\t\tcounter packets 0 bytes 0 jump quorlan_mark\n\t\tmeta mark 1 accept\n\t}\n}\n";
  // The chain's type line and the blank line are skipped; the first real rule is the jump.
  EXPECT_TRUE(firstNftRuleIs(chain, "jump quorlan_mark"));
  EXPECT_FALSE(firstNftRuleIs(chain, "meta mark 1"));
  // A chain with no rules has no first rule to match.
  EXPECT_FALSE(firstNftRuleIs("table inet fw4 {\n chain x {\n }\n}\n", "jump quorlan"));

  // -P policy lines are not appends, so the first -A line decides.
  EXPECT_TRUE(firstIptAppendIs("-P PREROUTING ACCEPT\n-A PREROUTING -j QUORLAN_MARK\n-A PREROUTING -j X\n", "-j QUORLAN_MARK"));
  EXPECT_FALSE(firstIptAppendIs("-P PREROUTING ACCEPT\n-A PREROUTING -j X\n-A PREROUTING -j QUORLAN_MARK\n", "-j QUORLAN_MARK"));
}

TEST(Listing, RulePrefAndUsage) {
  const char* rules = "0:\tfrom all lookup local\n1890:\tfrom all fwmark 0x1ed/0xfff lookup 493\n 1890: from all lookup 7\n"
                      "18900:\tfrom all lookup 8\n32766:\tfrom all lookup main\n";
  // Pref 1890 appears twice, once tab-separated and once after a leading space; 18900 must not
  // count.
  EXPECT_EQ(countRulePref(rules, 1890), 2);
  EXPECT_EQ(countRulePref(rules, 1891), 0);
  // The first matching line comes back without its newline.
  EXPECT_EQ(rulePrefLine(rules, 1890), "1890:\tfrom all fwmark 0x1ed/0xfff lookup 493");
  for (const char* text : {"Usage: ip rule", "Error: argument \"0x1ed/0xfff\" is wrong: invalid fwmark",
                           "Unknown option", "INVALID"}) {
    EXPECT_TRUE(looksLikeUsageError(text)) << text;
  }
  // A permission refusal is a real failure, not a usage error.
  EXPECT_FALSE(looksLikeUsageError("RTNETLINK answers: Operation not permitted"));
}

TEST(Listing, PacketSums) {
  const char* nft =
      "chain quorlan_mark {\n iifname \"utun\" counter packets 3 bytes 180 return\n"
      " meta mark set 0x000001ed counter packets 40 bytes 2400\n xpackets 9 bytes 1\n packets 7x\n}\n";
  // 3 + 40 = 43. "xpackets 9" and "packets 7x" are not a whole packets token followed by a number,
  // so they add nothing.
  EXPECT_EQ(sumNftPackets(nft), 43u);
  const char* ipt =
      "Chain QUORLAN_MARK (1 references)\n    pkts      bytes target     prot opt in     out     source destination\n"
      "       5      300 RETURN     all  --  utun   *       0.0.0.0/0 0.0.0.0/0\n"
      "      12      720 MARK       all  --  *      *       0.0.0.0/0 0.0.0.0/0 MARK xset 0x1ed/0xffffffff\n";
  // From the pkts column, 5 + 12 = 17. With a target, only the MARK row's 12 counts, and the
  // header row is not numeric.
  EXPECT_EQ(sumIptPackets(ipt), 17u);
  EXPECT_EQ(sumIptPackets(ipt, "MARK"), 12u);
  // Empty input sums to zero.
  EXPECT_EQ(sumNftPackets(""), 0u);
}

}  // namespace
}  // namespace quorlan::fw
