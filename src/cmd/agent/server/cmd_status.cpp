// Status, groups and nodes, switching, delay tests, mode and logs.
#include <charconv>
#include <ctime>

#include "base/text.h"
#include "cmd/agent/server/commands.h"
#include "cmd/agent/server/display.h"
#include "cmd/agent/server/log_follow.h"
#include "cmd/agent/server/nodes.h"
#include "cmd/agent/server/options.h"
#include "cmd/agent/server/status_text.h"
#include "cmd/agent/server/texts.h"

namespace quorlan::agent::server {

namespace {

// Joins all words with single spaces, so multi-word node or group names can be typed unquoted.
std::string joined(const Words& words) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) text += (i ? " " : "") + words[i];
  return text;
}

// The group a `use` or `test` names, or the main group.
Result<std::string> chooseGroup(const NodesView& view, const std::string& groupText) {
  std::string group;
  if (!groupText.empty()) {
    // An explicit group is matched among the ordered group names plus "GLOBAL".
    std::vector<std::string> candidates = groupOrder(view.proxies);
    candidates.push_back("GLOBAL");
    auto found = matchName(groupText, candidates, true);
    if (!found) return Fail(found.error());
    group = *found;
  } else {
    // Without a group word, mainGroup picks the group from the proxy mode in the status.
    group = mainGroup(view.proxies, jsonStr(view.status, "proxy_mode"));
  }
  // Checked on both paths. A matched "GLOBAL" or a main group missing from the proxies gives the
  // no-group error.
  if (!view.proxies.contains(group)) return Fail(Error(tr(kNoGroup)));
  return group;
}

// A GET reply for --json: the daemon's body as it came, trimmed, one line.
Result<void> printReply(APIClient& api, const std::string& path) {
  auto raw = api.CallRaw("GET", path);
  if (!raw) return Fail(raw.error());
  // The body is trimmed, so the output ends in exactly one newline whatever whitespace the daemon
  // sent.
  printOut(std::string(TrimSpace(*raw)) + "\n");
  return {};
}

// The mode in force, as `mode` without a word prints it.
Result<void> showMode(APIClient& api) {
  auto status = api.Call("GET", "/api/status");
  if (!status) return Fail(status.error());
  const std::string mode = modeWord(jsonStr(*status, "proxy_mode"));
  if (Options().json) {
    printJson(Json{{"mode", mode}});
  } else {
    printOut(trf(kModeNow, modeText(mode)) + "\n");
  }
  return {};
}

}  // namespace

Result<NodesView> getNodes(APIClient& api) {
  auto status = api.Call("GET", "/api/status");
  if (!status) return Fail(status.error());
  // The error carries the kNotConnectedErr mark, which callers can test for, along with the user
  // text.
  if (!jsonBool(*status, "connected")) return Fail(Error::Marked(kNotConnectedErr, tr(kNotConnected)));
  auto nodes = api.Call("GET", "/api/nodes");
  if (!nodes) return Fail(nodes.error());
  // Both reply bodies are kept next to the parsed proxies, so --json output can print the daemon's
  // records.
  Proxies proxies = parseProxies(*nodes);
  return NodesView{std::move(proxies), std::move(*status), std::move(*nodes)};
}

Result<void> srvStatus(APIClient& api, const Words&) {
  // --json prints the raw status only, without fetching the nodes.
  if (Options().json) return printReply(api, "/api/status");
  auto status = api.Call("GET", "/api/status");
  if (!status) return Fail(status.error());
  std::optional<Proxies> proxies;
  // Nodes are fetched only while the core runs. If that call fails, the status is still printed,
  // just without groups.
  if (jsonBool(*status, "core_running")) {
    if (auto nodes = api.Call("GET", "/api/nodes"); nodes) proxies = parseProxies(*nodes);
  }
  printOut(formatStatus(proxies, std::time(nullptr), *status));
  return {};
}

Result<void> srvNodes(APIClient& api, const Words& args) {
  auto view = getNodes(api);
  if (!view) return Fail(view.error());
  if (args.empty()) {
    if (Options().json) {
      printJson(view->nodes);
    } else {
      printOut(formatGroups(view->proxies, jsonStr(view->status, "proxy_mode")));
    }
    return {};
  }
  // Unlike chooseGroup, the candidates here do not include "GLOBAL".
  auto group = matchName(joined(args), groupOrder(view->proxies), true);
  if (!group) return Fail(group.error());
  if (Options().json) {
    printJson(view->nodes.at(*group));  // the proxies were read from these keys
  } else {
    printOut(formatGroup(view->proxies, view->proxies.at(*group)));
  }
  return {};
}

