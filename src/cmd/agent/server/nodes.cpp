/*
 * Turns the daemon's /api/nodes object into a map of Node records and derives from it what the
 * commands show: group order, the main group, the chain of current members, and member lists with
 * delays. Names typed by the user are resolved against candidate lists by fuzzyMatch. It compares
 * normName forms in tiers from strict to loose and stops at the first tier that accepts anything.
 * Every name that reaches text output passes through printable. Nothing here calls the daemon;
 * callers pass the parsed map in.
 */
#include "cmd/agent/server/nodes.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/agent/server/display.h"
#include "cmd/agent/server/texts.h"

namespace quorlan::agent::server {

namespace {

// How many candidates an ambiguity error lists before it ends with an ellipsis line.
constexpr size_t kAmbiguousShown = 12;

// A missing key, a non-array value and non-string elements all give fewer entries instead of an
// error.
std::vector<std::string> stringsOf(const Json& doc, const char* key) {
  std::vector<std::string> out;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// The delay of the last element of history; 0 when history is absent, not an array or empty.
int lastDelayOf(const Json& doc) {
  auto it = doc.find("history");
  if (it == doc.end() || !it->is_array() || it->empty()) return 0;
  return static_cast<int>(jsonInt(it->back(), "delay"));
}

// Unicode space characters outside ASCII that normName drops; U+3000, the ideographic space, is
// among them.
bool isUnicodeSpace(char32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

}  // namespace

Proxies parseProxies(const Json& doc) {
  Proxies out;
  if (!doc.is_object()) return out;
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_object()) continue;
    Node node;
    node.name = jsonStr(value, "name");
    // A record without a name takes its map key.
    if (node.name.empty()) node.name = key;
    node.type = jsonStr(value, "type");
    node.now = jsonStr(value, "now");
    node.all = stringsOf(value, "all");
    node.lastDelay = lastDelayOf(value);
    // tested is set by any non-empty history, even when its last delay is 0. This lets the panel
    // tell a failed test from no test.
    if (auto h = value.find("history"); h != value.end() && h->is_array() && !h->empty()) node.tested = true;
    out.emplace(key, std::move(node));
  }
  return out;
}

bool isGroup(const Node& node) {
  return node.type == "Selector" || node.type == "URLTest" || node.type == "Fallback" ||
         node.type == "LoadBalance" || node.type == "Relay";
}

std::string typeName(std::string_view type) {
  if (type == "Selector") return tr(kTypeSelect);
  if (type == "URLTest") return tr(kTypeURLTest);
  if (type == "Fallback") return tr(kTypeFallback);
  if (type == "LoadBalance") return tr(kTypeLoadBalance);
  if (type == "Relay") return tr(kTypeRelay);
  return printable(type);
}

std::vector<std::string> groupOrder(const Proxies& proxies) {
  std::vector<std::string> order;
  std::set<std::string_view> listed;
  // GLOBAL's member order comes first. Each member is kept only if it is a known group other than
  // GLOBAL and not yet listed, so duplicates in GLOBAL's list appear once.
  if (auto global = proxies.find("GLOBAL"); global != proxies.end()) {
    for (const auto& member : global->second.all) {
      auto it = proxies.find(member);
      if (member == "GLOBAL" || it == proxies.end() || !isGroup(it->second) || listed.contains(member)) continue;
      // The set holds views of the map's own keys, which stay valid as long as proxies does.
      listed.insert(it->first);
      order.push_back(member);
    }
  }
  for (const auto& [name, node] : proxies) {  // the map keeps byte order
    // Groups GLOBAL does not name follow in key order.
    if (name != "GLOBAL" && isGroup(node) && !listed.contains(name)) order.push_back(name);
  }
  return order;
}

std::string mainGroup(const Proxies& proxies, std::string_view mode) {
  // Example: without GLOBAL, the order ["Auto", "Proxy"], with Auto a URLTest and Proxy a
  // Selector, gives Proxy. With no Selector at all, the first group in order wins.
  if (mode == "global" && proxies.contains("GLOBAL")) return "GLOBAL";
  auto order = groupOrder(proxies);
  for (const auto& name : order) {
    if (proxies.at(name).type == "Selector") return name;
  }
  return order.empty() ? "" : order.front();
}

std::string nodeChain(const Proxies& proxies, const std::string& start) {
  // visited both builds the chain and detects loops: with A.now = B and B.now = A, the walk stops
  // after B.
  std::vector<std::string> visited = {start};
  // Eight steps give at most nine names.
  for (int step = 0; step < 8; ++step) {
    auto it = proxies.find(visited.back());
    if (it == proxies.end()) break;
    const std::string& next = it->second.now;
    if (next.empty() || std::find(visited.begin(), visited.end(), next) != visited.end()) break;
    visited.push_back(next);
  }
  std::string text;
  for (size_t i = 0; i < visited.size(); ++i) text += (i ? " → " : "") + printable(visited[i]);
  // The delay shown is that of the last name reached. Example: Proxy → Auto → HK1, with HK1 last
  // measured at 45 ms, prints "Proxy → Auto → HK1 (45 ms)".
  if (auto last = proxies.find(visited.back()); last != proxies.end() && last->second.lastDelay > 0) {
    text += fmt::format(" ({} ms)", last->second.lastDelay);
  }
  return text;
}

std::string normName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const auto b = static_cast<unsigned char>(name[i]);
    // ASCII bytes are lower-cased, and white space, '-', '_' and '|' are dropped: "HK-01 | Fast"
    // becomes "hk01fast".
    if (b < 0x80) {
      ++i;
      if (IsSpace(static_cast<char>(b)) || b == '-' || b == '_' || b == '|') continue;
      out += static_cast<char>(std::tolower(b));
      continue;
    }
    // A multi-byte character: full-width ASCII becomes plain, Unicode
    // spaces are dropped, everything else is kept byte for byte.
    size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text, or a stray continuation byte, is copied as a
    // single byte.
    if (i + len > name.size()) len = 1;
    // Only two- and three-byte sequences are decoded. For a four-byte one r stays 0, which is
    // neither full-width nor a space, so its bytes are copied unchanged.
    char32_t r = 0;
    if (len == 2) r = ((b & 0x1F) << 6) | (name[i + 1] & 0x3F);
    if (len == 3) r = ((b & 0x0F) << 12) | ((name[i + 1] & 0x3F) << 6) | (name[i + 2] & 0x3F);
    // U+FF01..U+FF5E are the full-width forms of '!'..'~', lying 0xFEE0 above them. U+FF21 minus
    // 0xFEE0 is 0x41, 'A', stored as 'a'. The full-width '-', '_' and '|' are dropped like their
    // ASCII forms.
    if (r >= 0xFF01 && r <= 0xFF5E) {
      char plain = static_cast<char>(r - 0xFEE0);
      if (plain != '-' && plain != '_' && plain != '|') out += static_cast<char>(std::tolower(plain));
    } else if (!isUnicodeSpace(r)) {
      out.append(name.substr(i, len));
    }
    i += len;
  }
  return out;
}

