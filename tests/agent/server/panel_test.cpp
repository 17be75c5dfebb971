// The panel's pieces: numbers, member lists and pages, the menu; and the
// panel itself on a real terminal.
#include <gtest/gtest.h>

#include "agent/server/fake_daemon.h"
#include "base/process.h"
#include "agent/server/lang.h"
#include "agent/server/pty_session.h"
#include "cmd/agent/server/panel.h"
#include "support/tempdir.h"

namespace quorlan::agent::server {
namespace {

using namespace std::chrono_literals;
using quorlan::testing::TempDir;
using testing::FakeDaemon;
using testing::PtySession;
using testing::ScopedLang;

// Checks parseIndex, which maps 1-based typed text to a 0-based index below `count`. It accepts
// surrounding spaces and full-width digits, even mixed with ASCII: "1２" with 12 items gives 11. It
// refuses 0, anything above `count`, empty text, a sign, trailing letters, a number too long to be
// an index, and Arabic-Indic digits.
TEST(Panel, NumbersAndBackWords) {
  // One case: the typed text, how many items there are, and the expected 0-based index, or nullopt
  // for a refusal.
  struct Case {
    const char* text;
    size_t count;
    std::optional<size_t> want;
  } cases[] = {
      {"1", 3, 0}, {" 3 ", 3, 2}, {"１", 3, 0}, {"１２", 12, 11}, {"1２", 12, 11}, {"0", 3, std::nullopt},
      {"4", 3, std::nullopt}, {"", 3, std::nullopt}, {"-1", 3, std::nullopt}, {"1a", 3, std::nullopt},
      {"99999999999", 3, std::nullopt}, {"١", 3, std::nullopt},
  };
  // Streaming the text into the failure message names the case that failed, since all cases share
  // one loop.
  for (const auto& c : cases) EXPECT_EQ(parseIndex(c.text, c.count), c.want) << c.text;
  // Blank input, `b` or `q` in either case, "back" and the Chinese word all count as going back.
  for (const char* back : {"", "  ", "b", "B", "q", "back", "Back", "返回"}) EXPECT_TRUE(isBackWord(back)) << back;
  // "bb" and "quit" are refused, so a back word must match whole, not by its first letter.
  for (const char* other : {"1", "bb", "quit", "x"}) EXPECT_FALSE(isBackWord(other)) << other;
}

// parseNodeCmd with five members. A leading ASCII or full-width slash starts a filter of the
// trimmed rest, keeping case and inner spaces; "/" and "//" both give an empty filter. Blank or
// `B` goes back. `s`, `T`, `n` and `p` work in either case. A digit within range picks, and "9" or
// a plain word is Unknown.
TEST(Panel, MemberCommands) {
  struct Case {
    const char* text;
    NodeCmd::Kind kind;
    // Only a Filter command fills this, and only a Pick fills `index`; every other kind leaves
    // them empty and 0.
    std::string filter;
    size_t index;
  } cases[] = {
      {"/hk", NodeCmd::Filter, "hk", 0},   {"／ HK 0 ", NodeCmd::Filter, "HK 0", 0}, {"//", NodeCmd::Filter, "", 0},
      {"/", NodeCmd::Filter, "", 0},       {"", NodeCmd::Back, "", 0},              {"B", NodeCmd::Back, "", 0},
      {"s", NodeCmd::Sort, "", 0},         {"T", NodeCmd::Test, "", 0},             {"n", NodeCmd::Next, "", 0},
      {"p", NodeCmd::Prev, "", 0},         {"2", NodeCmd::Pick, "", 1},             {"２", NodeCmd::Pick, "", 1},
      {"9", NodeCmd::Unknown, "", 0},      {"hello", NodeCmd::Unknown, "", 0},
  };
  for (const auto& c : cases) {
    // The 5 is the member count, which is why "9" comes back as Unknown rather than Pick.
    NodeCmd cmd = parseNodeCmd(c.text, 5);
    EXPECT_EQ(cmd.kind, c.kind) << c.text;
    EXPECT_EQ(cmd.filter, c.filter) << c.text;
    EXPECT_EQ(cmd.index, c.index) << c.text;
  }
}

// memberList builds one row per group member. This run's measurements in `delays` override a
// node's stored history: HK-01 shows 120, not 90. A stored 0 reads as a failure (-1) when the
// sixth field is true, as for HK-02, and as no result when it is false, as for JP. SG has no node
// entry at all but still gets a row.
TEST(Panel, MemberListsSortFilterAndPages) {
  Proxies proxies;
  proxies["HK-01"] = Node{"HK-01", "Vmess", "", {}, 90, true};
  proxies["HK-02"] = Node{"HK-02", "Vmess", "", {}, 0, true};  // its last test failed
  proxies["JP"] = Node{"JP", "Vmess", "", {}, 0, false};
  proxies["US"] = Node{"US", "Vmess", "", {}, 0, false};
  proxies["Auto"] = Node{"Auto", "URLTest", "HK-01", {"HK-01"}, 0, false};
  Node group{"G", "Selector", "JP", {"HK-01", "HK-02", "JP", "US", "Auto", "SG"}, 0, false};
  // A delay of -1 is this run's failed test, so SG shows as a timeout.
  std::map<std::string, int> delays = {{"US", 40}, {"SG", -1}, {"HK-01", 120}};

  auto names = [](const std::vector<MemberRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.name);
    return out;
  };
  // With no filter and no sort, the rows keep the group's own member order.
  auto plain = memberList(group, proxies, delays, "", false);
  EXPECT_EQ(names(plain), group.all);
  EXPECT_EQ(plain[0].result, 120) << "this run's measurement first";
  EXPECT_EQ(plain[1].result, -1) << "a history point of 0 is a failure";
  EXPECT_EQ(plain[2].result, std::nullopt);
  auto sorted = memberList(group, proxies, delays, "", true);
  // Sorting puts measured members first, fastest first (US 40, then HK-01 120), then untested ones
  // in group order (JP, Auto), then failures (HK-02, SG).
  EXPECT_EQ(names(sorted), (std::vector<std::string>{"US", "HK-01", "JP", "Auto", "HK-02", "SG"}));
  EXPECT_EQ(names(memberList(group, proxies, delays, "hk", false)), (std::vector<std::string>{"HK-01", "HK-02"}));
  // Full-width letters match their ASCII forms, and each space-separated word must appear on its
  // own. "0" alone matches both HK names, but only HK-02 holds "2", so only HK-02 is left.
  EXPECT_EQ(names(memberList(group, proxies, delays, "ＨＫ 0 2", false)), (std::vector<std::string>{"HK-02"}));

