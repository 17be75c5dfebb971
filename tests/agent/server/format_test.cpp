// The shared text functions, the status screen, node lists and matching.
#include <gtest/gtest.h>

#include "agent/server/lang.h"
#include "cmd/agent/server/display.h"
#include "cmd/agent/server/nodes.h"
#include "cmd/agent/server/status_text.h"
#include "cmd/agent/server/wrap.h"
#include "base/process.h"
#include "support/tempdir.h"

namespace quorlan::agent::server {
namespace {

using quorlan::testing::ScopedEnv;
using testing::ScopedLang;

// Sizes below 1 MiB are whole KB, truncated (1023 → 0 KB). MB has one decimal; GB and TB have two.
// 1073741823 bytes is just under 1 GiB, so it stays in MB, and 1023.999… rounds to 1024.0.
TEST(Display, Bytes) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 KB"},
      {1023, "0 KB"},
      {1048575, "1023 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"},
      {(int64_t{1} << 40) - 1, "1024.00 GB"},
      {int64_t{1} << 40, "1.00 TB"},
      {int64_t{5} << 40, "5.00 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtBytes(c.n), c.want) << c.n;
}

TEST(Display, ColumnsAndCleaning) {
  // Widths: ASCII is 1, CJK and fullwidth forms are 2, and the variation selector U+FE0F and
  // zero-width joiner U+200D take 0.
  EXPECT_EQ(runeCols(U'a'), 1);
  EXPECT_EQ(runeCols(U'中'), 2);
  EXPECT_EQ(runeCols(U'Ａ'), 2);
  EXPECT_EQ(runeCols(0x1F1ED), 1) << "regional indicators are outside the wide ranges";
  EXPECT_EQ(runeCols(0x1F680), 2);
  EXPECT_EQ(runeCols(0xFE0F), 0);
  EXPECT_EQ(runeCols(0x200D), 0);
  // 香 2 + 港 2 + space 1 + '0' 1 + '1' 1 = 7 columns.
  EXPECT_EQ(textCols("香港 01"), 7);
  EXPECT_EQ(padCols("香港", 6), "香港  ");
  EXPECT_EQ(padCols("香港香港", 6), "香港香港") << "wider text is left alone";
  // The ellipsis takes one column. 香港 (4) + … (1) fits in 6, but a third character would need 7. A
  // width of 0 means no limit.
  EXPECT_EQ(truncCols("香港香港", 6), "香港…");
  EXPECT_EQ(truncCols("abcdef", 4), "abc…");
  EXPECT_EQ(truncCols("abcd", 4), "abcd");
  EXPECT_EQ(truncCols("abcdef", 0), "abcdef");

  // printable cases. ESC is dropped but the rest of the colour sequence stays. Tab, newline and
  // DEL are removed, as are bidi overrides and isolates and NEL (U+0085). A stray byte becomes
  // U+FFFD, and a cut 3-byte sequence gives one U+FFFD per byte. Flag emoji stay.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"HK\x1b[31m 01", "HK[31m 01"},
      {"a\tb\nc\x7f", "abc"},
      {"\u202eevil\u202c name", "evil name"},
      {"\u2066x\u2069", "x"},
      {"\xc2\x85next", "next"},
      {"bad\xff utf", "bad\uFFFD utf"},
      {"cut\xe4\xb8", "cut\uFFFD\uFFFD"},
      {"香港 🇭🇰", "香港 🇭🇰"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.want) << c.in;
}

TEST(Display, PlanLine) {
  // The expected dates are UTC, so TZ is pinned and tzset applies it before planLine formats
  // times.
  ScopedEnv tz("TZ", "UTC");
  ::tzset();
  const std::time_t now = 1767225600;  // 2026-01-01 00:00 UTC
  const int64_t gb = int64_t{1} << 30;
  struct Case {
    const char* name;
    std::optional<SubInfo> info;
    const char* en;
    const char* zh;
  } cases[] = {
      {"no info", std::nullopt, "", ""},
      {"all zero", SubInfo{}, "", ""},
      {"used only", SubInfo{.upload = 1024, .download = 1048576}, "used 1.0 MB · no expiry", "已用 1.0 MB · 不过期"},
      {"used of total, days truncated",
       SubInfo{.upload = gb, .download = gb, .total = 100 * gb, .expire = now + 10 * 86400 + 86399},
       "used 2.00 GB of 100.00 GB · expires 2026-01-11 (10 days left)", "已用 2.00 GB / 共 100.00 GB · 2026-01-11 到期（剩 10 天）"},
      {"expired", SubInfo{.total = gb, .expire = now - 1}, "used 0 KB of 1.00 GB · expired on 2025-12-31",
       "已用 0 KB / 共 1.00 GB · 已于 2025-12-31 到期"},
      {"under a day", SubInfo{.total = gb, .expire = now + 3600}, "used 0 KB of 1.00 GB · expires 2026-01-01 (0 days left)",
       "已用 0 KB / 共 1.00 GB · 2026-01-01 到期（剩 0 天）"},
      {"negative total", SubInfo{.download = 2048, .total = -1}, "used 2 KB · no expiry", "已用 2 KB · 不过期"},
  };
  // ScopedLang objects nest, so each case is checked in English and then in Chinese.
  for (const auto& c : cases) {
    ScopedLang en("en");
    EXPECT_EQ(planLine(c.info, now), c.en) << c.name;
    ScopedLang zh("zh");
    EXPECT_EQ(planLine(c.info, now), c.zh) << c.name;
  }
}

TEST(Display, ShortTexts) {
  ScopedLang en("en");
  // An unknown or empty line name falls back to Auto. A non-positive auto-update interval reads
  // "off".
  EXPECT_EQ(lineName("telecom"), "China Telecom");
  EXPECT_EQ(lineName("special3"), "Special 3");
  EXPECT_EQ(lineName(""), "Auto");
  EXPECT_EQ(lineName("mars"), "Auto");
  EXPECT_EQ(autoUpdateText(0), "off");
  EXPECT_EQ(autoUpdateText(-5), "off");
  EXPECT_EQ(autoUpdateText(12), "every 12h");
  EXPECT_EQ(quotedText("a\"b\\c\x01\u202e"), "\"a\\\"b\\\\c\\x01\\u202e\"");

  struct Case {
    const char* name;
    Json webui;
    const char* en;
    const char* zh;
  } cases[] = {
      {"off", Json{{"enabled", false}}, "off (quorlan ui shows how to open it)", "关（quorlan ui 查看打开方式）"},
      {"one url", Json{{"enabled", true}, {"listening", true}, {"urls", {"http://10.0.0.2:9092"}}},
       "http://10.0.0.2:9092", "http://10.0.0.2:9092"},
      {"three urls", Json{{"enabled", true}, {"listening", true}, {"urls", {"http://a:1", "http://b:1", "http://c:1"}}},
       "http://a:1 and 2 more (quorlan ui)", "http://a:1 等 3 个地址（quorlan ui）"},
      {"no lan", Json{{"enabled", true}, {"listening", true}, {"port", 9092}},
       "on, port 9092 (no LAN address on this host; see quorlan ui)", "开，端口 9092（本机没有局域网地址；见 quorlan ui）"},
      {"error", Json{{"enabled", true}, {"listening", false}, {"error", "address in use"}},
       "on, but not listening: address in use", "开，但未在监听：address in use"},
      {"not listening", Json{{"enabled", true}}, "on, but not listening", "开，但未在监听"},
  };
  for (const auto& c : cases) {
    ScopedLang e("en");
    EXPECT_EQ(webUIStatusText(c.webui), c.en) << c.name;
    ScopedLang z("zh");
    EXPECT_EQ(webUIStatusText(c.webui), c.zh) << c.name;
  }
}

// Groups and nodes as the daemon lists them.
Json proxiesDoc() {
  // Edge cases in the data: GLOBAL lists Proxy twice and names a missing Nope; "broken" is not an
  // object; Apps has an empty `now`; JP has no delay history.
  return Json::parse(R"({
    "GLOBAL": {"name":"GLOBAL","type":"Selector","now":"Auto","all":["DIRECT","Proxy","Auto","Proxy","Nope","HK-01"]},
    "Proxy": {"name":"Proxy","type":"Selector","now":"Auto","all":["Auto","HK-01","HK-02","JP"]},
    "Auto": {"name":"Auto","type":"URLTest","now":"HK-02","all":["HK-01","HK-02","JP"]},
    "Zeta": {"name":"Zeta","type":"Fallback","now":"JP","all":["JP"]},
    "Apps": {"name":"Apps","type":"Selector","now":"","all":["Proxy","DIRECT"]},
    "HK-01": {"name":"HK-01","type":"Shadowsocks","history":[{"time":"t","delay":90},{"time":"t","delay":80}]},
    "HK-02": {"name":"HK-02","type":"Vmess","history":[{"time":"t","delay":45}]},
    "JP": {"name":"JP","type":"Trojan"},
    "DIRECT": {"name":"DIRECT","type":"Direct"},
    "broken": 7
  })");
}

TEST(Nodes, OrderMainGroupAndChain) {
  Proxies proxies = parseProxies(proxiesDoc());
  // An entry that is not an object is dropped.
  EXPECT_FALSE(proxies.contains("broken"));
  // lastDelay comes from the last history point, 80, not 90.
  EXPECT_EQ(proxies.at("HK-01").lastDelay, 80) << "the most recent point";
  // GLOBAL itself is left out. The order follows GLOBAL's list, keeping groups only, once each
  // (Proxy, Auto); the groups it does not list come after (Apps, Zeta).
  EXPECT_EQ(groupOrder(proxies), (std::vector<std::string>{"Proxy", "Auto", "Apps", "Zeta"}));
  // In rule mode the main group is the first Selector in group order. In global mode it is GLOBAL.
  EXPECT_EQ(mainGroup(proxies, "rule"), "Proxy");
  EXPECT_EQ(mainGroup(proxies, "global"), "GLOBAL");
  proxies.erase("Proxy");
  EXPECT_EQ(mainGroup(proxies, "rule"), "Apps") << "first Selector in group order";
  proxies.erase("Apps");
  EXPECT_EQ(mainGroup(proxies, "rule"), "Auto") << "no Selector: the first group";
  // With no proxies at all, the main group is the empty string.
  EXPECT_EQ(mainGroup(Proxies{}, "global"), "");

  proxies = parseProxies(proxiesDoc());
  // The chain follows each group's `now` until it reaches a node, then adds that node's last
  // delay. Apps has an empty `now`, so its chain is just its own name.
  EXPECT_EQ(nodeChain(proxies, "Proxy"), "Proxy → Auto → HK-02 (45 ms)");
  EXPECT_EQ(nodeChain(proxies, "Apps"), "Apps");
  // A → B → A: the walk stops at the first repeat, so B is the end and its delay, 7 ms, is shown.
  proxies["A"] = Node{"A", "Selector", "B", {"B"}, 0};
  proxies["B"] = Node{"B", "Selector", "A", {"A"}, 7};
  EXPECT_EQ(nodeChain(proxies, "A"), "A → B (7 ms)") << "a loop stops after B";
  // A `now` that names no entry ends the chain, printed with the bidi mark removed.
  proxies["C"] = Node{"C", "Selector", "Gone\u202e", {}, 0};
  EXPECT_EQ(nodeChain(proxies, "C"), "C → Gone");
}

TEST(Nodes, FuzzyMatching) {
  // Matching ignores case and folds fullwidth forms. Space, underscore, hyphen and '|' count as
  // the same separator, and word order does not matter. A query matching several names lists them
  // in input order. A blank query or no hit gives neither a name nor a list.
  const std::vector<std::string> nodes = {"HK-01", "HK-02", "Japan Tokyo 01", "US | Los Angeles", "香港 高速"};
  struct Case {
    const char* query;
    std::optional<std::string> name;
    std::vector<std::string> ambiguous;
  } cases[] = {
      {"HK-01", "HK-01", {}},
      {"hk 01", "HK-01", {}},
      {"hk_02", "HK-02", {}},
      {"hk", std::nullopt, {"HK-01", "HK-02"}},
      {"ｈｋ０１", "HK-01", {}},
      {"ＨＫ－０２", "HK-02", {}},
      {"tokyo", "Japan Tokyo 01", {}},
      {"los angeles", "US | Los Angeles", {}},
      {"01", std::nullopt, {"HK-01", "Japan Tokyo 01"}},
      {"us angeles", "US | Los Angeles", {}},
      {"angeles us", "US | Los Angeles", {}},
      {"高速", "香港 高速", {}},
      {"  ", std::nullopt, {}},
      {"", std::nullopt, {}},
      {"paris", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    FuzzyResult r = fuzzyMatch(c.query, nodes);
    EXPECT_EQ(r.name, c.name) << c.query;
    EXPECT_EQ(r.ambiguous, c.ambiguous) << c.query;
  }
  // Equality byte for byte wins before normalisation makes names equal.
  EXPECT_EQ(fuzzyMatch("a-b", {"ab", "a-b"}).name, "a-b");
  // "A B" normalises to equal both names but is byte-equal to neither, so both come back as
  // ambiguous.
  EXPECT_EQ(fuzzyMatch("A B", {"ab", "a-b"}).ambiguous, (std::vector<std::string>{"ab", "a-b"}));
}

TEST(Nodes, MatchNameErrors) {
  std::vector<std::string> many;
  // The names are Node 11 to Node 30.
  for (int i = 1; i <= 20; ++i) many.push_back("Node " + std::to_string(i + 10));
  ScopedLang en("en");
  auto ambiguous = matchName("node", many, false);
  ASSERT_FALSE(ambiguous);
  std::string want = "\"node\" matches several nodes, be more specific:";
  // The error lists only the first 12 matches (Node 11 to Node 22), then "…" on its own line.
  for (int i = 0; i < 12; ++i) want += "\n  Node " + std::to_string(i + 11);
  EXPECT_EQ(ambiguous.error().what(), want + "\n  …");
  // The bool picks the group wording over the node wording. The quote inside the query is escaped
  // in the message.
  auto none = matchName("pa\"ris", many, true);
  EXPECT_EQ(none.error().what(), "no group matches \"pa\\\"ris\" (see quorlan nodes)");
  // "node 15" equals Node 15 once normalised, so it wins even though "node" alone matches all 20.
  EXPECT_EQ(*matchName("node 15", many, false), "Node 15");

  ScopedLang zh("zh");
  auto two = matchName("hk", {"HK-01", "HK-02"}, true);
  // The Chinese message lists both matches, since two is under the cap.
  EXPECT_EQ(two.error().what(), "“hk”匹配到多个分组，请写得更具体：\n  HK-01\n  HK-02");
  EXPECT_EQ(matchName("x", {"a"}, false).error().what(), "没有找到节点“x”（quorlan nodes 查看列表）");
}

TEST(Nodes, TenThousandMembers) {
  std::vector<std::string> members;
  // Ten thousand names check that matching scales.
  for (int i = 0; i < 10000; ++i) members.push_back("node-" + std::to_string(i));
  EXPECT_EQ(*matchName("node 9999", members, false), "node-9999");
  EXPECT_EQ(*matchName("node-4242", members, false), "node-4242");
  auto many = fuzzyMatch("node 99", members);
  // "node 99" equals node-99 once normalised, so it wins over node-990 and the others that contain
  // it.
  EXPECT_EQ(many.name, "node-99");
  // As a substring, "ode-99" hits node-99 (1), node-990 to node-999 (10) and node-9900 to
  // node-9999 (100): 111 in all.
  EXPECT_EQ(fuzzyMatch("ode-99", members).ambiguous.size(), 111u) << "99, 990-999, 9900-9999";
}

TEST(Nodes, Delays) {
  ScopedLang en("en");
  Node group{"G", "Selector", "a", {"a", "b", "c"}, 0};
  // Delays are sorted ascending. A missing or zero delay shows as timeout and goes last. The
  // group's current node gets the star.
  EXPECT_EQ(formatDelays(group, {{"a", 300}, {"c", 120}}), "  120 ms   c\n* 300 ms   a\n  timeout  b\n");
  Node ties{"T", "Selector", "", {"x", "y", "z", "w"}, 0};
  // x and z both have 50 ms and keep their list order. w, with 0, is a timeout.
  EXPECT_EQ(formatDelays(ties, {{"x", 50}, {"y", 20}, {"z", 50}, {"w", 0}}),
            "  20 ms    y\n  50 ms    x\n  50 ms    z\n  timeout  w\n")
      << "ties keep list order";
  ScopedLang zh("zh");
  // With no delays at all, every member times out in list order, and a is still starred.
  EXPECT_EQ(formatDelays(group, {}), "* 超时     a\n  超时     b\n  超时     c\n");
}

TEST(Nodes, GroupLists) {
  ScopedLang en("en");
  Proxies proxies = parseProxies(proxiesDoc());
  // Type names map Selector → select, URLTest → url-test and Fallback → fallback. The count in
  // brackets is the number of members. Apps shows an empty `now`.
  EXPECT_EQ(formatGroups(proxies, "rule"),
            "* Proxy  [select]  now Auto  (4)\n"
            "  Auto  [url-test]  now HK-02  (3)\n"
            "  Apps  [select]  now   (2)\n"
            "  Zeta  [fallback]  now JP  (1)\n"
            "\n* marks the main group. List a group: quorlan nodes <group>; switch: quorlan use <node>\n");
  // One group: its `now` is starred, and each member shows its last delay, or '-' without one.
  EXPECT_EQ(formatGroup(proxies, proxies.at("Proxy")),
            "Proxy  [select]\n* Auto  -\n  HK-01  80 ms\n  HK-02  45 ms\n  JP  -\n");
}

TEST(Status, Screen) {
  ScopedEnv tz("TZ", "UTC");
  ::tzset();
  // now is 2026-01-01 00:00 UTC. The expiry 1769904000 is 31 days later, and sub_updated_at is now
  // − 3600, which gives 2025-12-31 23:00.
  const std::time_t now = 1767225600;
  Json status = Json::parse(R"({
    "logged_in": true, "email": "u@example.com", "connected": true, "core_running": true,
    "mode": "tun", "proxy_mode": "rule", "has_subscription": true, "core_version": "v1.19.0",
    "version": "1.1.49",
    "sub_info": {"upload": 0, "download": 1073741824, "total": 10737418240, "expire": 1769904000},
    "platform": "server",
    "profile": {"id": "p1", "name": "Other\u202e provider", "kind": "url"},
    "server": {"mixed_port": 7890, "allow_lan": false, "proxy_auth": false, "tun": true, "tun_trial": true,
               "boot_connect": true, "sub_update_hours": 24, "line": "unicom", "sub_updated_at": 1767222000,
               "webui": {"enabled": false, "port": 9092, "password_set": false, "listening": false}}
  })");
  Proxies proxies = parseProxies(proxiesDoc());
  ScopedLang en("en");
  // The profile name loses its bidi mark and kind "url" reads "(imported)". Line "unicom" maps to
  // China Unicom, and tun_trial adds the trial note to the TUN line.
  EXPECT_EQ(formatStatus(proxies, now, status),
            "Quorlan server edition 1.1.49 (core v1.19.0)\n"
            "Account       u@example.com\n"
            "Plan          used 1.00 GB of 10.00 GB · expires 2026-02-01 (31 days left)\n"
            "Subscription  last updated 2025-12-31 23:00 (auto-update: every 24h)\n"
            "Config        Other provider (imported)\n"
            "Connection    ● connected\n"
            "Mode          rule\n"
            "Node          Proxy → Auto → HK-02 (45 ms)\n"
            "Proxy port    127.0.0.1:7890 (HTTP / SOCKS5, this host only)\n"
            "TUN           on (all host traffic) — on trial, reverts unless confirmed\n"
            "Boot connect  on\n"
            "Line          China Unicom\n"
            "Web UI        off (quorlan ui shows how to open it)\n"
            "\nUse the proxy in this shell: eval \"$(quorlan env)\"\n");

  // Signed out with session_expired shows the last email. Connected with core_running false shows
  // core_error. With no proxies and no core_version, the core reads "-". Only four lines are
  // printed.
  Json bare = Json::parse(R"({"logged_in": false, "session_expired": true, "last_email": "old@example.com",
    "connected": true, "core_running": false, "core_error": "exit status 2", "proxy_mode": "direct",
    "has_subscription": false, "version": "1.1.49", "platform": "server",
    "sub_info": {"upload":0,"download":0,"total":0,"expire":0},
    "profile": {"id": "quorlan", "name": "Quorlan", "kind": "builtin"}})");
  ScopedLang zh("zh");
  EXPECT_EQ(formatStatus(std::nullopt, now, bare),
            "Quorlan 服务器版 1.1.49（内核 -）\n"
            "账号     登录已过期（old@example.com）；请重新运行 quorlan login\n"
            "连接     ● 已开启，内核未就绪：exit status 2\n"
            "代理模式 直连（direct）\n");
}

