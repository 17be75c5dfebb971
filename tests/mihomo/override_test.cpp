// The override validator as a table of texts and the issues they give, the
// rule syntax, the context of a plan and the merge into a rendering.
#include <gtest/gtest.h>

#include <chrono>
#include <tuple>

#include "logx/log.h"
#include "mihomo/override_internal.h"

namespace quorlan::mihomo {
namespace {

// Tests the override validator and the code around it against small plans. Table rows send
// override texts through a context's Validate and compare the results with issues written as a
// level letter, a line and a message. Separate tests cover the translation of YAML reader errors,
// rule parsing, what a plan needs an override to keep, merging an override into Generate's
// rendering, and the starter text built from a plan. The lambda runs once during static
// initialisation. It sends logging to /dev/null with stderr off, so the many expected failures
// print nothing.
const bool kQuietLog = [] {
  logx::SetFile("/dev/null");
  logx::SetStderr(false);
  return true;
}();

// Two nodes and one proxy provider; nothing the plan itself depends on.
const char* kPlan = R"(proxies:
  - {name: HK-01, type: ss, server: hk.example.com, port: 443, cipher: aes-128-gcm, password: pw1}
  - {name: JP-01, type: ss, server: jp.example.com, port: 443, cipher: aes-128-gcm, password: pw2}
  - {name: HK-01, type: ss, server: hk2.example.com, port: 443, cipher: aes-128-gcm, password: pw3}
proxy-providers:
  机场B: {type: http, url: "https://sub.example.net/b", path: ./b.yaml, interval: 3600}
proxy-groups:
  - {name: 节点选择, type: select, proxies: [HK-01, JP-01]}
rules:
  - MATCH,节点选择
)";

// Builds an override context from a plan text. The second argument is false here, while FromPlan
// also uses true for an imported plan. A failure is recorded through EXPECT_TRUE together with the
// error's text.
OverrideContext Context(const char* plan = kPlan) {
  auto ctx = NewOverrideContext(plan, false);
  EXPECT_TRUE(ctx) << ctx.error().what();
  return std::move(*ctx);
}

// Issues as "E3 message" / "W0 message" (level, line, message).
std::vector<std::string> Issues(const OverrideValidation& v) {
  std::vector<std::string> out;
  // Each issue becomes a string such as "E3 message": E when the level is "error" and W otherwise,
  // then the line (0 for issues tied to no line), a space and the message.
  for (const auto& i : v.issues) out.push_back(fmt::format("{}{} {}", i.Level == "error" ? 'E' : 'W', i.Line, i.Msg));
  return out;
}

// The context is built from kPlan on the first call and kept in a function-local static. Every row
// therefore checks against the same nodes HK-01 and JP-01 and the provider 机场B. Rows pass Apply
// only where the validator should repair a problem rather than refuse it.
std::vector<std::string> Check(std::string_view text, OverrideMode mode = OverrideMode::Check) {
  static OverrideContext ctx = Context();
  return Issues(ctx.Validate(text, mode));
}

std::string Sections(const OverrideValidation& v) {
  // A validation without sections means the text was refused, and the marker keeps the expected
  // text readable.
  if (!v.sections) return "(rejected)";
  const auto& s = *v.sections;
  // The sections are node ids inside their own document. A new root map is added there and the
  // parts are attached as proxy-groups, rule-providers, rules, each only when present. Key sorting
  // is off, so this order and each entry's own field order reach the compared text.
  Document& d = const_cast<Document&>(s.doc);
  NodeId root = d.NewMap();
  if (s.groups != kNone) d.Set(root, "proxy-groups", s.groups);
  if (s.providers != kNone) d.Set(root, "rule-providers", s.providers);
  if (s.rules != kNone) d.Set(root, "rules", s.rules);
  auto out = yamldoc::Emit(d, root, yamldoc::EmitOptions{.sortKeys = false});
  return out ? *out : out.error().what();
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  // Every line, the last one included, gets a newline. An empty list joins to an empty string, and
  // a failed row prints both sides as whole multiline texts.
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// One table row holds the override text, the expected issues in the Issues format and in order,
// and the validation mode.
struct Row {
  std::string text;
  std::vector<std::string> issues;
  OverrideMode mode = OverrideMode::Check;
};

void RunTable(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    // Only the first 400 bytes of the text are printed on failure, because some rows are built
    // from very long strings.
    EXPECT_EQ(Joined(Check(row.text, row.mode)), Joined(row.issues)) << "text:\n" << row.text.substr(0, 400);
  }
}

// A minimal valid override of 24 bytes whose single rule is the MATCH fallback. It is appended to
// rows so they do not also collect the warnings about missing rules or a missing MATCH.
const std::string kMatch = "rules: ['MATCH,DIRECT']\n";

TEST(OverrideValidator, Reading) {
  RunTable({
      {"", {"E0 覆写内容为空"}},
      {"  \n\t\n", {"E0 覆写内容为空"}},
      {"# only a comment\n", {"E0 覆写内容为空"}},
      {"{}\n", {"E0 覆写内容为空"}},
      {"~\n", {"E0 覆写内容为空"}},
      {"\xEF\xBB\xBF" + kMatch, {}},
      {kMatch + "---\nrules: []\n", {"E2 只能包含一个 YAML 文档（不要使用 ---）"}},
      {"- MATCH,DIRECT\n", {"E1 顶层必须是映射（proxy-groups / rule-providers / rules）"}},
      {"rules: &x [MATCH, *x]\n", {"E1 锚点「x」引用了它自身"}},
      // Mapping pairs.
      {"1: x\n" + kMatch, {"E1 映射的键必须是字符串"}},
      {kMatch + "rules: ['MATCH,DIRECT']\n", {"E2 重复的键「rules」"}},
      {"<<: 1\n" + kMatch, {"E1 << 只能合并映射"}},
      {"<<: [{a: 1}, 2]\n" + kMatch, {"E1 << 只能合并映射"}},
      // The top level.
      {"dns: {enable: true}\nhosts: {}\n" + kMatch,
       {"E1 不能修改 DNS（dns / hosts 由路由器管理）", "E2 不能修改 DNS（dns / hosts 由路由器管理）"}},
      {"proxies: []\nproxy-providers: {}\n" + kMatch,
       {"E1 不能在覆写中定义节点（节点来自订阅）", "E2 不能在覆写中定义节点（节点来自订阅）"}},
      {"mode: global\n" + kMatch, {"E1 不支持的顶层键「mode」：覆写只能包含 proxy-groups、rule-providers、rules"}},
  });
}

// Every row of the translation of the reader's messages, with the line the
// editor marks.
TEST(OverrideValidator, SyntaxErrors) {
  // Each row pairs a text the YAML reader rejects with the translated message and the line the
  // issue is placed on. A row may keep the reader's line or move it down one, as LinesAndCut
  // traces. The 100,000 open brackets match no row, so the reader's own words follow the common
  // prefix.
  RunTable({
      {"x: 1\na:\n  b: 1\n c: 2\n", {"E4 YAML 语法错误: 缩进或结构错误"}},
      {"list:\n  - name: a\n    type: b\n   x: 1\n", {"E2 YAML 语法错误: 列表项缩进错误"}},
      {"x: 1\na: [b, c\nd: 2\n", {"E2 YAML 语法错误: [...] 没有闭合或缺少逗号"}},
      {"x: 1\ny: {b: 1\n", {"E2 YAML 语法错误: {...} 没有闭合或缺少逗号"}},
      {"x: 1\ny:\n  z: !!str\n  w: ]\n", {"E4 YAML 语法错误: 缺少内容"}},
      {"x: 1\ny: z\n  w: 2\n", {"E3 YAML 语法错误: 这里不能出现「键: 值」（缩进错误，或值里的冒号需要加引号）"}},
      {"? a\n? b\nc", {"E3 YAML 语法错误: 缺少冒号"}},
      {"x: 1\ny: @bad\n", {"E2 YAML 语法错误: 存在不能出现在这里的字符（如 Tab 缩进，或未加引号的 @ `）"}},
      {"a: b\n\t- c\n", {"E2 YAML 语法错误: 不能用 Tab 缩进"}},
      {"x: 1\ny: \"abc\n", {"E2 YAML 语法错误: 内容意外结束（引号或括号没有闭合）"}},
      {"a:\n  - b\n  - c: d\n    e: - f\n", {"E4 YAML 语法错误: 这里不能出现列表项（缩进错误）"}},
      {"a: 1\nb: *nope\n", {"E2 YAML 语法错误: 引用了未定义的锚点"}},
      {"a: 1\nb: \"\xff\"\n", {"E2 YAML 语法错误: 不是有效的 UTF-8 文本"}},
      // A tab used for indentation: one syntax error on its line.
      {"rules:\n\t- MATCH,DIRECT\n", {"E2 YAML 语法错误: 存在不能出现在这里的字符（如 Tab 缩进，或未加引号的 @ `）"}},
      // A problem without a row keeps the reader's words.
      {std::string(100'000, '['), {"E1 YAML 语法错误: exceeded max depth of 1000"}},
  });
}

TEST(SyntaxError, LinesAndCut) {
  // A message that carries no line number leaves the line at 0.
  EXPECT_EQ(yamlSyntaxError("yaml: did not find expected key").line, 0);  // no line: nothing to add to
  EXPECT_EQ(yamlSyntaxError("yaml: line 7: did not find expected key").line, 8);
  EXPECT_EQ(yamlSyntaxError("line 7: found a tab character that violates indentation").line, 7);
  // A 70-character message with no translation row is cut to its first 60 characters plus an
  // ellipsis.
  EXPECT_EQ(yamlSyntaxError("yaml: line 2: " + std::string(70, 'x')).msg,
            "YAML 语法错误: " + std::string(60, 'x') + "…");
}

TEST(OverrideValidator, Limits) {
  // Alias bomb: nested anchors each aliased ten times, stopped before anything
  // is expanded.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; c++) {
    bomb += fmt::format("{}: &{} [", c, c);
    for (int i = 0; i < 10; i++) bomb += fmt::format("{}*{}", i ? ", " : "", static_cast<char>(c - 1));
    bomb += "]\n";
  }
  // One clock covers the three alias cases below. The 60-second bound at the end holds only if
  // none of them actually expands its aliases.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Check(bomb), std::vector<std::string>{"E4 别名（*引用）展开后超过 1000 次"});
  // Few aliases, each of a huge anchor.
  std::string wide = "a: &a [";
  for (int i = 0; i < 600'000; i++) wide += "1,";
  wide += "1]\nb: [*a, *a]\n";
  EXPECT_EQ(Check(wide), std::vector<std::string>{"E2 锚点/别名展开后内容过大"});
  // One scalar aliased 1001 times passes the limit of 1000 by exactly one, with no size to speak
  // of.
  std::string many = "a: &a x\nb: [";
  for (int i = 0; i < 1001; i++) many += "*a,";
  many += "]\n";
  EXPECT_EQ(Check(many), std::vector<std::string>{"E2 别名（*引用）展开后超过 1000 次"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));  // not expanded

  std::string big = kMatch + "#" + std::string(kMaxOverrideBytes - kMatch.size() - 1, 'x');
  EXPECT_EQ(big.size(), kMaxOverrideBytes);
  EXPECT_EQ(Check(big), std::vector<std::string>{});
  EXPECT_EQ(Check(big + "x"), std::vector<std::string>{"E0 覆写内容超过 4 MB"});

  std::string groups = "proxy-groups:\n";
  for (int i = 0; i < 1001; i++) groups += fmt::format("  - {{name: g{}, type: select, proxies: [DIRECT]}}\n", i);
  EXPECT_EQ(Check(groups + kMatch), std::vector<std::string>{"E1 策略组过多（最多 1000 个）"});
  std::string providers = "rule-providers:\n";
  for (int i = 0; i < 1001; i++) providers += fmt::format("  p{}: {{type: inline, behavior: domain, payload: [a]}}\n", i);
  EXPECT_EQ(Check(providers + kMatch), std::vector<std::string>{"E1 规则集过多（最多 1000 个）"});
  std::string rules = "rules:\n";
  for (int i = 0; i < 100'001; i++) rules += "  - MATCH,DIRECT\n";
  EXPECT_EQ(Check(rules), std::vector<std::string>{"E1 规则过多（最多 100000 条）"});
  std::string payload = "rule-providers:\n  p: {type: inline, behavior: domain, payload: [";
  for (int i = 0; i < 20'001; i++) payload += "a,";
  payload += "]}\n";
  EXPECT_EQ(Check(payload + kMatch), std::vector<std::string>{"E2 规则集「p」: payload 最多 20000 条"});
}

// 600 broken rules: 499 shown and a closing line for the rest.
TEST(OverrideValidator, IssueCap) {
  // 600 rules of the unknown type FOO give 600 errors. Without a MATCH rule there is also one
  // warning, 601 issues in all.
  std::string text = "rules:\n";
  for (int i = 0; i < 600; i++) text += "  - FOO,x,DIRECT\n";
  auto issues = Context().Validate(text, OverrideMode::Check).issues;
  // The list keeps 499 issues and one summary line, 500 entries. The summary names 601 - 499 = 102
  // hidden issues, and as the last entry it carries the warning level.
  ASSERT_EQ(issues.size(), 500u);
  // Errors come first: the warning about the missing MATCH is among the rest.
  EXPECT_EQ(issues[0].Msg, "规则「FOO,x,DIRECT」: 未知的规则类型「FOO」");
  EXPECT_EQ(issues[0].Line, 2);
  EXPECT_EQ(issues[498].Line, 500);
  EXPECT_EQ(issues.back().Level, "warning");
  EXPECT_EQ(issues.back().Msg, "还有 102 条问题未显示，请先修正上面的问题");

  // 500 issues fit as they are. A summary replaces the tail only once more than 500 arrive.
  issueSink sink;
  for (int i = 0; i < 500; i++) sink.Error("e", i + 1);
  EXPECT_EQ(sink.list().size(), 500u);  // exactly 500: all of them
  // Stored text is capped at 128 KiB: a message that would pass it is dropped.
  issueSink big;
  big.Error(std::string(131'000, 'x'));
  big.Error(std::string(100, 'y'));
  big.Warn("w");
  auto list = big.list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Msg, "还有 2 条问题未显示，请先修正上面的问题");
}

TEST(OverrideValidator, Groups) {
  const std::string g = "proxy-groups:\n";
  RunTable({
      {"proxy-groups: {}\n" + kMatch, {"E1 proxy-groups 必须是列表"}},
      {g + "  - x\n" + kMatch, {"E2 第 1 个策略组必须是映射（name / type / proxies …）"}},
      {g + "  - {type: select, proxies: [HK-01]}\n" + kMatch, {"E2 第 1 个策略组: 缺少 name"}},
      {g + "  - {name: [a], type: select, proxies: [HK-01]}\n" + kMatch, {"E2 第 1 个策略组: name 必须是字符串"}},
      {g + "  - {name: '', type: select, proxies: [HK-01]}\n" + kMatch, {"E2 策略组「」: 名称不能为空"}},
      {g + "  - {name: " + std::string(129, 'n') + ", type: select, proxies: [HK-01]}\n" + kMatch,
       {"E2 策略组「" + std::string(60, 'n') + "…」: 名称过长（最多 128 个字符）"}},
      {g + "  - {name: 'a,b', type: select, proxies: [HK-01]}\n" + kMatch, {"E2 策略组「a,b」: 名称不能包含逗号"}},
      {g + "  - {name: \"a\\tb\", type: select, proxies: [HK-01]}\n" + kMatch,
       {"E2 策略组「a\tb」: 名称不能包含换行或控制字符"}},
      {g + "  - {name: \"a\\u2028b\", type: select, proxies: [HK-01]}\n" + kMatch,
       {"E2 策略组「a\u2028b」: 名称不能包含换行或控制字符"}},
      {g + "  - {name: ' a', type: select, proxies: [HK-01]}\n" + kMatch, {"E2 策略组「 a」: 名称首尾不能有空格"}},
      {g + "  - {name: REJECT, type: select, proxies: [HK-01]}\n" + kMatch,
       {"E2 策略组「REJECT」: REJECT 是内置策略，不能用作策略组名称"}},
      {g + "  - {name: HK-01, type: select, proxies: [JP-01]}\n" + kMatch, {"E2 策略组「HK-01」: 名称与节点重名"}},
      {g + "  - {name: A, type: select, proxies: [HK-01]}\n  - {name: A, type: select, proxies: [JP-01]}\n" +
           kMatch,
       {"E3 策略组「A」: 名称重复"}},
      {g + "  - {name: Global, type: select, proxies: [HK-01]}\n" + kMatch,
       {"E2 策略组「Global」: 与内置的 GLOBAL 组冲突（要自定义全局组请写全大写 GLOBAL）"}},
      {g + "  - {name: GLOBAL, type: select, proxies: [HK-01]}\n" + kMatch, {"W2 定义了 GLOBAL：全局模式下将使用这个组"}},
      {g + "  - {name: A, proxies: [HK-01]}\n" + kMatch,
       {"E2 策略组「A」: 缺少 type（select / url-test / fallback / load-balance）"}},
      {g + "  - {name: A, type: 1, proxies: [HK-01]}\n" + kMatch, {"E2 策略组「A」: type 必须是字符串"}},
      {g + "  - {name: A, type: relay, proxies: [HK-01]}\n" + kMatch,
       {"E2 策略组「A」: 不支持 relay 类型（请改用节点的 dialer-proxy）"}},
      {g + "  - {name: A, type: smart, proxies: [HK-01]}\n" + kMatch,
       {"E2 策略组「A」: 不支持的类型「smart」（只能是 select / url-test / fallback / load-balance）"}},
      {g + "  - {name: A, type: select, proxies: [HK-01], weight: 3}\n" + kMatch,
       {"W2 策略组「A」: 不支持的字段「weight」，已忽略"}},
      // Options.
      {g + "  - name: A\n    type: url-test\n    proxies: [HK-01]\n    url: ftp://x\n    icon: 1\n    lazy: yes\n"
           "    filter: [x]\n    exclude-filter: 'ok`(('\n    interval: -1\n    timeout: 2147483648\n"
           "    expected-status: [200]\n" +
           kMatch,
       {"E5 策略组「A」: url 必须是 http(s) 链接", "E6 策略组「A」: icon 必须是字符串",
        "E7 策略组「A」: lazy 必须是 true 或 false", "E8 策略组「A」: filter 必须是字符串（正则表达式）",
        "E9 策略组「A」: exclude-filter 不是有效的正则表达式：missing closing parenthesis (位置 2)",
        "E10 策略组「A」: interval 必须是非负整数", "E11 策略组「A」: timeout 必须是非负整数",
        "E12 策略组「A」: expected-status 必须是数字或字符串"}},
      {g + "  - {name: A, type: load-balance, proxies: [HK-01], strategy: random}\n" + kMatch,
       {"E2 策略组「A」: strategy 必须是 consistent-hashing、round-robin 或 sticky-sessions"}},
      {g + "  - {name: A, type: select, proxies: [HK-01], strategy: round-robin}\n" + kMatch,
       {"W2 策略组「A」: strategy 只适用于 load-balance，已忽略"}},
      // Members and uses.
      {g + "  - {name: A, type: select, proxies: HK-01}\n" + kMatch, {"E2 策略组「A」: proxies 必须是列表", "E2 策略组「A」没有任何成员"}},
      {g + "  - name: A\n    type: select\n    proxies:\n      - {name: x, type: ss}\n      - 1\n      - HK-01\n" +
           kMatch,
       {"E5 策略组「A」: 不能在策略组中定义节点（proxies 只能填写节点名或策略组名）",
        "E6 策略组「A」: proxies 的每一项都必须是字符串"}},
      {g + "  - {name: A, type: select, proxies: [HK-01, JP-01, HK-01, DIRECT, B]}\n"
           "  - {name: B, type: select, use: [机场B, 机场B]}\n" +
           kMatch,
       {"W2 策略组「A」: 成员「HK-01」重复，已去重"}},
      {g + "  - {name: A, type: select, proxies: [US-01]}\n" + kMatch, {"E2 策略组「A」: 成员「US-01」不是节点或策略组"}},
      {g + "  - {name: A, type: select, proxies: [US-01]}\n" + kMatch,
       {"W2 策略组「A」: 成员「US-01」不是节点或策略组，已移除（节点可能已下线或改名）", "W2 策略组「A」没有可用的成员，已填入 DIRECT"},
       OverrideMode::Apply},
      {g + "  - {name: A, type: select, use: 机场B}\n" + kMatch, {"E2 策略组「A」: use 必须是列表", "E2 策略组「A」没有任何成员"}},
      {g + "  - {name: A, type: select, use: [1]}\n" + kMatch, {"E2 策略组「A」: use 的每一项都必须是字符串", "E2 策略组「A」没有任何成员"}},
      {g + "  - {name: A, type: select, use: [机场C]}\n" + kMatch, {"E2 策略组「A」: 节点集合「机场C」不存在"}},
      {g + "  - {name: A, type: select, use: [机场C], proxies: [HK-01]}\n" + kMatch,
       {"W2 策略组「A」: 节点集合「机场C」不存在，已移除"},
       OverrideMode::Apply},
      {g + "  - {name: A, type: select}\n" + kMatch, {"E2 策略组「A」没有任何成员"}},
      {g + "  - {name: A, type: select, include-all-providers: true}\n" + kMatch, {}},
      {g + "  - {name: 机场B, type: select, proxies: [HK-01]}\n" + kMatch,
       {"E2 策略组「机场B」: 名称与节点集合（proxy-provider）重名，同名的策略组只能用 use 选择节点（不能有 proxies / "
        "include-all）"}},
      {g + "  - {name: 机场B, type: select, use: [机场B]}\n" + kMatch, {}},
      // Two groups listing each other: one cycle, reported once.
      {g + "  - {name: A, type: select, proxies: [B]}\n  - {name: B, type: select, proxies: [A]}\n" + kMatch,
       {"E3 策略组循环引用：B → A → B"}},
      {g + "  - {name: A, type: select, proxies: [A]}\n" + kMatch, {"E2 策略组循环引用：A → A"}},
  });
}

TEST(OverrideValidator, RuleProviders) {
  const std::string p = "rule-providers:\n";
  RunTable({
      {"rule-providers: []\n" + kMatch, {"E1 rule-providers 必须是映射（名称: 配置）"}},
      {p + "  'a,b': {type: inline, behavior: domain, payload: [x]}\n" + kMatch, {"E2 规则集「a,b」: 名称不能包含逗号"}},
      {p + "  a: 1\n" + kMatch, {"E2 规则集「a」: 必须是映射（type / behavior / url …）"}},
      {p + "  a: {behavior: domain}\n" + kMatch, {"E2 规则集「a」: 缺少 type（http 或 inline）"}},
      {p + "  a: {type: [http], behavior: domain}\n" + kMatch, {"E2 规则集「a」: type 必须是字符串"}},
      {p + "  a: {type: ' File ', behavior: domain}\n" + kMatch,
       {"E2 规则集「a」: 不支持 type: file（路由器上没有它引用的本地文件），请改用 http 或 inline"}},
      {p + "  a: {type: ftp, behavior: domain}\n" + kMatch, {"E2 规则集「a」: 不支持的 type「ftp」（只能是 http 或 inline）"}},
      {p + "  a: {type: inline, payload: [x]}\n" + kMatch, {"E2 规则集「a」: 缺少 behavior（domain / ipcidr / classical）"}},
      {p + "  a: {type: inline, behavior: site, payload: [x]}\n" + kMatch,
       {"E2 规则集「a」: behavior 必须是 domain、ipcidr 或 classical"}},
      {p + "  a: {type: inline, behavior: domain, format: json, payload: [x]}\n" + kMatch,
       {"E2 规则集「a」: format 必须是 yaml、text 或 mrs"}},
      {p + "  a: {type: http, behavior: classical, format: mrs, url: 'https://r.example/a.mrs'}\n" + kMatch,
       {"E2 规则集「a」: mrs 格式不支持 classical（只能是 domain 或 ipcidr）"}},
      {p + "  a: {type: http, behavior: domain, url: 'https://r.example/a', PATH: ./a, payload: [x]}\n" + kMatch,
       {"W2 规则集「a」: 不支持自定义 path，已忽略", "W2 规则集「a」: 不支持的字段「payload」，已忽略"}},
      {p + "  a: {type: http, behavior: domain}\n" + kMatch, {"E0 规则集「a」: 缺少 url"}},
      {p + "  a: {type: http, behavior: domain, url: 'https://r.example/a b'}\n" + kMatch,
       {"E2 规则集「a」: url 必须是 http(s) 链接（不含空白，最长 2048 个字符）"}},
      {p + "  a: {type: http, behavior: domain, url: 'https://r.example/" + std::string(2031, 'x') + "'}\n" + kMatch,
       {"E2 规则集「a」: url 必须是 http(s) 链接（不含空白，最长 2048 个字符）"}},
      {p + "  a: {type: http, behavior: domain, url: 'https://r.example/a', interval: -5, size-limit: x}\n" + kMatch,
       {"E2 规则集「a」: interval 必须是非负整数", "E2 规则集「a」: size-limit 必须是非负整数"}},
      {p + "  a: {type: http, behavior: domain, url: 'https://r.example/a', proxy: 1}\n" + kMatch,
       {"E2 规则集「a」: proxy 必须是字符串"}},
      {p + "  a: {type: http, behavior: domain, url: 'https://r.example/a', proxy: 中转}\n" + kMatch,
       {"E2 规则集「a」: 下载代理「中转」不是策略组、节点或 DIRECT"}},
      {p + "  a: {type: http, behavior: domain, url: 'https://r.example/a', proxy: 中转}\n" + kMatch,
       {"W2 规则集「a」: 下载代理「中转」不是策略组、节点或 DIRECT，已忽略该字段"},
       OverrideMode::Apply},
      {p + "  a: {type: inline, behavior: domain}\n" + kMatch, {"E0 规则集「a」: inline 规则集需要 payload 列表"}},
      {p + "  a:\n    type: inline\n    behavior: domain\n    payload:\n      - ok\n      - ''\n      - \"a\\nb\"\n"
           "      - [x]\n      - 443\n" +
           kMatch,
       {"E7 规则集「a」: payload 第 2 项必须是非空的单行文本", "E8 规则集「a」: payload 第 3 项必须是非空的单行文本",
        "E9 规则集「a」: payload 第 4 项必须是非空的单行文本"}},
  });
}

TEST(OverrideValidator, Rules) {
  const std::string g = "proxy-groups:\n  - {name: 代理, type: select, proxies: [HK-01]}\n";
  RunTable({
      {g, {"W0 覆写里没有 rules：生成的配置将没有任何规则，所有流量直连"}},
      {"rules:\n", {"E1 rules 不能为空"}},
      {"rules: []\n", {"E1 rules 不能为空"}},
      {"rules: {a: 1}\n", {"E1 rules 必须是列表"}},
      {"rules:\n  - [MATCH]\n  - MATCH,DIRECT\n", {"E2 第 1 条规则必须是字符串"}},
      {"rules:\n  - FOO,a,DIRECT\n  - MATCH,DIRECT\n", {"E2 规则「FOO,a,DIRECT」: 未知的规则类型「FOO」"}},
      {"rules:\n  - ' FINAL , DIRECT '\n", {"W2 规则「FINAL , DIRECT」: FINAL 已改为 MATCH"}},
      {"rules:\n  - RULE-SET,cn,DIRECT\n  - MATCH,DIRECT\n",
       {"E2 规则「RULE-SET,cn,DIRECT」引用的规则集「cn」未在 rule-providers 中定义"}},
      {"rules:\n  - RULE-SET,cn,DIRECT\n  - MATCH,DIRECT\n",
       {"W2 规则「RULE-SET,cn,DIRECT」引用的规则集「cn」未定义，已跳过"},
       OverrideMode::Apply},
      {"rules:\n  - AND,((RULE-SET,cn),(NETWORK,udp)),DIRECT\n  - MATCH,DIRECT\n",
       {"E2 规则「AND,((RULE-SET,cn),(NETWORK,udp)),DIRECT」引用的规则集「cn」未在 rule-providers 中定义"}},
      {"rules:\n  - DOMAIN,a.com,美国\n  - MATCH,DIRECT\n", {"E2 规则「DOMAIN,a.com,美国」的目标「美国」不是策略组或节点"}},
      {"rules:\n  - DOMAIN,a.com,美国\n  - MATCH,DIRECT\n", {"W2 规则「DOMAIN,a.com,美国」的目标「美国」不是策略组或节点，已跳过"},
       OverrideMode::Apply},
      {g + "rules:\n  - DOMAIN,a.com,代理\n  - DOMAIN,b.com,HK-01\n  - DOMAIN,c.com,GLOBAL\n",
       {"W0 没有 MATCH 兜底规则：未匹配任何规则的流量将直连"}},
      {"rules:\n  - MATCH,DIRECT\n  - DOMAIN,a.com,DIRECT\n  - DOMAIN,b.com,REJECT\n",
       {"W0 MATCH 不是最后一条规则：其后的 2 条规则不会生效"}},
  });
}

// What an override must keep because the plan's nodes or DNS use it.
TEST(OverrideValidator, PlanDependencies) {
  // A plan whose nodes, provider and DNS go through its own groups and rule sets, so an override
  // replacing those sections has to keep them.
  const char* plan = R"(proxies:
  - {name: HK-01, type: ss, server: hk.example.com, port: 443, dialer-proxy: 中转}
  - {name: JP-01, type: ss, server: jp.example.com, port: 443, Dialer_Proxy: 中转}
  - {name: US-01, type: ss, server: us.example.com, port: 443, dialer-proxy: JP-01}
proxy-providers:
  B: {type: http, url: "https://sub.example.net/b", proxy: 下载, override: {dialer-proxy: DIRECT}}
proxy-groups:
  - {name: 中转, type: select, proxies: [JP-01]}
  - {name: 下载, type: select, proxies: [DIRECT]}
  - {name: DNS出口, type: select, proxies: [HK-01]}
rule-providers:
  cn: {type: http, behavior: domain, url: "https://rules.example.net/cn.yaml"}
  ads: {type: http, behavior: domain, url: "https://rules.example.net/ads.yaml"}
dns:
  proxy-server-nameserver: ['https://1.1.1.1/dns-query#DNS%E5%87%BA%E5%8F%A3']
  nameserver-policy:
    "rule-set:cn,ads": [223.5.5.5]
    "RULE-SET:cn": 'tls://8.8.8.8#h3=true&DNS出口'
    "geosite:cn,rule-set:ads": [1.2.4.8]
rules:
  - MATCH,中转
)";
  auto ctx = Context(plan);
  auto needs = ctx.Needs();
  // Five needs are found. Group 中转 is used by HK-01's dialer-proxy and JP-01's Dialer_Proxy, so
  // that key counts despite its spelling. Group 下载 is provider B's download proxy. Group DNS出口
  // appears in the DNS server entries, the first percent-encoded. Rule sets cn and ads come from
  // the nameserver-policy keys. US-01's node target and the provider's DIRECT override add no
  // entry.
  ASSERT_EQ(needs.size(), 5u);
  EXPECT_EQ(needs[0].where, "节点「HK-01」的 dialer-proxy");
  EXPECT_EQ(needs[0].count, 2);
  EXPECT_EQ(needs[1].where, "节点集合「B」的下载代理 proxy");
  auto v = ctx.Validate("rules: ['MATCH,DIRECT']\n", OverrideMode::Apply);
  EXPECT_EQ(Issues(v), (std::vector<std::string>{
                           "E0 节点「HK-01」的 dialer-proxy 等 2 处需要策略组「中转」（请保留这个策略组）",
                           "E0 节点集合「B」的下载代理 proxy 需要策略组「下载」（请保留这个策略组）",
                           "E0 DNS 的 proxy-server-nameserver 等 2 处需要策略组「DNS出口」（请保留这个策略组）",
                           "E0 DNS 的 nameserver-policy 等 2 处需要规则集「cn」（请保留这个规则集）",
                           "E0 DNS 的 nameserver-policy 需要规则集「ads」（请保留这个规则集）",
                       }));
  // Unusable sections are not checked for what they must hold.
  EXPECT_EQ(Issues(ctx.Validate("proxy-groups: 1\nrule-providers: 2\nrules: ['MATCH,DIRECT']\n", OverrideMode::Check)),
            (std::vector<std::string>{"E1 proxy-groups 必须是列表", "E2 rule-providers 必须是映射（名称: 配置）"}));
  // Keeping all three groups and both rule sets satisfies every need, even with ads rewritten as
  // an inline set.
  auto kept = ctx.Validate(R"(proxy-groups:
  - {name: 中转, type: select, proxies: [JP-01]}
  - {name: 下载, type: select, proxies: [DIRECT]}
  - {name: DNS出口, type: select, proxies: [HK-01]}
rule-providers:
  cn: {type: http, behavior: domain, url: "https://rules.example.net/cn.yaml"}
  ads: {type: inline, behavior: domain, payload: [ads.example]}
rules: ['MATCH,中转']
)",
                           OverrideMode::Check);
  EXPECT_TRUE(kept.ok()) << ::testing::PrintToString(Issues(kept));
}

// Accepted sections come out normalised: known fields only, merge keys
// resolved, members deduplicated, FINAL written as MATCH.
TEST(OverrideValidator, AcceptedSections) {
  // In Apply mode this text is accepted. B takes A's fields through the merge key and then sets
  // its own name, type and strategy.
  auto v = Context().Validate(R"(proxy-groups:
  - &g {name: A, type: url-test, proxies: [HK-01, JP-01, HK-01], url: ' https://check.example/ ', interval: 300,
        lazy: TRUE, weight: 1, strategy: sticky-sessions, include-all: null}
  - <<: *g
    name: B
    type: load-balance
    strategy: round-robin
rule-providers:
  r: {type: ' HTTP ', behavior: domain, url: 'https://r.example/a', path: ./x, proxy: A}
  i: {type: inline, behavior: classical, payload: [DOMAIN,a.com, 443]}
rules:
  - match,A
  - final,B
)",
                              OverrideMode::Apply);
  ASSERT_TRUE(v.ok()) << ::testing::PrintToString(Issues(v));
  EXPECT_EQ(v.stats.Groups, 2);
  EXPECT_EQ(v.stats.Providers, 2);
  EXPECT_EQ(v.stats.Rules, 2);
  // Fields come out in a fixed order, with proxies last whatever the input order. url is trimmed,
  // TRUE becomes true, and include-all: null, weight and the sticky-sessions strategy on a
  // url-test group are dropped without failing. The repeated HK-01 is removed, the provider's type
  // is trimmed and lowered and its path dropped, and the flow payload splits at commas into three
  // items. match,A keeps its spelling while final,B becomes MATCH,B.
  EXPECT_EQ(Sections(v), R"(proxy-groups:
- name: A
  type: url-test
  url: https://check.example/
  interval: 300
  lazy: true
  proxies:
  - HK-01
  - JP-01
- name: B
  type: load-balance
  url: https://check.example/
  interval: 300
  lazy: true
  strategy: round-robin
  proxies:
  - HK-01
  - JP-01
rule-providers:
  r:
    type: http
    behavior: domain
    url: https://r.example/a
    proxy: A
  i:
    type: inline
    behavior: classical
    payload:
    - DOMAIN
    - a.com
    - 443
rules:
- match,A
- MATCH,B
)");
}

TEST(ParseRule, Table) {
  // want is either the error text or "ok" followed by the type, target, bracketed rule sets joined
  // by commas and the stored line, plus " final" when the rule was written as FINAL.
  struct Case {
    std::string line;
    std::string want;  // "ok TYPE target [sets] line" or the problem
  } cases[] = {
      {"FINAL,代理", "ok MATCH 代理 [] MATCH,代理 final"},
      {"match,DIRECT", "ok MATCH DIRECT [] match,DIRECT"},
      {"MATCH", "格式应为 MATCH,目标"},
      {"MATCH,", "格式应为 MATCH,目标"},
      {"MATCH,a,b", "格式应为 MATCH,目标"},
      {"SUB-RULE,(NETWORK,tcp),sub", "不支持 SUB-RULE"},
      {"WHATEVER,a,b", "未知的规则类型「WHATEVER」"},
      {"DOMAIN,a.com", "缺少目标（格式：类型,内容,目标）"},
      {"DOMAIN,,X", "缺少规则内容"},
      {"DOMAIN,a.com,", "缺少目标"},
      {"IP-CIDR,1.2.3.0/24,X,no-resolve", "ok IP-CIDR X [] IP-CIDR,1.2.3.0/24,X,no-resolve"},
      {"IP-CIDR,1.2.3.0/24,X,src,", "ok IP-CIDR X [] IP-CIDR,1.2.3.0/24,X,src,"},
      {"IP-CIDR,1.2.3.0/24,X,resolve", "不支持的参数「resolve」（只能是 no-resolve 或 src）"},
      {"IP-CIDR,1.2.3.0,X", "「1.2.3.0」不是有效的 CIDR（如 1.2.3.0/24）"},
      {"IP-CIDR,1.2.3.0/33,X", "「1.2.3.0/33」不是有效的 CIDR（如 1.2.3.0/24）"},
      {"IP-CIDR6,2001:db8::/32,X", "ok IP-CIDR6 X [] IP-CIDR6,2001:db8::/32,X"},
      {"SRC-IP-CIDR,2001:db8::/129,X", "「2001:db8::/129」不是有效的 CIDR（如 1.2.3.0/24）"},
      {"DST-PORT,80/443/8000-9000,X", "ok DST-PORT X [] DST-PORT,80/443/8000-9000,X"},
      {"DST-PORT,70000,X", "「70000」不是有效的端口（如 443、8000-9000、80/443）"},
      {"SRC-PORT,80-,X", "「80-」不是有效的端口（如 443、8000-9000、80/443）"},
      {"IN-PORT,000443,X", "「000443」不是有效的端口（如 443、8000-9000、80/443）"},
      {"NETWORK,UDP,X", "ok NETWORK X [] NETWORK,UDP,X"},
      {"NETWORK,icmp,X", "NETWORK 只能是 tcp 或 udp"},
      {"RULE-SET,cn,X", "ok RULE-SET X [cn] RULE-SET,cn,X"},
      {"DOMAIN-REGEX,^a{1,3}\\.com$,X", "ok DOMAIN-REGEX X [] DOMAIN-REGEX,^a{1,3}\\.com$,X"},
      {"PROCESS-NAME-REGEX,X", "缺少规则内容或目标"},
      {"AND,((DOMAIN,a.com),(NETWORK,UDP)),X", "ok AND X [] AND,((DOMAIN,a.com),(NETWORK,UDP)),X"},
      {"OR,((RULE-SET,a),(NOT,((RULE-SET,b)))),X", "ok OR X [a,b] OR,((RULE-SET,a),(NOT,((RULE-SET,b)))),X"},
      {"AND,,X", "缺少规则内容"},
      {"AND,X", "缺少规则内容或目标"},
      {"NOT,((DOMAIN,a.com),(NETWORK,udp)),X", "NOT 只能包含一条子规则"},
      {"AND,(DOMAIN,a.com),X", "子规则「DOMAIN」必须用括号包裹"},
      {"AND,DOMAIN,a.com,X", "AND 的条件格式应为 ((子规则),(子规则))"},
      {"AND,((DOMAIN,a.com)) x,X", "AND 的条件格式应为 ((子规则),(子规则))"},
      {"AND,((DOMAIN,a.com),(NETWORK,udp),X", "括号不匹配"},
      {"AND,((DOMAIN,a.com),,(NETWORK,udp)),X", "存在空的子规则"},
      {"AND,((DOMAIN),(NETWORK,udp)),X", "子规则「DOMAIN」格式应为 类型,内容"},
      {"AND,((MATCH,x)),X", "子规则不能是 MATCH 或 SUB-RULE"},
      {"AND,((FOO,x)),X", "未知的规则类型「FOO」"},
      {"AND,((DST-PORT,99999)),X", "「99999」不是有效的端口（如 443、8000-9000、80/443）"},
      {"AND,((DOMAIN,a.com,bad)),X", "不支持的参数「bad」（只能是 no-resolve 或 src）"},
      {"AND,((PROCESS-PATH-REGEX,a,b)),X", "ok AND X [] AND,((PROCESS-PATH-REGEX,a,b)),X"},
  };
  // The rows show several rules. FINAL becomes MATCH in both type and line, while a lowercase
  // match keeps its spelling. no-resolve and src are the only extra parameters, and a trailing
  // empty one is accepted. CIDR prefixes are checked per family. 70000, 99999, leading zeros and
  // open port ranges are refused. Rule sets are collected through nested AND, OR and NOT, and a
  // sub-rule's extra fields are accepted for PROCESS-PATH-REGEX.
  for (const auto& c : cases) {
    auto r = parseRule(c.line);
    std::string got = r ? "" : r.error();
    if (r) {
      std::string sets;
      for (const auto& s : r->ruleSets) sets += (sets.empty() ? "" : ",") + s;
      got = fmt::format("ok {} {} [{}] {}{}", r->type, r->target, sets, r->line, r->final ? " final" : "");
    }
    EXPECT_EQ(got, c.want) << c.line;
  }
  // Logic nesting: eight levels pass, nine are refused.
  auto nested = [](int levels) {
    std::string content = "(DOMAIN,a.com)";
    for (int i = 1; i < levels; i++) content = "(AND,(" + content + "))";
    return "AND,(" + content + "),X";
  };
  EXPECT_TRUE(parseRule(nested(8))) << parseRule(nested(8)).error();
  ASSERT_FALSE(parseRule(nested(9)));
  EXPECT_EQ(parseRule(nested(9)).error(), "逻辑规则嵌套过深（最多 8 层）");
}

TEST(OverrideContext, FromPlan) {
  auto ctx = Context();
  // kPlan lists HK-01 twice, but Nodes holds each name once, in first-seen order.
  EXPECT_EQ(ctx.Nodes, (std::vector<std::string>{"HK-01", "JP-01"}));
  EXPECT_EQ(ctx.ProxyProviders, std::vector<std::string>{"机场B"});
  // "a: [" does not parse and fails with ErrSubscriptionYAML. A text that parses but has no
  // proxies fails with its own message.
  EXPECT_FALSE(NewOverrideContext("a: [", false));
  EXPECT_TRUE(Is(NewOverrideContext("a: [", false).error(), ErrSubscriptionYAML));
  EXPECT_EQ(std::string(NewOverrideContext("a: 1\n", false).error().what()),
            "subscription has no proxies (not a clash config?)");
  // Reserved keys are gone before anything reads the plan.
  auto imported = NewOverrideContext("proxies: [{name: X, type: ss}]\nport: 1\n", true);
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->Nodes, std::vector<std::string>{"X"});
}

TEST(OverrideGroupNames, Names) {
  // Names come back in first-seen order. The repeated A and the empty name are left out, and the
  // non-map entry x is skipped.
  EXPECT_EQ(OverrideGroupNames("proxy-groups:\n  - {name: A}\n  - {name: ''}\n  - {name: B}\n  - {name: A}\n  - x\n"),
            (std::vector<std::string>{"A", "B"}));
  // Text that does not parse, or is one byte over kMaxOverrideBytes, gives no names rather than an
  // error.
  EXPECT_TRUE(OverrideGroupNames("proxy-groups: [").empty());
  EXPECT_TRUE(OverrideGroupNames(std::string(kMaxOverrideBytes + 1, ' ')).empty());
}

}  // namespace
}  // namespace quorlan::mihomo

namespace quorlan::mihomo {
namespace {

// Generate options carrying the override text, with tun mode and controller port 9090. How the
// override went is read back from o.Report after Generate.
Options RenderOptions(std::string override) {
  Options o;
  o.Mode = "tun";
  o.ControllerPort = 9090;
  o.Override = std::move(override);
  return o;
}

// The rendered configuration's section as YAML text, for comparison.
std::string SectionOf(const std::string& config, std::string_view key) {
  // Parses the rendered configuration and emits one top-level value in the rendering's own key
  // order. "(none)" marks a missing key so removals can be asserted.
  auto doc = yamldoc::Parse(config);
  EXPECT_TRUE(doc);
  NodeId v = doc->Get(doc->Root(), key);
  if (v == kNone) return "(none)";
  auto out = yamldoc::Emit(*doc, v, yamldoc::EmitOptions{.sortKeys = false});
  return out ? *out : out.error().what();
}

// A rendering plan with one node, one group, a rule provider, sub-rules, DNS and rules using both
// the provider and the group, so each test can see which sections the override replaced.
const char* kRenderedPlan = R"(proxies:
  - {name: HK-01, type: ss, server: hk.example.com, port: 443, cipher: aes-128-gcm, password: pw1}
proxy-groups:
  - {name: 节点选择, type: select, proxies: [HK-01]}
rule-providers:
  cn: {type: http, behavior: domain, url: "https://rules.example.net/cn.yaml"}
sub-rules:
  s: [MATCH,DIRECT]
dns:
  nameserver: [1.1.1.1]
rules:
  - RULE-SET,cn,DIRECT
  - MATCH,节点选择
)";

// An override with only rules replaces the plan's rules and drops its groups
// and rule providers; the nodes and DNS stay the plan's.
TEST(ApplyOverride, RulesOnly) {
  Options o = RenderOptions("rules:\n  - DOMAIN,a.example,HK-01\n  - MATCH,DIRECT\n");
  o.APIPort = 0;
  o.ControllerPort = 0;
  auto config = Generate(kRenderedPlan, o);
  ASSERT_TRUE(config) << config.error().what();
  EXPECT_TRUE(o.Report.Applied) << o.Report.Reason;
  EXPECT_EQ(o.Report.Stats.Rules, 2);
  // The override's rules come out exactly as written.
  EXPECT_EQ(SectionOf(*config, "rules"), "- DOMAIN,a.example,HK-01\n- MATCH,DIRECT\n");
  // The plan's groups, rule providers and sub-rules are gone rather than kept beside the new
  // rules.
  EXPECT_EQ(SectionOf(*config, "proxy-groups"), "(none)");
  EXPECT_EQ(SectionOf(*config, "rule-providers"), "(none)");
  EXPECT_EQ(SectionOf(*config, "sub-rules"), "(none)");
  EXPECT_NE(SectionOf(*config, "proxies").find("hk.example.com"), std::string::npos);
  EXPECT_NE(SectionOf(*config, "dns").find("1.1.1.1"), std::string::npos);
}

TEST(ApplyOverride, AllSections) {
  Options o = RenderOptions(R"(proxy-groups:
  - {name: 代理, type: url-test, proxies: [HK-01]}
rule-providers:
  ads: {type: inline, behavior: domain, payload: [ads.example]}
rules:
  - RULE-SET,ads,REJECT
  - MATCH,代理
)");
  auto config = Generate(kRenderedPlan, o);
  ASSERT_TRUE(config) << config.error().what();
  EXPECT_TRUE(o.Report.Applied) << o.Report.Reason;
  // The counts come from the override: one group, one rule provider and two rules.
  EXPECT_EQ((std::tuple{o.Report.Stats.Groups, o.Report.Stats.Providers, o.Report.Stats.Rules}),
            (std::tuple{1, 1, 2}));
  // The rendering's own steps still run over the override's groups.
  EXPECT_EQ(SectionOf(*config, "proxy-groups"),
            "- exclude-filter: 剩余|到期|重置|过期|官网|网址|套餐|Expire|Traffic\n  interval: 180\n  name: 代理\n"
            "  proxies:\n  - HK-01\n  tolerance: 50\n  type: url-test\n  url: " + CheckURL() + "\n");
  // The inline provider passes through with its fields, in the rendering's key order.
  EXPECT_EQ(SectionOf(*config, "rule-providers"), "ads:\n  behavior: domain\n  payload:\n  - ads.example\n  type: inline\n");
  std::string rules = SectionOf(*config, "rules");
  // Only the end of the list is checked: the override's two rules close it, so anything the
  // rendering puts before them is allowed.
  EXPECT_TRUE(rules.ends_with("- RULE-SET,ads,REJECT\n- MATCH,代理\n")) << rules;
}

// A node that left the plan after the override was saved: the rendering
// keeps working with DIRECT and says why.
TEST(ApplyOverride, NodeLeftThePlan) {
  const std::string text = "proxy-groups:\n  - {name: 代理, type: select, proxies: [US-01]}\nrules:\n  - MATCH,代理\n";
  Options o = RenderOptions(text);
  // Generate repairs the text the way Apply does. US-01 is removed with a warning, the empty group
  // gets DIRECT with a second warning, and the override still counts as applied.
  auto config = Generate(kRenderedPlan, o);
  ASSERT_TRUE(config) << config.error().what();
  EXPECT_TRUE(o.Report.Applied);
  ASSERT_EQ(o.Report.Warnings.size(), 2u);
  EXPECT_EQ(o.Report.Warnings[0].Msg, "策略组「代理」: 成员「US-01」不是节点或策略组，已移除（节点可能已下线或改名）");
  EXPECT_EQ(o.Report.Warnings[1].Msg, "策略组「代理」没有可用的成员，已填入 DIRECT");
  EXPECT_EQ(SectionOf(*config, "proxy-groups"), "- name: 代理\n  proxies:\n  - DIRECT\n  type: select\n");
  // The editor's check refuses the same text.
  auto ctx = NewOverrideContext(kRenderedPlan, false);
  ASSERT_TRUE(ctx);
  // Check mode turns the same unknown member into an error, so the validation is not ok.
  EXPECT_FALSE(ctx->Validate(text, OverrideMode::Check).ok());
}

// An override that fails leaves the plan's sections alone; the reason names
// the first error and its line.
TEST(ApplyOverride, NotApplied) {
  Options o = RenderOptions("rules:\n  - MATCH,DIRECT\nproxies: []\n");
  auto config = Generate(kRenderedPlan, o);
  ASSERT_TRUE(config) << config.error().what();
  EXPECT_FALSE(o.Report.Applied);
  EXPECT_EQ(o.Report.Reason, "不能在覆写中定义节点（节点来自订阅） (第 3 行)");
  // The stats still show the override's one rule even though nothing was applied.
  EXPECT_EQ(o.Report.Stats.Rules, 1);
  // The plan's own group and sub-rules remain in the rendering.
  EXPECT_NE(SectionOf(*config, "proxy-groups").find("节点选择"), std::string::npos);
  EXPECT_NE(SectionOf(*config, "sub-rules"), "(none)");

  Options empty = RenderOptions("# nothing\n");
  ASSERT_TRUE(Generate(kRenderedPlan, empty));
  EXPECT_EQ(empty.Report.Reason, "覆写内容为空");
}

// At most 50 warnings travel with the report.
TEST(ApplyOverride, WarningsCapped) {
  std::string text = "rules:\n";
  // The 80 rules target "gone", which is neither a group nor a node, so each is skipped with a
  // warning. Of those 80 warnings the report keeps 50, and only the MATCH rule remains, giving
  // Rules 1.
  for (int i = 0; i < 80; i++) text += fmt::format("  - DOMAIN,d{}.example,gone\n", i);
  text += "  - MATCH,DIRECT\n";
  Options o = RenderOptions(text);
  ASSERT_TRUE(Generate(kRenderedPlan, o));
  EXPECT_TRUE(o.Report.Applied);
  EXPECT_EQ(o.Report.Warnings.size(), 50u);
  EXPECT_EQ(o.Report.Stats.Rules, 1);
}

}  // namespace
}  // namespace quorlan::mihomo