  ScopedLang en("en");
  // Numbering starts at offset + 1 (10 gives 11) in a right-aligned 4-column field. `*` marks the
  // group's current member, JP. The result column shows "N ms", "timeout" for -1, or "-" for none.
  // A member that is itself a group, like Auto, shows "→" and its own current choice.
  EXPECT_EQ(formatMemberRows(memberList(group, proxies, delays, "", false), 10, group, proxies, 40),
            "  11   120 ms    HK-01\n  12   timeout   HK-02\n  13 * -         JP\n  14   40 ms     US\n"
            "  15   -         Auto → HK-01\n  16   timeout   SG\n");
  Node wide{"W", "Selector", "", {"a very long member name that will not fit"}, 0, false};
  // On a 30-column line the fixed number-and-result prefix takes 17 columns, so the long name is
  // cut and ends with an ellipsis.
  EXPECT_EQ(formatMemberRows(memberList(wide, {}, {}, "", false), 0, wide, {}, 30), "   1   -         a very long…\n");

  // Values seen here: 20 rows give 11 members per page, while 10 rows and 0 rows both give 5, so
  // small or unknown heights get at least 5.
  EXPECT_EQ(memberPageSize(20), 11u);
  // Page count by rounding up: (23 + 10) / 11 = 3.
  EXPECT_EQ((23 + memberPageSize(20) - 1) / memberPageSize(20), 3u) << "23 members on 20 rows: three pages";
  EXPECT_EQ(memberPageSize(10), 5u);
  EXPECT_EQ(memberPageSize(0), 5u);
}

// pickableGroups in rule mode lists Selector, URLTest and Fallback groups that have members. It
// leaves out GLOBAL, the empty Selector and the LoadBalance group. P and A come in GLOBAL's order,
// and F, which GLOBAL does not list, comes after them. In global mode only GLOBAL is offered.
TEST(Panel, GroupsMenuAndLabels) {
  Proxies proxies;
  proxies["GLOBAL"] = Node{"GLOBAL", "Selector", "P", {"P", "A", "Empty", "LB"}, 0, false};
  proxies["P"] = Node{"P", "Selector", "x", {"x"}, 0, false};
  proxies["A"] = Node{"A", "URLTest", "x", {"x"}, 0, false};
  proxies["Empty"] = Node{"Empty", "Selector", "", {}, 0, false};
  proxies["LB"] = Node{"LB", "LoadBalance", "x", {"x"}, 0, false};
  proxies["F"] = Node{"F", "Fallback", "x", {"x"}, 0, false};
  EXPECT_EQ(pickableGroups(proxies, "rule"), (std::vector<std::string>{"P", "A", "F"}));
  EXPECT_EQ(pickableGroups(proxies, "global"), std::vector<std::string>{"GLOBAL"});

  ScopedLang en("en");
  // The menu is a three-column grid of fixed-width cells. The mode appears in entry 3, and the
  // second argument chooses "Disconnect" here; with false, the Chinese menu below shows "连接"
  // (connect).
  EXPECT_EQ(panelMenu("global", true),
            "\n 1 Switch node          2 Latency test         3 Mode (global)\n"
            " 4 Disconnect           5 Update subscription  6 Reload config\n"
            " 7 Settings             8 Logs                 9 Account & more\n"
            " r Refresh              q Quit\n");
  // When the UI is enabled and listening, the label shows the URL whose host equals the given
  // address.
  EXPECT_EQ(uiMenuLabel(Json{{"enabled", true}, {"listening", true}, {"urls", {"http://a:1/", "http://10.0.0.2:1/"}}},
                        "10.0.0.2"),
            "Web UI (LAN http://10.0.0.2:1/)");
  // When there are no URLs it falls back to naming port 19091.
  EXPECT_EQ(uiMenuLabel(Json{{"enabled", true}, {"listening", true}}, ""), "Web UI (LAN, port 19091)");
  // When it is enabled but not listening, the label points to an SSH tunnel.
  EXPECT_EQ(uiMenuLabel(Json{{"enabled", true}}, ""), "Web UI (SSH tunnel)");
  ScopedLang zh("zh");
  EXPECT_EQ(panelMenu("rule", false),
            "\n 1 切换节点             2 测速                 3 代理模式（规则）\n"
            " 4 连接                 5 更新订阅             6 重新加载配置\n"
            " 7 设置                 8 日志                 9 账号与其它\n"
            " r 刷新                 q 退出\n");
}

// A canned status reply for a signed-in, connected account in rule mode.
const char* kStatus =
    R"({"logged_in":true,"email":"u@example.com","connected":true,"core_running":true,"core_version":"v1",)"
    R"("proxy_mode":"rule","version":"1.1.49","server":{"mixed_port":7890}})";
// GLOBAL lists Proxy and then Media, so Proxy is the main group, and its current choice HK-02 is
// what the main screen reports.
const char* kNodes = R"({
  "GLOBAL": {"name":"GLOBAL","type":"Selector","now":"Proxy","all":["Proxy","Media"]},
  "Proxy": {"name":"Proxy","type":"Selector","now":"HK-02","all":["HK-01","HK-02"]},
  "Media": {"name":"Media","type":"Selector","now":"HK-01","all":["HK-01","Proxy"]},
  "HK-01": {"name":"HK-01","type":"Vmess"}, "HK-02": {"name":"HK-02","type":"Vmess"}})";

