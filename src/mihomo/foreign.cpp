// Decoding of imported profiles: texts from other providers' links and from
// uploaded files. The usual wrong answers (nothing, a web page, a bare list of
// node links) are told apart from broken YAML, a profile must have nodes, and
// providers that point at local files are refused, since the files they name
// do not exist here.
#include <algorithm>
#include <array>

#include "mihomo/internal.h"

namespace quorlan::mihomo {

const Sentinel ErrNodeList{
    "该链接返回的是节点列表（Base64/URI），不是 Clash 配置：请使用机场的 Clash 订阅链接，或把 UA 改为 clash.meta / "
    "clash-verge"};

namespace {

// UTF-8 byte order mark, removed before any check so it cannot hide a leading '<' or break
// parsing.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

constexpr std::array<std::string_view, 11> kNodeSchemes = {
    "ss://",     "ssr://",      "vmess://", "vless://", "trojan://",  "hysteria://",
    "hysteria2://", "hy2://", "tuic://",  "anytls://", "wireguard://"};

// The only root sections kept in structural mode. "proxies" must be a list and the other two must
// be maps.
constexpr std::array<std::string_view, 3> kStructuralKeys = {"proxies", "proxy-providers", "rule-providers"};

// Only the text side is lowercased, so the prefix must already be given in lowercase.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ToLower(text.substr(0, prefix.size())) == prefix;
}

// Only the first 16 characters are lowercased and compared, which is enough for "<!doctype" or
// "<html".
bool looksLikeWebPage(std::string_view trimmed) {
  std::string head = ToLower(trimmed.substr(0, 16));
  return head.starts_with("<!doctype") || head.starts_with("<html");
}

// Covers both the standard and the URL-safe Base64 alphabets, including padding.
bool isBase64Byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=' || c == '-' || c == '_';
}

// Structural reading keeps only the sections the checks look at; they must
// have the shape the core gives them.
Result<void> keepStructuralKeys(Document& doc, NodeId root) {
  std::vector<NodeId> kept;
  for (size_t i = 0; i < doc.Size(root) / 2; i++) {
    NodeId key = doc.Key(root, i);
    NodeId value = doc.Value(root, i);
    if (!doc.IsString(key)) continue;
    std::string_view name = doc.Str(key);
    if (std::find(kStructuralKeys.begin(), kStructuralKeys.end(), name) == kStructuralKeys.end()) continue;
    bool wantList = name == "proxies";
    // A null value fits either shape. Any other value of the wrong kind fails the whole decode
    // with a YAML-style error that gives its line.
    bool fits = doc.IsNull(value) || (wantList ? doc.IsSeq(value) : doc.IsMap(value));
    if (!fits) {
      return Fail(subscriptionYAMLError(Error(fmt::format("yaml: line {}: cannot unmarshal {} into a {}",
                                                          doc.Line(value), kindName(doc, value),
                                                          wantList ? "sequence" : "mapping"))));
    }
    kept.push_back(key);
    kept.push_back(value);
  }
  // Every root key outside kStructuralKeys is removed, along with keys that are not strings.
  doc.SetChildren(root, kept);
  return {};
}

// The profile must have nodes: a non-empty "proxies" list or at least one
// proxy provider.
Result<void> checkProfileRoot(const Document& doc, NodeId root, std::string_view trimmed) {
  NodeId proxies = doc.Get(root, "proxies");
  if (doc.IsSeq(proxies) && doc.Size(doc.Deref(proxies)) > 0) return {};
  NodeId providers = doc.Get(root, "proxy-providers");
  if (doc.IsMap(providers) && doc.Size(doc.Deref(providers)) > 0) return {};
  // A document without nodes that contains node links is reported as a node list rather than as an
  // empty profile.
  if (looksLikeURIList(trimmed)) return Fail(ErrNodeList);
  return Fail("配置中没有任何节点（proxies 和 proxy-providers 都为空）");
}

// Fails on the first provider of type file, in name order within proxy-providers and then within
// rule-providers.
Result<void> refuseFileProviders(const Document& doc, NodeId root) {
  for (const char* section : {"proxy-providers", "rule-providers"}) {
    for (const auto& entry : providerEntries(doc, doc.Get(root, section))) {
      if (isFileProvider(doc, entry.def)) {
        return Fail("不支持 type: file 的 provider「{}」（路由器上没有它引用的本地文件），请改用 http 或 inline",
                    entry.name);
      }
    }
  }
  return {};
}

}  // namespace

// True as soon as any trimmed line starts with a known node scheme, whatever the case.
bool looksLikeURIList(std::string_view text) {
  for (auto line : Split(text, '\n')) {
    line = TrimSpace(line);
    for (auto scheme : kNodeSchemes) {
      if (startsWithIgnoringCase(line, scheme)) return true;
    }
  }
  return false;
}

