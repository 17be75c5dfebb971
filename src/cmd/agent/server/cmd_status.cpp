// Status, groups and nodes, switching, delay tests, mode and logs.
#include <charconv>
#include <ctime>

#include "base/text.h"
#include "cmd/agent/server/commands.h"
#include "cmd/agent/server/display.h"
#include "cmd/agent/server/nodes.h"
#include "cmd/agent/server/options.h"
#include "cmd/agent/server/status_text.h"
#include "cmd/agent/server/texts.h"

namespace quorlan::agent::server {

namespace {

std::string joined(const Words& words) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) text += (i ? " " : "") + words[i];
  return text;
}

// The group a `use` or `test` names, or the main group.
Result<std::string> chooseGroup(const NodesView& view, const std::string& groupText) {
  std::string group;
  if (!groupText.empty()) {
    std::vector<std::string> candidates = groupOrder(view.proxies);
    candidates.push_back("GLOBAL");
    auto found = matchName(groupText, candidates, true);
    if (!found) return Fail(found.error());
    group = *found;
  } else {
    group = mainGroup(view.proxies, jsonStr(view.status, "proxy_mode"));
  }
  if (!view.proxies.contains(group)) return Fail(Error(tr(kNoGroup)));
  return group;
}

}  // namespace

Result<NodesView> getNodes(APIClient& api) {
  auto status = api.Call("GET", "/api/status");
  if (!status) return Fail(status.error());
  if (!jsonBool(*status, "connected")) return Fail(Error::Marked(kNotConnectedErr, tr(kNotConnected)));
  auto nodes = api.Call("GET", "/api/nodes");
  if (!nodes) return Fail(nodes.error());
  return NodesView{parseProxies(*nodes), std::move(*status)};
}

Result<void> srvStatus(APIClient& api, const Words&) {
  if (Options().json) {
    auto raw = api.CallRaw("GET", "/api/status");
    if (!raw) return Fail(raw.error());
    printOut(std::string(TrimSpace(*raw)) + "\n");
    return {};
  }
  auto status = api.Call("GET", "/api/status");
  if (!status) return Fail(status.error());
  std::optional<Proxies> proxies;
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
    printOut(formatGroups(view->proxies, jsonStr(view->status, "proxy_mode")));
    return {};
  }
  auto group = matchName(joined(args), groupOrder(view->proxies), true);
  if (!group) return Fail(group.error());
  printOut(formatGroup(view->proxies, view->proxies.at(*group)));
  return {};
}

Result<void> srvUse(APIClient& api, const Words& args) {
  std::string groupText;
  Words nodeWords;
  for (size_t i = 0; i < args.size(); ++i) {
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
  std::fputs(trf(kTesting, static_cast<int>(g.all.size()), printable(*group)).c_str(), stderr);
  auto reply = api.Call("POST", "/api/nodes/delay_all", Json{{"group", *group}});
  if (!reply) return Fail(reply.error());
  std::map<std::string, int> delays;
  if (auto it = reply->find("delays"); it != reply->end() && it->is_object()) {
    for (const auto& [name, ms] : it->items()) {
      if (ms.is_number()) delays[name] = ms.get<int>();
    }
  }
  printOut(formatDelays(g, delays));
  return {};
}

Result<void> srvMode(APIClient& api, const Words& args) {
  if (args.size() != 1) return Fail(Error(tr(kModeUsage)));
  std::string word = args[0];
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<const char*, const char*> kModes[] = {
      {"rule", "rule"}, {"规则", "rule"}, {"global", "global"}, {"全局", "global"}, {"direct", "direct"}, {"直连", "direct"},
  };
  std::string mode;
  for (const auto& [accepted, canonical] : kModes) {
    if (word == accepted) mode = canonical;
  }
  if (mode.empty()) return Fail(Error(tr(kModeBad)));
  if (auto ok = api.Call("POST", "/api/mode", Json{{"mode", mode}}); !ok) return Fail(ok.error());
  const Text& shown = mode == "rule" ? kModeRule : mode == "global" ? kModeGlobal : kModeDirect;
  printOut(trf(kModeSet, tr(shown)) + "\n");
  return {};
}

Result<void> srvLogs(APIClient& api, const Words& args) {
  int lines = 100;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-n" && args[i] != "--lines") continue;
    const std::string& v = args[i + 1];
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && end == v.data() + v.size() && n > 0) lines = n;
  }
  auto logs = api.Call("GET", "/api/logs?n=" + std::to_string(lines));
  if (!logs) return Fail(logs.error());
  std::string out = std::string(tr(kAgentLog)) + "\n";
  auto append = [&](const char* key) {
    if (auto it = logs->find(key); it != logs->end() && it->is_array()) {
      for (const auto& line : *it) {
        if (line.is_string()) out += printable(line.get<std::string>()) + "\n";
      }
    }
  };
  append("agent");
  out += std::string(tr(kCoreLog)) + "\n";
  append("core");
  printOut(out);
  return {};
}

}  // namespace quorlan::agent::server