// Runs the real agent binary on a pseudo-terminal against a fake daemon. The members initialize in
// declaration order, so the socket path exists as a string before the daemon is built on it.
class PanelOnTerminal : public ::testing::Test {
 protected:
  TempDir dir;
  std::string sock = dir / "quorlan.sock";
  FakeDaemon daemon{sock};

  // These canned replies cover the main screen, the group lists, selecting a member and its
  // follow-up delay test. Each test adds or replaces replies for other endpoints.
  void SetUp() override {
    daemon.On("/api/status", {200, kStatus});
    daemon.On("/api/nodes", {200, kNodes});
    daemon.On("/api/nodes/select", {200, R"({"ok":true})"});
    daemon.On("/api/nodes/delay", {200, R"({"delay":33})"});
  }
  // LANG=C keeps the system locale from choosing the language, so only the language variable or
  // the option a test passes decides it.
  std::unique_ptr<PtySession> run(std::vector<std::string> args, std::vector<std::string> env) {
    args.insert(args.begin(), QUORLAN_AGENT_EXE);
    env.push_back("QUORLAN_PLATFORM=server");
    env.push_back("QUORLAN_SOCK=" + sock);
    env.push_back("LANG=C");
    return std::make_unique<PtySession>(args, env);
  }
};

// One walk through the panel: the main screen, the group list, a member pick in the second group,
// going back twice, an unknown option, then quitting.
TEST_F(PanelOnTerminal, StatusSubmenuBackAndQuit) {
  auto s = run({}, {"QUORLAN_LANG=en", "TERM=xterm"});
  ASSERT_TRUE(s->WaitFor("Choose: ")) << s->Screen();
  // Cursor-home followed by clear-screen is the full redraw the panel does when TERM is a capable
  // terminal.
  EXPECT_NE(s->Screen().find("\x1b[H\x1b[2J"), std::string::npos) << "fancy redraw with TERM set";
  EXPECT_NE(s->Screen().find("Account       u@example.com"), std::string::npos) << s->Screen();
  EXPECT_NE(s->Screen().find("Node          Proxy → HK-02"), std::string::npos) << s->Screen();
  EXPECT_NE(s->Screen().find(" 1 Switch node"), std::string::npos);
  s->Type("1\r");
  ASSERT_TRUE(s->WaitFor("Group number, Enter to go back: ")) << s->Screen();
  EXPECT_NE(s->Screen().find("Pick a group (* = main group)"), std::string::npos);
  EXPECT_NE(s->Screen().find("  1 * Proxy  [select]  → HK-02"), std::string::npos) << s->Screen();
  // Media is the second group in the list, so the full-width digit 2 opens it.
  s->Type("２\r");  // full-width digit: Media
  ASSERT_TRUE(s->WaitFor("Enter=back")) << s->Screen();
  EXPECT_NE(s->Screen().find("Media  [select]  now HK-01"), std::string::npos) << s->Screen();
  s->Type("1\r");
  // Picking member 1 selects HK-01, and the 33 ms comes from the canned delay reply, so a
  // selection is followed by a delay test.
  ASSERT_TRUE(s->WaitFor("» ✓ Media → HK-01 (33 ms)")) << s->Screen();
  s->Type("b\r");
  ASSERT_TRUE(s->WaitFor("Group number, Enter to go back: ", 5s));
  s->Type("\r");
  // Remembering the screen length lets the failure message show only output that arrived after
  // this point.
  size_t before = s->Screen().size();
  ASSERT_TRUE(s->WaitFor("Choose: ")) << s->Screen();
  s->Type("zz\r");
  ASSERT_TRUE(s->WaitFor("» no such option: zz")) << s->Screen().substr(before);
  s->Type("q\r");
  EXPECT_EQ(s->Wait(), 0) << s->Screen();
  auto seen = daemon.Requests();
  bool selected = false;
  // The pick must have posted exactly this group-and-member body to the select endpoint.
  for (const auto& r : seen) selected |= r.head.target == "/api/nodes/select" && r.body == R"({"group":"Media","name":"HK-01"})";
  EXPECT_TRUE(selected);
}