// Continuation lines line up under the text after a marker such as "⚠ " or "- ". A word longer
// than the width stays whole. CJK text breaks between any two characters, by columns. Blank lines
// stay.
TEST(Wrap, ProseBreaksAtSpacesUnderItsText) {
  struct Case {
    const char* text;
    int width;
    const char* want;
  } cases[] = {
      {"fits as it is", 13, "fits as it is"},
      {"no width, no change", 0, "no width, no change"},
      {"⚠ one two three four", 12, "⚠ one two\n  three four"},
      {"  - alpha beta gamma", 14, "  - alpha beta\n    gamma"},
      {"  indented text runs on", 12, "  indented\n  text runs\n  on"},
      {"averyveryverylongword and more", 10, "averyveryverylongword\nand more"},
      {"中文的句子，很长很长", 10, "中文的句\n子，很长很\n长"},
      {"a b c\n\nd e f", 3, "a b\nc\n\nd e\nf"},
      // The next line of the same text takes up what was broken off.
      {"⚠ one two three\n  four five", 12, "⚠ one two\n  three four\n  five"},
      {"⚠ 一二三四五\n  六七", 10, "⚠ 一二三四\n  五六七"},
      // A line indented otherwise starts a text of its own.
      {"  - aa bb cc\n  next item", 11, "  - aa bb\n    cc\n  next item"},
  };
  for (const auto& c : cases) EXPECT_EQ(fitCols(c.text, c.width), c.want) << c.text;
}