FuzzyResult fuzzyMatch(std::string_view rawQuery, const std::vector<std::string>& candidates) {
  FuzzyResult result;
  std::string_view query = TrimSpace(rawQuery);
  if (query.empty()) return result;
  for (const auto& c : candidates) {
    // An exact match of the trimmed query wins before any normalising. A name therefore still
    // resolves when several others normalise to the same text.
    if (c == query) {
      result.name = c;
      return result;
    }
  }
  const std::string q = normName(query);
  std::vector<std::string> words;
  // Each white-space separated word is normalised on its own, for the last, all-words test.
  for (const auto& w : Fields(query)) words.push_back(normName(w));
  std::vector<std::string> normalised;
  normalised.reserve(candidates.size());
  for (const auto& c : candidates) normalised.push_back(normName(c));

  using Test = bool (*)(const std::string&, const std::string&, const std::vector<std::string>&);
  // The tests capture nothing, so they convert to plain function pointers. They run from strictest
  // to loosest.
  const Test tests[] = {
      [](const std::string& c, const std::string& q, const std::vector<std::string>&) { return c == q; },
      [](const std::string& c, const std::string& q, const std::vector<std::string>&) { return c.starts_with(q); },
      [](const std::string& c, const std::string& q, const std::vector<std::string>&) {
        return c.find(q) != std::string::npos;
      },
      [](const std::string& c, const std::string&, const std::vector<std::string>& words) {
        return std::all_of(words.begin(), words.end(), [&](const std::string& w) { return c.find(w) != std::string::npos; });
      },
  };
  // The first test that accepts anything decides. One accepted name is the match; several are
  // reported as ambiguous, and looser tests never run. Example with "HK 01", "HK 02" and "JP 01":
  // "jp" matches by prefix, "hk" is ambiguous at the prefix test, and "01 jp" matches only by the
  // all-words test.
  for (Test test : tests) {
    std::vector<std::string> accepted;
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (test(normalised[i], q, words)) accepted.push_back(candidates[i]);
    }
    if (accepted.size() == 1) {
      result.name = accepted[0];
      return result;
    }
    if (accepted.size() > 1) {
      result.ambiguous = std::move(accepted);
      return result;
    }
  }
  // Reached when no test accepts anything; both name and ambiguous stay empty.
  return result;
}