// The language variable alone gives Chinese, and `--lang en` overrides it. TERM=dumb swaps
// clear-screen codes for a 40-dash rule between screens.
TEST_F(PanelOnTerminal, ChineseByEnvironmentEnglishByOption) {
  auto zh = run({"panel"}, {"QUORLAN_LANG=zh", "TERM=dumb"});
  ASSERT_TRUE(zh->WaitFor("请选择：")) << zh->Screen();
  EXPECT_NE(zh->Screen().find("账号     u@example.com"), std::string::npos) << zh->Screen();
  EXPECT_NE(zh->Screen().find(" 1 切换节点"), std::string::npos);
  EXPECT_EQ(zh->Screen().find("\x1b[2J"), std::string::npos) << "no clear-screen codes on a dumb terminal";
  EXPECT_NE(zh->Screen().find(std::string(40, '-')), std::string::npos);
  EXPECT_EQ(zh->Screen().find("Switch node"), std::string::npos);
  // Ctrl-D sends end of input, which at the main prompt exits with status 0.
  zh->Type("\x04");  // end of input at the main prompt leaves the panel
  EXPECT_EQ(zh->Wait(), 0);

  // "menu" reaches the same panel as "panel", and "0" at the main prompt also quits with 0.
  auto en = run({"menu", "--lang", "en"}, {"QUORLAN_LANG=zh", "TERM=xterm"});
  ASSERT_TRUE(en->WaitFor("Choose: ")) << en->Screen();
  EXPECT_EQ(en->Screen().find("切换节点"), std::string::npos) << en->Screen();
  en->Type("0\r");
  EXPECT_EQ(en->Wait(), 0);
}