// Text of at least 16 characters made only of Base64 characters and line breaks counts as a node
// list, as does any text that looksLikeURIList accepts.
bool looksLikeNodeList(std::string_view trimmed) {
  if (trimmed.size() >= 16 &&
      std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return isBase64Byte(c) || c == '\n' || c == '\r'; })) {
    return true;
  }
  return looksLikeURIList(trimmed);
}

std::vector<providerEntry> providerEntries(const Document& doc, NodeId section) {
  std::vector<providerEntry> entries;
  if (!doc.IsMap(section)) return entries;
  section = doc.Deref(section);
  entries.reserve(doc.Size(section) / 2);
  for (size_t i = 0; i < doc.Size(section) / 2; i++) {
    entries.push_back({std::string(doc.Str(doc.Key(section, i))), doc.Value(section, i)});
  }
  // Sorting by name makes the order of checks and error reports independent of document order. A
  // stable sort keeps duplicate names in document order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const providerEntry& a, const providerEntry& b) { return a.name < b.name; });
  return entries;
}

std::vector<std::pair<std::string_view, NodeId>> providerFields(const Document& doc, NodeId def) {
  std::vector<std::pair<std::string_view, NodeId>> fields;
  if (!doc.IsMap(def)) return fields;
  def = doc.Deref(def);
  for (size_t i = 0; i < doc.Size(def) / 2; i++) {
    NodeId key = doc.Key(def, i);
    if (doc.IsString(key)) fields.emplace_back(doc.Str(key), doc.Value(def, i));
  }
  return fields;
}

// Both the key and the value are compared without regard to case, and the value is also trimmed,
// so "Type: ' FILE '" counts.
bool isFileProvider(const Document& doc, NodeId def) {
  for (const auto& [name, value] : providerFields(doc, def)) {
    if (ToLower(name) == "type" && doc.IsString(value) && ToLower(TrimSpace(doc.Str(value))) == "file") return true;
  }
  return false;
}

// The checks run in this order: empty text, web page, YAML parse and root, structural trim,
// presence of nodes, and refusal of file providers. The first failure decides the error message.
Result<NodeId> decodeProfile(Document& doc, std::string_view text, DecodeMode mode, bool borrowText) {
  if (text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return Fail("配置内容为空");
  if (looksLikeWebPage(trimmed)) return Fail("返回的是网页而不是配置（链接错误、已失效或需要登录）");

  auto root = [&]() -> Result<NodeId> {
    auto parsed = yamldoc::Parse(text, yamldoc::ParseOptions{.maxBytes = kMaxPlanBytes, .borrowText = borrowText});
    if (!parsed) return Fail(subscriptionYAMLError(parsed.error()));
    doc = std::move(*parsed);
    auto r = planRoot(doc);
    if (r && mode == DecodeMode::Structural) {
      if (auto kept = keepStructuralKeys(doc, *r); !kept) return Fail(kept.error());
    }
    return r;
  }();
  if (!root) {
    // A parse failure on text that looks like a node list is reported as ErrNodeList instead of as
    // the YAML error.
    if (looksLikeNodeList(trimmed)) return Fail(ErrNodeList);
    return root;
  }
  if (auto ok = checkProfileRoot(doc, *root, trimmed); !ok) return Fail(ok.error());
  if (auto ok = refuseFileProviders(doc, *root); !ok) return Fail(ok.error());
  return root;
}

// Removes the "path" key, compared without regard to case, from every provider map in both
// sections. All other fields are kept in their order.
void sanitizeForeignProviders(Document& doc, NodeId root) {
  for (const char* section : {"proxy-providers", "rule-providers"}) {
    for (const auto& entry : providerEntries(doc, doc.Get(root, section))) {
      if (!doc.IsMap(entry.def)) continue;
      NodeId def = doc.Deref(entry.def);
      std::vector<NodeId> kept;
      for (size_t j = 0; j < doc.Size(def) / 2; j++) {
        NodeId key = doc.Key(def, j);
        if (doc.IsString(key) && ToLower(doc.Str(key)) == "path") continue;
        kept.push_back(key);
        kept.push_back(doc.Value(def, j));
      }
      doc.SetChildren(def, kept);
    }
  }
}

// The Document is local to this call and is destroyed before content can go out of scope, which is
// the situation where passing true for borrowText applies.
Result<void> CheckProfile(std::string_view content) {
  Document doc;
  auto root = decodeProfile(doc, content, DecodeMode::Structural, true);
  if (!root) return Fail(root.error());
  return {};
}

}  // namespace quorlan::mihomo