// A command is broken only where the shell reads the same words: " \" outside
// quotes, a bare break inside the quoted firewall rule (whose words are
// whitespace-separated).
TEST(Wrap, CommandsStayTheSameCommand) {
  const std::string label = "    firewalld:  ";
  const std::string command =
      "sudo firewall-cmd --permanent --add-rich-rule='rule family=\"ipv4\" source address=\"192.168.0.0/16\" port "
      "port=\"19091\" protocol=\"tcp\" accept' && sudo firewall-cmd --reload";
  // Continuation lines are indented two past the label. Inside the single-quoted rule they break
  // with a bare newline; outside it the break is " \" before the newline.
  const std::string wrapped = fitCols(label + command, 80);
  EXPECT_EQ(wrapped,
            "    firewalld:  sudo firewall-cmd --permanent --add-rich-rule='rule\n"
            "                  family=\"ipv4\" source address=\"192.168.0.0/16\" port\n"
            "                  port=\"19091\" protocol=\"tcp\" accept' && sudo firewall-cmd \\\n"
            "                  --reload");
  EXPECT_EQ(fitCols(label + command, 200), label + command) << "one line where it fits";
  EXPECT_EQ(fitCols("  ssh -N -L 9091:/run/quorlan/quorlan.sock root@192.0.2.1", 40),
            "  ssh -N -L \\\n    9091:/run/quorlan/quorlan.sock \\\n    root@192.0.2.1");

  // The shell hands the same arguments to the command, up to the white
  // space inside the rule.
  auto argumentsOf = [](const std::string& script) {
    Command c;
    c.argv = {"/bin/sh", "-c", "sudo() { printf '<%s>' \"$@\"; echo; }\n" + script};
    c.timeout = std::chrono::seconds(10);
    auto o = SystemRunner().Run(Context::Background(), c);
    EXPECT_TRUE(o && o->exitCode == 0);
    std::string out = o ? o->out : "";
    std::string squeezed;
    for (char ch : out) {
      // A newline that does not follow '>' came from a break inside the quoted rule. It turns into
      // a space, and runs of spaces collapse, so the wrapped rule compares equal to the one-line
      // rule.
      if (ch == '\n' && !squeezed.empty() && squeezed.back() != '>') ch = ' ';
      if (ch == ' ' && !squeezed.empty() && squeezed.back() == ' ') continue;
      squeezed += ch;
    }
    return squeezed;
  };
  const std::string want = argumentsOf(command);
  EXPECT_EQ(want,
            "<firewall-cmd><--permanent><--add-rich-rule=rule family=\"ipv4\" source address=\"192.168.0.0/16\" port "
            "port=\"19091\" protocol=\"tcp\" accept>\n<firewall-cmd><--reload>\n");
  // The label is cut off before running: the wrapped command must give the shell the same
  // arguments as the one-line command.
  EXPECT_EQ(argumentsOf(wrapped.substr(label.size())), want);
}

}  // namespace
}  // namespace quorlan::agent::server