// The update endpoint answers 502 with an error field. The panel prints that error and holds the
// screen until Enter, then returns to the main prompt.
TEST_F(PanelOnTerminal, FailingCommandShowsItsErrorAndWaits) {
  daemon.On("/api/update?wait=1", {502, R"({"error":"panel unreachable"})"});
  auto s = run({}, {"QUORLAN_LANG=en", "TERM=xterm"});
  ASSERT_TRUE(s->WaitFor("Choose: "));
  s->Type("5\r");
  ASSERT_TRUE(s->WaitFor("error: panel unreachable\r\n\r\nPress Enter to go back...")) << s->Screen();
  s->Type("\r");
  ASSERT_TRUE(s->WaitFor("Choose: "));
  s->Type("q\r");
  EXPECT_EQ(s->Wait(), 0);
}

// In the settings screen, IPv6 (entry 8) flips at once, log level (entry 9) opens a list of
// choices, and the port entries ask for a number. An empty answer cancels without saving.
TEST_F(PanelOnTerminal, SettingsFlipAndChoose) {
  daemon.On("/api/settings", {200, R"({"mixed_port":7890,"log_level":"warning","ipv6":false})"});
  daemon.On("/api/settings?wait=1", {200, "{}"});
  daemon.On("/api/webui", {200, R"({"enabled":false,"password_set":false,"port":19091})"});
  auto s = run({}, {"QUORLAN_LANG=en", "TERM=xterm"});
  ASSERT_TRUE(s->WaitFor("Choose: "));
  s->Type("7\r");
  ASSERT_TRUE(s->WaitFor("Number to change, Enter to go back: ")) << s->Screen();
  EXPECT_NE(s->Screen().find("  8 IPv6                   off\r\n"), std::string::npos) << s->Screen();
  s->Type("8\r");  // IPv6: flipped without a question
  ASSERT_TRUE(s->WaitFor("Press Enter to go back...")) << s->Screen();
  EXPECT_NE(s->Screen().find("✓ Saved"), std::string::npos) << s->Screen();
  s->Type("\r");
  ASSERT_TRUE(s->WaitFor("Number to change, Enter to go back: "));
  s->Type("9\r");  // log level: a choice
  ASSERT_TRUE(s->WaitFor("Choose, Enter to cancel: ")) << s->Screen();
  EXPECT_NE(s->Screen().find("   3 debug\r\n"), std::string::npos) << s->Screen();
  s->Type("3\r");
  ASSERT_TRUE(s->WaitFor("Press Enter to go back...")) << s->Screen();
  s->Type("\r");
  ASSERT_TRUE(s->WaitFor("Number to change, Enter to go back: "));
  // A full-width 1 picks entry 1 just as the ASCII digit does.
  s->Type("１\r");  // port: typed, then cancelled
  ASSERT_TRUE(s->WaitFor("New port (1-65535), Enter to cancel: ")) << s->Screen();
  s->Type("\r");
  ASSERT_TRUE(s->WaitFor("Number to change, Enter to go back: "));
  s->Type("1\r");  // a port below 1024 is as good as any: the prompt says what the check takes
  ASSERT_TRUE(s->WaitFor("New port (1-65535), Enter to cancel: ")) << s->Screen();
  s->Type("80\r");
  ASSERT_TRUE(s->WaitFor("Press Enter to go back...")) << s->Screen();
  s->Type("\r");
  ASSERT_TRUE(s->WaitFor("Number to change, Enter to go back: "));
  s->Type("12\r");  // web UI port: the same range
  ASSERT_TRUE(s->WaitFor("New web UI port (1-65535), Enter to cancel: ")) << s->Screen();
  s->Type("\r");
  ASSERT_TRUE(s->WaitFor("Number to change, Enter to go back: "));
  s->Type("b\r");
  ASSERT_TRUE(s->WaitFor("Choose: "));
  s->Type("q\r");
  EXPECT_EQ(s->Wait(), 0) << s->Screen();
  std::vector<std::string> saved;
  for (const auto& r : daemon.Requests()) {
    if (r.head.target == "/api/settings?wait=1") saved.push_back(r.body);
  }
  // Each save starts from the record as the daemon returns it. The fake always returns the
  // original, so each body differs from it in one field only, and the cancelled edits posted
  // nothing.
  EXPECT_EQ(saved, (std::vector<std::string>{R"({"mixed_port":7890,"log_level":"warning","ipv6":true})",
                                             R"({"mixed_port":7890,"log_level":"debug","ipv6":false})",
                                             R"({"mixed_port":80,"log_level":"warning","ipv6":false})"}));
}