namespace quorlan::mihomo {
namespace {

// Builds the starter override text for a plan through DefaultText. hidden, when given, receives
// the number of items left out.
std::string Starter(const char* plan, int* hidden = nullptr) {
  auto ctx = NewOverrideContext(plan, false);
  EXPECT_TRUE(ctx) << ctx.error().what();
  auto text = ctx->DefaultText();
  EXPECT_TRUE(text) << text.error().what();
  if (hidden) *hidden = text->hidden;
  return text->text;
}

// The two header lines every starter text begins with.
const std::string kHeader =
    "# 配置覆写：这里的 proxy-groups / rule-providers / rules 会整体替换配置自带的部分。\n"
    "# 节点与 DNS 始终来自配置本身（这里不显示，也不能修改）。\n";

// Whatever could show a node or a DNS server is left out and counted; what
// the plan's nodes and DNS go through is named in the header.
TEST(OverrideDefault, HidesNodesAndDNS) {
  // Nodes with servers and credentials, a provider URL with a token, DNS servers and hosts, plus
  // plan parts that mention them.
  const char* plan = R"(proxies:
  - {name: "🇭🇰 HK-01", type: vmess, server: hk.secret-host.example, port: 443, uuid: 0b5d6f1e-uuid, dialer-proxy: 中转}
  - {name: JP-01, type: ss, server: 203.0.113.7, port: 443, cipher: aes-128-gcm, password: hunter22}
proxy-providers:
  机场B: {type: http, url: "https://sub.provider.example/b?token=abcd", path: ./b.yaml}
dns:
  nameserver: ["https://doh.private-dns.example/dns-query"]
  nameserver-policy:
    "corp.internal": [10.0.0.53]
hosts:
  router.lan: 192.168.1.1
proxy-groups:
  - {name: 中转, type: select, proxies: ["🇭🇰 HK-01", JP-01]}
  - {name: "🇯🇵 日本", type: url-test, proxies: [JP-01], filter: "hk.secret-host.example", url: "http://www.gstatic.com/generate_204", interval: 300}
rule-providers:
  corp: {type: http, behavior: domain, url: "https://rules.example/corp.internal.yaml", path: ./corp.yaml}
  ads: {type: http, behavior: domain, url: "https://rules.example/ads.yaml", Path: ./ads.yaml}
rules:
  - RULE-SET,corp,DIRECT
  - DOMAIN,router.lan,DIRECT
  - IP-CIDR,203.0.113.0/24,DIRECT
  - RULE-SET,ads,REJECT
  - MATCH,中转
)";
  int hidden = 0;
  std::string text = Starter(plan, &hidden);
  // The filter naming a server, the corp rule set (a DNS policy's domain),
  // the rule using it, the rule naming a host of "hosts".
  EXPECT_EQ(hidden, 4);
  // The text holds the header, the hidden count, then the group 中转 that HK-01's dialer-proxy
  // needs, then the three sections. The filter, both path keys, the corp provider and the rules
  // naming corp or router.lan are gone. The remaining entries keep their order and flow style.
  EXPECT_EQ(text, kHeader + "# 已隐藏 4 项涉及节点/DNS 信息的内容。\n"
                            "# 节点或 DNS 通过这些策略组连接，请保留（不要删除或改名）：「中转」\n"
                            "\n"
                            "proxy-groups:\n"
                            "- {name: 中转, type: select, proxies: [🇭🇰 HK-01, JP-01]}\n"
                            "- {name: 🇯🇵 日本, type: url-test, proxies: [JP-01], url: \"http://www.gstatic.com/generate_204\", interval: 300}\n"
                            "rule-providers:\n"
                            "  ads: {type: http, behavior: domain, url: \"https://rules.example/ads.yaml\"}\n"
                            "rules:\n"
                            "- IP-CIDR,203.0.113.0/24,DIRECT\n"
                            "- RULE-SET,ads,REJECT\n"
                            "- MATCH,中转\n");
  // No server, credential, provider or DNS address, host name or path key may appear anywhere in
  // the text.
  for (const char* leak : {"secret-host", "hunter22", "0b5d6f1e", "sub.provider", "private-dns", "corp.internal",
                           "router.lan", "path", "Path"}) {
    EXPECT_EQ(text.find(leak), std::string::npos) << leak;
  }
  // The starter text itself passes the check against its plan.
  auto ctx = NewOverrideContext(plan, false);
  ASSERT_TRUE(ctx);
  auto v = ctx->Validate(text, OverrideMode::Check);
  EXPECT_TRUE(v.ok()) << ::testing::PrintToString(Issues(v));
  // Without the group the plan's node goes through, the check fails.
  v = ctx->Validate("proxy-groups:\n  - {name: 代理, type: select, proxies: [JP-01]}\nrules: ['MATCH,代理']\n",
                    OverrideMode::Check);
  // Dropping 中转 breaks HK-01's dialer-proxy, the only need this plan has, so the check reports
  // exactly one error.
  EXPECT_EQ(Issues(v), std::vector<std::string>{"E0 节点「🇭🇰 HK-01」的 dialer-proxy 需要策略组「中转」（请保留这个策略组）"});
}

TEST(OverrideDefault, PlansWithoutGroups) {
  // Rule providers but no groups: the starter group with the plan's
  // providers (no paths) and rules, or the one MATCH rule.
  const std::string providers = R"(proxies: [{name: A, type: ss, server: a.example, port: 1}]
rule-providers:
  ads: {type: http, behavior: domain, url: "https://rules.example/ads.yaml", path: ./ads.yaml}
)";
  // With plan rules present the starter keeps them as written, and the rule provider keeps every
  // field except path.
  EXPECT_EQ(Starter((providers + "rules: ['RULE-SET,ads,REJECT', 'MATCH,DIRECT']\n").c_str()),
            kHeader + "# 配置里没有策略组，下面是一个起步模板。\n\n"
                      "proxy-groups:\n- name: 节点选择\n  type: select\n  include-all-proxies: true\n"
                      "rule-providers:\n  ads: {type: http, behavior: domain, url: \"https://rules.example/ads.yaml\"}\n"
                      "rules: ['RULE-SET,ads,REJECT', 'MATCH,DIRECT']\n");
  // Without plan rules the starter adds one MATCH rule pointing at its 节点选择 group.
  EXPECT_EQ(Starter(providers.c_str()),
            kHeader + "# 配置里没有策略组，下面是一个起步模板。\n\n"
                      "proxy-groups:\n- name: 节点选择\n  type: select\n  include-all-proxies: true\n"
                      "rule-providers:\n  ads: {type: http, behavior: domain, url: \"https://rules.example/ads.yaml\"}\n"
                      "rules:\n- MATCH,节点选择\n");
  // Neither groups nor rule providers: the fixed template.
  const std::string tmpl = kHeader + "# 配置里没有策略组，下面是一个起步模板。\n\n"
                                     "proxy-groups:\n  - name: 节点选择\n    type: select\n    include-all: true\n"
                                     "rules:\n  - MATCH,节点选择\n";
  // A proxy provider with no groups and no rule providers gives the fixed template, which uses
  // include-all rather than include-all-proxies.
  EXPECT_EQ(Starter("proxies: [{name: A, type: ss}]\nproxy-providers: {p: {type: http, url: 'https://x.example/'}}\n"),
            tmpl);
  // Plans with neither providers nor groups, with or without rules, get a starter using
  // include-all-proxies, and each starter validates against its own plan.
  for (const char* plan : {"proxies: [{name: A, type: ss}]\n", "proxies: [{name: A, type: ss}]\nrules: [MATCH,DIRECT]\n"}) {
    std::string text = Starter(plan);
    EXPECT_NE(text.find("include-all-proxies: true"), std::string::npos) << plan;
    auto ctx = NewOverrideContext(plan, false);
    ASSERT_TRUE(ctx);
    EXPECT_TRUE(ctx->Validate(text, OverrideMode::Check).ok()) << text;
  }
}