Result<std::string> matchName(std::string_view query, const std::vector<std::string>& candidates, bool groups) {
  FuzzyResult found = fuzzyMatch(query, candidates);
  if (found.name) return *found.name;
  const std::string kind = tr(groups ? kKindGroup : kKindNode);
  // English texts show the query quoted; others show it made printable.
  const std::string shownQuery = En() ? quotedText(query) : printable(query);
  if (!found.ambiguous.empty()) {
    std::string list;
    for (size_t i = 0; i < found.ambiguous.size() && i < kAmbiguousShown; ++i) {
      list += (i ? "\n  " : "") + printable(found.ambiguous[i]);
    }
    if (found.ambiguous.size() > kAmbiguousShown) list += "\n  …";
    return Fail(Error(trf(kAmbiguous, shownQuery, kind, list)));
  }
  return Fail(Error(trf(kNoMatch, kind, shownQuery)));
}

std::string formatDelays(const Node& group, const std::map<std::string, int>& delays) {
  std::vector<std::pair<std::string, int>> timed, untimed;
  // A member with no entry in delays, or with a delay of 0 or less, goes to the untimed list and
  // is shown with the timeout text.
  for (const auto& member : group.all) {
    auto it = delays.find(member);
    int ms = it == delays.end() ? 0 : it->second;
    (ms > 0 ? timed : untimed).emplace_back(member, ms);
  }
  // stable_sort keeps list order among equal delays.
  std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::string out;
  auto line = [&](const std::pair<std::string, int>& m) {
    std::string delay = m.second > 0 ? fmt::format("{} ms", m.second) : std::string(tr(kTimeout));
    // The current member is marked with '* ', and the delay is padded to 8 columns so that names
    // line up.
    out += fmt::format("{}{} {}\n", m.first == group.now ? "* " : "  ", padCols(delay, 8), printable(m.first));
  };
  for (const auto& m : timed) line(m);
  for (const auto& m : untimed) line(m);
  return out;
}

std::string formatGroups(const Proxies& proxies, std::string_view mode) {
  const std::string main = mainGroup(proxies, mode);
  std::string out;
  for (const auto& name : groupOrder(proxies)) {
    const Node& g = proxies.at(name);
    // The main group gets the '* ' mark; the number passed last is the member count.
    out += trf(kGroupLine, name == main ? "* " : "  ", printable(name), typeName(g.type), printable(g.now),
               static_cast<int>(g.all.size()));
  }
  out += tr(kNodesFooter);
  out += "\n";
  return out;
}

std::string formatGroup(const Proxies& proxies, const Node& group) {
  std::string out = trf(kGroupHead, printable(group.name), typeName(group.type));
  for (const auto& member : group.all) {
    auto it = proxies.find(member);
    // The delay is the member's own last history point. It shows as '-' when there is none or when
    // the member has no record.
    int ms = it == proxies.end() ? 0 : it->second.lastDelay;
    out += fmt::format("{}{}  {}\n", member == group.now ? "* " : "  ", printable(member),
                       ms > 0 ? fmt::format("{} ms", ms) : "-");
  }
  return out;
}

}  // namespace quorlan::agent::server