// Without a stored account the first entry signs in, and the entries that
// need an account send the newcomer there instead of round in a circle.
TEST_F(PanelOnTerminal, NewcomerIsOfferedSignInFirst) {
  // A signed-out status, with no subscription and no connection.
  const char* signedOut =
      R"({"logged_in":false,"has_subscription":false,"connected":false,"core_running":false,"proxy_mode":"rule"})";
  daemon.On("/api/status", {200, signedOut});
  daemon.On("/api/login?wait=1", {200, kStatus});
  auto s = run({}, {"QUORLAN_LANG=en", "TERM=xterm"});
  ASSERT_TRUE(s->WaitFor("Choose: ")) << s->Screen();
  EXPECT_NE(s->Screen().find(" 1 Sign in "), std::string::npos) << s->Screen();
  EXPECT_EQ(s->Screen().find("Switch node"), std::string::npos) << s->Screen();
  // Entries 4 and 2 need an account. They print the hint and return to the prompt without running
  // anything, which is shown by no "Press Enter" appearing after them.
  for (const char* key : {"4", "2"}) {
    size_t before = s->Screen().size();
    s->Type(std::string(key) + "\r");
    ASSERT_TRUE(s->WaitFor("» not signed in: press 1 to sign in first")) << key << ": " << s->Screen().substr(before);
    ASSERT_TRUE(s->WaitFor("Choose: "));
    EXPECT_EQ(s->Screen().find("Press Enter to go back", before), std::string::npos) << key << ": nothing ran";
  }
  s->Type("1\r");
  ASSERT_TRUE(s->WaitFor("Email: ")) << s->Screen();
  s->Type("u@example.com\r");
  ASSERT_TRUE(s->WaitFor("Password (hidden): ")) << s->Screen();
  s->Type("pass word 1\r");
  ASSERT_TRUE(s->WaitFor("✓ Signed in as u@example.com")) << s->Screen();
  // Switching the status reply after sign-in lets the next redraw show the signed-in menu.
  daemon.On("/api/status", {200, kStatus});
  size_t before = s->Screen().size();
  s->Type("\r");
  ASSERT_TRUE(s->WaitFor("Choose: ")) << s->Screen();
  ASSERT_TRUE(s->WaitFor(" 1 Switch node")) << s->Screen().substr(before);
  s->Type("q\r");
  EXPECT_EQ(s->Wait(), 0) << s->Screen();
  // Signing in must not trigger a connect.
  for (const auto& r : daemon.Requests()) EXPECT_NE(r.head.target, "/api/connect?wait=1") << "no connect tried";
}

// Runs the binary through a plain process runner with no terminal. It exits with 1 and this exact
// line on stderr. The socket path names no file, so the terminal refusal is the only error
// printed.
TEST(PanelWithoutTerminal, RefusesAPipe) {
  TempDir dir;
  Command cmd;
  cmd.argv = {QUORLAN_AGENT_EXE, "panel", "--lang", "en"};
  cmd.extraEnv = {"QUORLAN_PLATFORM=server", "QUORLAN_SOCK=" + (dir / "none.sock")};
  cmd.timeout = 30s;
  auto o = SystemRunner().Run(Context::Background(), cmd);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->exitCode, 1);
  EXPECT_EQ(o->err, "error: the panel needs a terminal; use the subcommands in scripts (quorlan help)\n");
}

}  // namespace
}  // namespace quorlan::agent::server
