// Imported profiles: what the decoder accepts, the messages it refuses with,
// and the provider clean-up at rendering.
#include <gtest/gtest.h>

#include <string>

#include "mihomo/internal.h"
#include "mihomo/mihomo.h"

namespace quorlan::mihomo {
namespace {

const std::string kNodeListText =
    "该链接返回的是节点列表（Base64/URI），不是 Clash 配置：请使用机场的 Clash 订阅链接，或把 UA 改为 clash.meta / "
    "clash-verge";
const std::string kEmptyText = "配置内容为空";
const std::string kWebPageText = "返回的是网页而不是配置（链接错误、已失效或需要登录）";
const std::string kNoNodesText = "配置中没有任何节点（proxies 和 proxy-providers 都为空）";
// Builds the refusal that names the offending provider. The name goes between two fixed halves, so
// callers compare the whole text.
std::string fileProviderText(std::string_view name) {
  return "不支持 type: file 的 provider「" + std::string(name) +
         "」（路由器上没有它引用的本地文件），请改用 http 或 inline";
}

// The smallest accepted profile, one inline proxy. Cases append sections to it so that the
// appended part is their only reason to fail.
const std::string kOneNode = "proxies:\n  - {name: a, type: ss, server: 192.0.2.1, port: 1, cipher: aes-128-gcm, password: x}\n";

// want empty with yamlError false means accepted. yamlError true means a refusal of the
// ErrSubscriptionYAML kind, checked by tag and not by text.
struct Case {
  const char* label;
  std::string text;
  std::string want;  // empty: accepted
  bool yamlError = false;
};

// Each case feeds CheckProfile one text and states the outcome: accepted, refused with an exact
// message, or refused as a YAML reading error whose text is not compared. The file-provider cases
// fix the order of reporting. Provider names are taken sorted, so alpha is reported before zeta,
// and proxy providers are looked at before rule providers, so z is reported even though a sorts
// first. A type that is a sequence, [file], is not a file type, so that profile is accepted.
TEST(CheckProfile, RefusesTheUsualWrongAnswersWithTheirMessages) {
  const Case cases[] = {
      {"one node", kOneNode, ""},
      {"byte-order mark before a profile", "\xEF\xBB\xBF" + kOneNode, ""},
      {"only a proxy provider", "proxy-providers:\n  p1: {type: http, url: 'http://192.0.2.1/x'}\n", ""},
      {"empty", "", kEmptyText},
      {"white space and a byte-order mark", "\xEF\xBB\xBF \n\t\r\n", kEmptyText},
      {"web page, upper-case DOCTYPE", "\n  <!DOCTYPE HTML>\n<html><body>login</body></html>", kWebPageText},
      {"web page, html tag", "<HTML lang=zh><head>", kWebPageText},
      {"Base64 blob of node links", "dm1lc3M6Ly9leGFtcGxlCnNzOi8vYWJjZGVm\nZ2hpams=\n", kNodeListText},
      {"plain node links", "vmess://abc\nTROJAN://pw@192.0.2.1:443\n", kNodeListText},
      {"node link after broken YAML", "proxies: [\n  hy2://x@192.0.2.1:1\n", kNodeListText},
      {"node link in a YAML without nodes", "proxies: []\nnote: |\n  ok\n  anytls://192.0.2.1\n", kNodeListText},
      {"empty proxies, no providers", "proxies: []\nrules: [MATCH,DIRECT]\n", kNoNodesText},
      {"empty proxy providers", "proxies: []\nproxy-providers: {}\n", kNoNodesText},
      {"short Base64-like word", "abcdefghijklmno", "", true},
      {"broken YAML", "proxies: [a, b\n", "", true},
      {"list at the root", "- a\n- b\n", "", true},
      {"file proxy provider, capital F", "proxies: []\nproxy-providers:\n  local: {type: File, path: ./x.yaml}\n",
       fileProviderText("local")},
      {"file rule provider, spaces around", kOneNode + "rule-providers:\n  r: {type: ' file ', behavior: domain}\n",
       fileProviderText("r")},
      {"first of two file providers by name", kOneNode +
           "rule-providers:\n  zeta: {TYPE: file}\n  alpha: {type: FILE}\n  beta: {type: http, url: 'http://192.0.2.1'}\n",
       fileProviderText("alpha")},
      {"proxy providers before rule providers", "rule-providers:\n  a: {type: file}\nproxy-providers:\n  z: {type: file}\n",
       fileProviderText("z")},
      {"type that is not a string", kOneNode + "rule-providers:\n  a: {type: [file]}\n", ""},
  };
  for (const auto& c : cases) {
    auto r = CheckProfile(c.text);
    if (c.want.empty() && !c.yamlError) {
      // gtest evaluates the streamed message only on failure, and r.error() is read only when r
      // has no value; a passing case streams nothing.
      EXPECT_TRUE(r.has_value()) << c.label << ": " << (r ? "" : r.error().what());
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below call r.error(), which needs r to hold an
    // error.
    ASSERT_FALSE(r.has_value()) << c.label;
    if (c.yamlError) {
      EXPECT_TRUE(Is(r.error(), ErrSubscriptionYAML)) << c.label << ": " << r.error().what();
    } else {
      EXPECT_EQ(r.error().what(), c.want) << c.label;
      // A refusal with a fixed message must not also carry the YAML tag, so callers can tell a
      // wrong kind of answer from broken YAML.
      EXPECT_FALSE(Is(r.error(), ErrSubscriptionYAML)) << c.label;
    }
    EXPECT_EQ(Is(r.error(), ErrNodeList), c.want == kNodeListText) << c.label;
  }
}

// CheckProfile checks structure only: sections it does not check may have any shape, while proxies
// and proxy-providers must have their expected shapes. The same bad proxies value is read
// differently by decodeProfile in Whole mode.
TEST(CheckProfile, StructuralModeLooksOnlyAtProxiesAndProviders) {
  // A section the core would read differently does not matter to the check...
  EXPECT_TRUE(CheckProfile(kOneNode + "dns: [not, a, mapping]\nproxy-groups: 5\n"));
  // ...but the checked sections must have their shape.
  auto r = CheckProfile("proxies: just-a-word\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrSubscriptionYAML)) << r.error().what();
  r = CheckProfile(kOneNode + "proxy-providers: [a]\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrSubscriptionYAML)) << r.error().what();

  // The whole reading keeps every key and takes a word for "no nodes".
  Document doc;
  auto root = decodeProfile(doc, kOneNode + "mode: rule\n", DecodeMode::Whole);
  ASSERT_TRUE(root);
  EXPECT_NE(doc.Get(*root, "mode"), kNone);
  auto whole = decodeProfile(doc, "proxies: just-a-word\n", DecodeMode::Whole);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().what(), kNoNodesText);
}

// Each scheme must be found both at the start of an indented later line and in upper case, so
// matching is per line and ignores case.
TEST(NodeList, SchemesAndBase64Detection) {
  for (const char* scheme : {"ss://", "ssr://", "vmess://", "vless://", "trojan://", "hysteria://", "hysteria2://",
                             "hy2://", "tuic://", "anytls://", "wireguard://"}) {
    std::string upper(scheme);
    // The cast to unsigned char keeps std::toupper defined for bytes above 127.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(looksLikeURIList(std::string("name: x\n   ") + scheme + "rest")) << scheme;
    EXPECT_TRUE(looksLikeURIList(upper + "rest")) << upper;
  }
  // Proxy schemes such as socks5 and http are not node links.
  EXPECT_FALSE(looksLikeURIList("socks5://192.0.2.1:1080\nhttp://192.0.2.1/"));
  // A scheme counts only at the start of a line, after optional blanks, not inside a YAML value.
  EXPECT_FALSE(looksLikeURIList("url: vmess://not-at-line-start"));
  EXPECT_TRUE(looksLikeNodeList("abcdefghijklmnop"));          // 16 Base64 bytes
  EXPECT_FALSE(looksLikeNodeList("abcdefghijklmno"));          // 15
  // URL-safe '-' and '_', standard '+' and '/', '=' padding and line breaks all count as Base64.
  EXPECT_TRUE(looksLikeNodeList("abcd-efgh_ijkl+mnop/==\r\nAB"));
  EXPECT_FALSE(looksLikeNodeList("abcdefghijklmnop qrst"));    // a blank is not Base64
}

// providerEntries lists a mapping's entries sorted bytewise by key text. Digits sort before upper
// case and upper case before lower case, so the order is "10", "B", "a", "b". The integer key 10
// comes back as text, and B: 7 is listed even though its value is not a mapping.
TEST(ProviderEntries, SortedByNameWithKeysAsText) {
  auto parsed = yamldoc::Parse("p:\n  b: {x: 1}\n  10: {x: 2}\n  a: {x: 3}\n  B: 7\n");
  ASSERT_TRUE(parsed);
  Document doc = std::move(*parsed);
  auto entries = providerEntries(doc, doc.Get(doc.Root(), "p"));
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"10", "B", "a", "b"}));
  // A kNone node, here a missing key, yields no entries rather than an error.
  EXPECT_TRUE(providerEntries(doc, doc.Get(doc.Root(), "missing")).empty());
}

// With Foreign set, Generate removes path keys in any letter case from provider definitions and
// keeps their other fields. A path key in a proxy group is left alone.
TEST(SanitizeForeignProviders, DropsPathFieldsAtRenderingOnly) {
  const std::string profile = kOneNode +
                              "proxy-providers:\n"
                              "  p1: {type: http, url: 'http://192.0.2.1/p', Path: ./providers/p1.yaml, interval: 3600}\n"
                              "rule-providers:\n"
                              "  r1: {type: http, behavior: domain, url: 'http://192.0.2.1/r', PATH: /etc/passwd}\n"
                              "proxy-groups:\n  - {name: G, type: select, proxies: [a], path: kept}\n";
  Options opt;
  opt.Foreign = true;
  auto out = Generate(profile, opt);
  ASSERT_TRUE(out) << out.error().what();
  auto parsed = yamldoc::Parse(*out);
  ASSERT_TRUE(parsed);
  Document& doc = *parsed;
  NodeId p1 = doc.Get(doc.Get(doc.Root(), "proxy-providers"), "p1");
  ASSERT_NE(p1, kNone);
  EXPECT_EQ(doc.Get(p1, "Path"), kNone);
  EXPECT_EQ(doc.GetString(p1, "url").value_or(""), "http://192.0.2.1/p");
  // The interval is compared as text, so the scalar must come through unchanged.
  EXPECT_EQ(doc.Str(doc.Get(p1, "interval")), "3600");
  EXPECT_EQ(doc.GetString(p1, "type").value_or(""), "http");
  NodeId r1 = doc.Get(doc.Get(doc.Root(), "rule-providers"), "r1");
  ASSERT_NE(r1, kNone);
  EXPECT_EQ(doc.Get(r1, "PATH"), kNone);
  EXPECT_EQ(doc.GetString(r1, "behavior").value_or(""), "domain");
  // Only provider definitions are touched.
  NodeId group = doc.Item(doc.Deref(doc.Get(doc.Root(), "proxy-groups")), 0);
  EXPECT_EQ(doc.GetString(group, "path").value_or(""), "kept");
}

// Generate with Foreign set refuses with the same messages as CheckProfile, both for a web page
// and for a file provider.
TEST(Generate, ForeignProfileIsDecodedWithTheProfileChecks) {
  Options opt;
  opt.Foreign = true;
  auto web = Generate("<!doctype html><p>", opt);
  ASSERT_FALSE(web);
  EXPECT_EQ(web.error().what(), kWebPageText);
  auto file = Generate(kOneNode + "rule-providers:\n  r: {type: file, path: /x}\n", opt);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().what(), fileProviderText("r"));
}

}  // namespace
}  // namespace quorlan::mihomo