// More characters above U+FFFF than placeholders: the rest stay as they are,
// the text still reads back with the same names.
TEST(OverrideDefault, ManyAstralCharacters) {
  std::string plan = "proxies: [{name: A, type: ss}]\nproxy-groups:\n";
  std::vector<std::string> names;
  // 4100 consecutive code points from U+1F300, each made into a group name of "g", the character
  // and a private-use character.
  for (uint32_t cp = 0x1F300; cp < 0x1F300 + 4100; cp++) {
    std::string name = "g";
    // Standard four-byte UTF-8: the first byte holds the top three bits after 0xF0, and each later
    // byte holds six bits after 0x80.
    name += static_cast<char>(0xf0 | (cp >> 18));
    name += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    name += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    name += static_cast<char>(0x80 | (cp & 0x3f));
    name += "\xee\x80\x80";  // a private-use character already in the document
    names.push_back(name);
    plan += "  - {name: \"" + name + "\", type: select, proxies: [A]}\n";
  }
  std::string text = Starter(plan.c_str());
  // Reading the starter back gives exactly the same names, in the same order.
  EXPECT_EQ(OverrideGroupNames(text), names);
  EXPECT_NE(text.find("{name: " + names[0] + ","), std::string::npos);  // written as it is, not escaped
  // A context built from an empty Document with no root cannot produce a starter text, so
  // DefaultText fails.
  EXPECT_FALSE(contextOfPlan(Document(), kNone).DefaultText());
}

}  // namespace
}  // namespace quorlan::mihomo