Result<void> srvUse(APIClient& api, const Words& args) {
  std::string groupText;
  Words nodeWords;
  for (size_t i = 0; i < args.size(); ++i) {
    // A trailing -g or --group with no word after it is treated as part of the node name.
    if ((args[i] == "-g" || args[i] == "--group") && i + 1 < args.size()) {
      groupText = args[++i];
    } else {
      nodeWords.push_back(args[i]);
    }
  }
  if (nodeWords.empty()) return Fail(Error(tr(kUseUsage)));
  auto view = getNodes(api);
  if (!view) return Fail(view.error());
  auto group = chooseGroup(*view, groupText);
  if (!group) return Fail(group.error());
  // The node is matched among all members of the chosen group.
  auto node = matchName(joined(nodeWords), view->proxies.at(*group).all, false);
  if (!node) return Fail(node.error());
  if (auto ok = api.Call("POST", "/api/nodes/select", Json{{"group", *group}, {"name", *node}}); !ok) {
    return Fail(ok.error());
  }
  printOut(trf(kSwitched, printable(*group), printable(*node)));
  return {};
}

Result<void> srvTest(APIClient& api, const Words& args) {
  auto view = getNodes(api);
  if (!view) return Fail(view.error());
  auto group = chooseGroup(*view, joined(args));
  if (!group) return Fail(group.error());
  const Node& g = view->proxies.at(*group);
  // The group size is printed on stderr before the test starts, which keeps stdout for the
  // results.
  std::fputs(trf(kTesting, static_cast<int>(g.all.size()), printable(*group)).c_str(), stderr);
  auto reply = api.Call("POST", "/api/nodes/delay_all", Json{{"group", *group}});
  if (!reply) return Fail(reply.error());
  if (Options().json) {
    Json out = Json{{"group", *group}};
    // A missing `delays` field becomes an empty object. A present one is copied whatever its type.
    out["delays"] = reply->contains("delays") ? (*reply)["delays"] : Json::object();
    printJson(out);
    return {};
  }
  std::map<std::string, int> delays;
  if (auto it = reply->find("delays"); it != reply->end() && it->is_object()) {
    for (const auto& [name, ms] : it->items()) {
      // Entries that are not numbers are dropped, so formatDelays sees no delay for those nodes.
      if (ms.is_number()) delays[name] = ms.get<int>();
    }
  }
  printOut(formatDelays(g, delays));
  return {};
}

Result<void> srvMode(APIClient& api, const Words& args) {
  if (args.empty()) return showMode(api);
  if (args.size() != 1) return Fail(Error(tr(kModeUsage)));
  std::string word = args[0];
  // Only ASCII letters change, so the non-ASCII entries below are compared byte for byte.
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<const char*, const char*> kModes[] = {
      {"rule", "rule"}, {"规则", "rule"}, {"global", "global"}, {"全局", "global"}, {"direct", "direct"}, {"直连", "direct"},
  };
  std::string mode;
  for (const auto& [accepted, canonical] : kModes) {
    // The accepted words are all distinct, so at most one entry matches.
    if (word == accepted) mode = canonical;
  }
  if (mode.empty()) return Fail(Error(tr(kModeBad)));
  if (auto ok = api.Call("POST", "/api/mode", Json{{"mode", mode}}); !ok) return Fail(ok.error());
  printOut(trf(kModeSet, modeText(mode)) + "\n");
  return {};
}

Result<void> srvLogs(APIClient& api, const Words& args) {
  int lines = 100;
  bool follow = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-f" || args[i] == "--follow") follow = true;
    // A -n or --lines with no word after it is ignored. The value word is not skipped, so it is
    // also checked as a flag on the next pass: "-n -f" turns on follow.
    if ((args[i] != "-n" && args[i] != "--lines") || i + 1 == args.size()) continue;
    const std::string& v = args[i + 1];
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The value must be a whole positive integer. For example, "-n 20x" or "-n 0" leaves the
    // default 100.
    if (ec == std::errc() && end == v.data() + v.size() && n > 0) lines = n;
  }
  // Following ignores --json and passes the line count to followLogs.
  if (follow) return followLogs(api, lines);
  const std::string path = "/api/logs?n=" + std::to_string(lines);
  if (Options().json) return printReply(api, path);
  auto logs = api.Call("GET", path);
  if (!logs) return Fail(logs.error());
  printOut(formatLogs(logLines(*logs, "agent"), logLines(*logs, "core")));
  return {};
}

}  // namespace quorlan::agent::server
