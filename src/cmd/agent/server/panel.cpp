/*
 * Runs the interactive terminal panel: a home screen with the status and a numbered menu, plus
 * sub-screens for picking nodes, testing delays, switching mode, connecting, settings, logs and
 * more. Each screen reads fresh data from the daemon through APIClient before drawing, then asks
 * for one line. It either acts through a command such as srvLogin or srvSet or sets a notice. The
 * notice is shown once at the top of the next screen and then cleared. Delays measured during the
 * run are kept in one map shared by the member lists, the pick notice and the test screen.
 */
#include "cmd/agent/server/panel.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/agent/server/aliases.h"
#include "cmd/agent/server/display.h"
#include "cmd/agent/server/host.h"
#include "cmd/agent/server/options.h"
#include "cmd/agent/server/settings_edit.h"
#include "cmd/agent/server/status_text.h"
#include "cmd/agent/server/term_input.h"
#include "cmd/agent/server/texts.h"
#include "cmd/agent/server/webui_text.h"
#include "platform/platform.h"

namespace quorlan::agent::server {

namespace {

// Any mode other than global or direct is offered as rule.
const Text& modeMenuText(std::string_view mode) {
  if (mode == "global") return kMenuModeGlobal;
  if (mode == "direct") return kMenuModeDirect;
  return kMenuModeRule;
}

// -1 = known failure; the newest history point counts when this run has
// not measured the member.
std::optional<int> resultOf(const std::string& name, const Proxies& proxies, const std::map<std::string, int>& delays) {
  // A delay from this run wins over history. Example: delays_ holds HK1 = -1 while its history
  // says 80 ms, so HK1 shows as failed. A member never tested gives nullopt.
  if (auto d = delays.find(name); d != delays.end()) return d->second > 0 ? d->second : -1;
  if (auto p = proxies.find(name); p != proxies.end() && p->second.tested) {
    return p->second.lastDelay > 0 ? p->second.lastDelay : -1;
  }
  return std::nullopt;
}

// Class 0 has a positive delay, 1 is untested and 2 failed. Sorted lists therefore show measured
// members first, then untested ones, then failed ones.
int sortClass(const std::optional<int>& r) { return !r ? 1 : *r > 0 ? 0 : 2; }

}  // namespace

bool isBackWord(std::string_view answer) {
  // Empty input counts as back. Through normName, "B", " Back " and "b-a-c-k" do too.
  std::string n = normName(answer);
  return n.empty() || n == "b" || n == "q" || n == "back" || n == "返回";
}

std::optional<size_t> parseIndex(std::string_view text, size_t count) {
  std::string_view t = TrimSpace(text);
  std::string digits;
  for (size_t i = 0; i < t.size();) {
    // ASCII digits and full-width digits (encoded EF BC 90..99) are both accepted, so "１２" reads
    // as 12. Any other character, including an inner space, makes the whole answer invalid.
    if (t[i] >= '0' && t[i] <= '9') {
      digits += t[i++];
    } else if (i + 3 <= t.size() && static_cast<unsigned char>(t[i]) == 0xEF &&
               static_cast<unsigned char>(t[i + 1]) == 0xBC && static_cast<unsigned char>(t[i + 2]) >= 0x90 &&
               static_cast<unsigned char>(t[i + 2]) <= 0x99) {  // U+FF10-U+FF19
      digits += static_cast<char>('0' + (static_cast<unsigned char>(t[i + 2]) - 0x90));
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  // At most nine digits keeps the value below 10^9, so stoul cannot overflow.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  size_t n = std::stoul(digits);
  if (n < 1 || n > count) return std::nullopt;
  // The answer counts from 1 and the result from 0: "3" with count 5 gives 2, while "0" and "6"
  // give nothing.
  return n - 1;
}

NodeCmd parseNodeCmd(std::string_view answer, size_t count) {
  NodeCmd cmd;
  std::string_view t = TrimSpace(answer);
  // A leading '/' or full-width '／' (three bytes) starts a filter. Repeated slashes are all
  // stripped, and "/" alone yields an empty filter, which clears the current one.
  if (t.starts_with("/") || t.starts_with("／")) {
    while (t.starts_with("/") || t.starts_with("／")) t.remove_prefix(t.starts_with("/") ? 1 : 3);
    cmd.kind = NodeCmd::Filter;
    cmd.filter = std::string(TrimSpace(t));
    return cmd;
  }
  const std::string n = normName(t);
  // Letter commands are checked before numbers. Anything else leaves cmd with its default kind.
  if (n.empty() || n == "q" || n == "b" || n == "back") {
    cmd.kind = NodeCmd::Back;
  } else if (n == "s") {
    cmd.kind = NodeCmd::Sort;
  } else if (n == "t") {
    cmd.kind = NodeCmd::Test;
  } else if (n == "n") {
    cmd.kind = NodeCmd::Next;
  } else if (n == "p") {
    cmd.kind = NodeCmd::Prev;
  } else if (auto index = parseIndex(t, count)) {
    cmd.kind = NodeCmd::Pick;
    cmd.index = *index;
  }
  return cmd;
}

std::vector<MemberRow> memberList(const Node& group, const Proxies& proxies, const std::map<std::string, int>& delays,
                                  std::string_view filter, bool sorted) {
  const std::string wanted = normName(filter);
  std::vector<MemberRow> rows;
  for (const auto& member : group.all) {
    // The filter matches as a substring of the normalised name, so "hk 0" finds "HK-01".
    if (!wanted.empty() && normName(member).find(wanted) == std::string::npos) continue;
    rows.push_back({member, resultOf(member, proxies, delays)});
  }
  if (sorted) {
    // Within class 0 the smaller delay comes first. Any other pair in the same class compares
    // equal, and stable_sort keeps their group order.
    std::stable_sort(rows.begin(), rows.end(), [](const MemberRow& a, const MemberRow& b) {
      int ca = sortClass(a.result), cb = sortClass(b.result);
      if (ca != cb) return ca < cb;
      return ca == 0 && *a.result < *b.result;
    });
  }
  return rows;
}

std::string delayText(const std::optional<int>& result) {
  if (!result) return "-";
  // 0 and -1 both show as timeout.
  if (*result <= 0) return tr(kTimeout);
  return fmt::format("{} ms", *result);
}

std::string formatMemberRows(const std::vector<MemberRow>& rows, size_t first, const Node& group,
                             const Proxies& proxies, int width) {
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    const MemberRow& row = rows[i];
    // The number is first + i + 1, counted over the whole list rather than per page; parseNodeCmd
    // expects the same numbering.
    std::string prefix = fmt::format("{:4} {} {}  ", first + i + 1, row.name == group.now ? "*" : " ",
                                     padCols(delayText(row.result), 8));
    std::string rest = printable(row.name);
    // A member that is itself a group shows its own current member after an arrow.
    if (auto p = proxies.find(row.name); p != proxies.end() && isGroup(p->second) && !p->second.now.empty()) {
      rest += " → " + printable(p->second.now);
    }
    // The rest is cut to the width left after the prefix, minus one column, so no line wraps.
    // Width 80 and a 17-column prefix leave 62 columns.
    out += prefix + truncCols(rest, width - textCols(prefix) - 1) + "\n";
  }
  return out;
}

// Nine terminal rows are left for the other lines. 24 rows give 15 members, and a page never has
// fewer than 5.
size_t memberPageSize(int rows) { return static_cast<size_t>(std::max(rows - 9, 5)); }

std::vector<std::string> pickableGroups(const Proxies& proxies, std::string_view mode) {
  // In global mode only GLOBAL is offered. Otherwise the Selector, URLTest and Fallback groups
  // that have members are offered in group order; LoadBalance and Relay groups are left out.
  if (mode == "global" && proxies.contains("GLOBAL")) return {"GLOBAL"};
  std::vector<std::string> out;
  for (const auto& name : groupOrder(proxies)) {
    const Node& g = proxies.at(name);
    if ((g.type == "Selector" || g.type == "URLTest" || g.type == "Fallback") && !g.all.empty()) out.push_back(name);
  }
  return out;
}

bool accountStored(const Json& status) { return jsonBool(status, "logged_in") || jsonBool(status, "has_subscription"); }

std::string panelMenu(std::string_view mode, bool connected, bool accountStored) {
  const std::pair<const char*, std::string> entries[] = {
      {"1", tr(accountStored ? kMenuSwitchNode : kMenuSignIn)}, {"2", tr(kMenuTest)}, {"3", tr(modeMenuText(mode))},
      {"4", tr(connected ? kMenuDisconnect : kMenuConnect)}, {"5", tr(kMenuUpdate)}, {"6", tr(kMenuReload)},
      {"7", tr(kMenuSettings)},   {"8", tr(kMenuLogs)},     {"9", tr(kMenuMore)},
      {"r", tr(kMenuRefresh)},    {"q", tr(kMenuQuit)},
  };
  constexpr size_t kCount = std::size(entries);
  std::string out = "\n";
  for (size_t i = 0; i < kCount; ++i) {
    std::string entry = std::string(entries[i].first) + " " + entries[i].second;
    // Entries go three to a row, padded to 22 columns. The third entry of a row and the last entry
    // end the line, so eleven entries give rows of 3, 3, 3 and 2.
    out += (i % 3 == 2 || i + 1 == kCount) ? " " + entry + "\n" : " " + padCols(entry, 22);
  }
  return out;
}

std::string uiMenuLabel(const Json& webui, const std::string& server) {
  // A LAN address is offered only when the web UI is enabled and listening. The URL shown is the
  // first one after orderURLs ranks them by the SSH session's server address.
  if (jsonBool(webui, "enabled") && jsonBool(webui, "listening")) {
    std::vector<std::string> urls;
    if (auto it = webui.find("urls"); it != webui.end() && it->is_array()) {
      for (const auto& u : *it) {
        if (u.is_string()) urls.push_back(printable(u.get<std::string>()));
      }
    }
    if (!urls.empty()) return trf(kUIMenuLAN, orderURLs(urls, server).front());
    int64_t port = jsonInt(webui, "port");
    // Without URLs the port is shown, or 19091 when the reply has no positive port.
    return trf(kUIMenuPort, static_cast<int>(port > 0 ? port : 19091));
  }
  return tr(kUIMenuTunnel);
}

// The panel of one run: its screens and the state they share.
class Panel {
 public:
  // fancy_ holds when TERM is set and is not "dumb". It chooses ANSI screen clearing over a dashed
  // separator.
  explicit Panel(APIClient& client)
      : client_(client), fancy_(!platform::Env("TERM").empty() && platform::Env("TERM") != "dumb") {}

  Result<void> Run() {
    for (;;) {
      home();
      auto answer = ask(tr(kChoose));
      // A failed read ends the panel with success, after a newline so that the shell prompt starts
      // on a fresh line.
      if (!answer) {
        write("\n");
        return {};
      }
      // The key is normalised, so "Q" or " 1 " work like q and 1. Empty input and r just redraw
      // the home screen.
      const std::string key = normName(*answer);
      if (key.empty() || key == "r") continue;
      // "0", q, exit and quit all leave the panel.
      if (key == "0" || key == "q" || key == "exit" || key == "quit") return {};
      if (!dispatch(key)) notice_ = trf(kNoSuchOption, *answer);
    }
  }

 private:
  bool dispatch(const std::string& key) {
    // Item 1 signs in when the last home screen found no stored account; otherwise it opens node
    // picking. panelMenu labels it by the same flag.
    if (key == "1" && !accountStored_) run(srvLogin, {});
    else if (key == "1") nodes();
    else if (key == "2") testMain();
    else if (key == "3") mode();
    else if (key == "4") toggleConnect();
    else if (key == "5") run(srvUpdate, {});
    else if (key == "6") run(srvReload, {});
    else if (key == "7") settings();
    else if (key == "8") logs();
    else if (key == "9") more();
    else return false;
    return true;
  }

  void write(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  // Without a capable terminal, a line of 40 dashes separates screens instead of a clear.
  void cls() { write(fancy_ ? "\x1b[H\x1b[2J" : "\n" + std::string(40, '-') + "\n"); }
  void title(const Text& t) {
    write(std::string(tr(t)) + "\n");
    showNotice();
  }
  void showNotice() {
    // A notice is shown once and cleared, so it appears only on the next screen drawn.
    if (notice_.empty()) return;
    write("» " + notice_ + "\n");
    notice_.clear();
  }
  // The answer comes back trimmed. A read error is passed on, and every caller treats it as going
  // back or quitting.
  Result<std::string> ask(const std::string& prompt) {
    write(prompt);
    auto line = readLine();
    if (!line) return Fail(line.error());
    return std::string(TrimSpace(*line));
  }
  void pause() {
    write(tr(kPressEnter));
    (void)readLine();
  }
  // Failures are printed rather than returned. pause then waits for Enter, so the output stays on
  // screen until the next clear.
  void run(Result<void> (*command)(APIClient&, const Words&), const Words& args) {
    write("\n");
    if (auto done = command(client_, args); !done) {
      write(std::string(tr(kErrorPrefix)) + done.error().what() + "\n");
    }
    pause();
  }
  std::string nodesErr(const Error& err) {
    // A not-connected error is replaced by the kPressFour hint when an account is stored, else by
    // kPressOne. Other errors keep their text.
    if (!Is(err, kNotConnectedErr)) return err.what();
    return tr(accountStored_ ? kPressFour : kPressOne);
  }

  void home() {
    cls();
    auto status = client_.Call("GET", "/api/status");
    bool connected = false;
    std::string proxyMode;
    // Until the daemon says otherwise the account is taken as stored: the
    // menu stays the usual one while the daemon is away.
    accountStored_ = true;
    if (!status) {
      // When the daemon cannot be reached, the error is shown and the menu still appears, drawn as
      // for a disconnected stored account.
      write(std::string(tr(kErrorPrefix)) + status.error().what() + "\n");
    } else {
      connected = jsonBool(*status, "connected");
      accountStored_ = accountStored(*status);
      proxyMode = jsonStr(*status, "proxy_mode");
      std::optional<Proxies> proxies;
      // Nodes are requested only while the core runs. A failed node call leaves proxies empty, and
      // formatStatus draws without them.
      if (jsonBool(*status, "core_running")) {
        if (auto n = client_.Call("GET", "/api/nodes"); n) proxies = parseProxies(*n);
      }
      write(formatStatus(proxies, std::time(nullptr), *status));
    }
    showNotice();
    write(panelMenu(proxyMode, connected, accountStored_));
  }

  void nodes() {
    for (;;) {
      auto view = getNodes(client_);
      if (!view) {
        notice_ = nodesErr(view.error());
        return;
      }
      const std::string proxyMode = jsonStr(view->status, "proxy_mode");
      auto groups = pickableGroups(view->proxies, proxyMode);
      if (groups.empty()) {
        notice_ = tr(kNoGroup);
        return;
      }
      // A single pickable group goes straight to its members. Leaving them returns to the home
      // screen instead of a one-line group list.
      if (groups.size() == 1) {
        members(groups[0]);
        return;
      }
      cls();
      title(kPickGroup);
      const std::string main = mainGroup(view->proxies, proxyMode);
      // Rows are cut one column short of the terminal width so that none wraps.
      const int width = termSize().first;
      for (size_t i = 0; i < groups.size(); ++i) {
        const Node& g = view->proxies.at(groups[i]);
        std::string row = fmt::format("{:3} {} {}  [{}]  → {}", i + 1, groups[i] == main ? "*" : " ",
                                      printable(groups[i]), typeName(g.type), printable(g.now));
        write(truncCols(row, width - 1) + "\n");
      }
      auto answer = ask(tr(kGroupNumber));
      if (!answer || isBackWord(*answer)) return;
      if (auto index = parseIndex(*answer, groups.size())) {
        // After the member screen, the loop fetches the nodes again, so the group list shows the
        // new current members.
        members(groups[*index]);
      } else {
        notice_ = trf(kNoSuchNumber, *answer);
      }
    }
  }

  void members(const std::string& groupName) {
    size_t page = 0;
    bool sorted = false;
    std::string filter;
    for (;;) {
      // Every round fetches the nodes again, so a pick or test shows at once. A group that has
      // vanished ends the screen with a notice.
      auto view = getNodes(client_);
      if (!view) {
        notice_ = nodesErr(view.error());
        return;
      }
      auto it = view->proxies.find(groupName);
      if (it == view->proxies.end()) {
        notice_ = trf(kGroupGone, printable(groupName));
        return;
      }
      const Node& group = it->second;
      auto rows = memberList(group, view->proxies, delays_, filter, sorted);
      const auto [width, height] = termSize();
      const size_t pageSize = memberPageSize(height);
      // pages is at least 1, so pages - 1 is a valid page. page is clamped because a new filter or
      // fewer members can shrink the list, for example from three pages to one.
      const size_t pages = std::max<size_t>(1, (rows.size() + pageSize - 1) / pageSize);
      page = std::min(page, pages - 1);

      cls();
      write(trf(kMembersHead, printable(group.name), typeName(group.type), printable(group.now)));
      if (!filter.empty()) write(trf(kFilterLine, quotedText(filter), static_cast<int>(rows.size())));
      showNotice();
      // This page's slice of rows; both ends are clamped to the list size.
      const size_t first = page * pageSize;
      std::vector<MemberRow> shown(rows.begin() + static_cast<std::ptrdiff_t>(std::min(first, rows.size())),
                                   rows.begin() + static_cast<std::ptrdiff_t>(std::min(first + pageSize, rows.size())));
      write(formatMemberRows(shown, first, group, view->proxies, width));
      if (pages > 1) write(trf(kPageLine, static_cast<int>(page + 1), static_cast<int>(pages)));
      write(std::string(tr(kMembersHelp)) + "\n");

      auto answer = ask("> ");
      if (!answer) return;
      // Numbers range over all filtered rows, not just this page, so cmd.index indexes rows
      // directly.
      NodeCmd cmd = parseNodeCmd(*answer, rows.size());
      switch (cmd.kind) {
        // A new filter or sort order starts again at the first page.
        case NodeCmd::Filter: filter = cmd.filter; page = 0; break;
        case NodeCmd::Back: return;
        case NodeCmd::Sort: sorted = !sorted; page = 0; break;
        case NodeCmd::Test: (void)testGroup(group); break;
        case NodeCmd::Next: page = std::min(page + 1, pages - 1); break;
        case NodeCmd::Prev: page = page > 0 ? page - 1 : 0; break;
        case NodeCmd::Pick: pick(group.name, rows[cmd.index].name); break;
        case NodeCmd::Unknown: notice_ = trf(kNotUnderstood, *answer); break;
      }
    }
  }

  void pick(const std::string& group, const std::string& node) {
    // A failed switch ends here. Otherwise the group's delay is measured, and the nodes are read
    // again to learn the member actually in use.
    if (auto ok = client_.Call("POST", "/api/nodes/select", Json{{"group", group}, {"name", node}}); !ok) {
      notice_ = trf(kSwitchFailed, ok.error().what());
      return;
    }
    auto delay = client_.Call("POST", "/api/nodes/delay", Json{{"group", group}});
    std::string inUse = node;
    if (auto n = client_.Call("GET", "/api/nodes"); n) {
      Proxies proxies = parseProxies(*n);
      // If the group's now differs from the picked node, the notice names both. The delay is
      // recorded under the member in use.
      if (auto g = proxies.find(group); g != proxies.end() && !g->second.now.empty()) inUse = g->second.now;
    }
    const int ms = delay ? static_cast<int>(jsonInt(*delay, "delay")) : 0;
    // A missing or non-positive delay is stored as -1, which memberList shows as a timeout.
    delays_[inUse] = ms > 0 ? ms : -1;
    const std::string suffix = ms > 0 ? trf(kDelaySuffix, ms) : std::string(tr(kDelayFailedSuffix));
    notice_ = inUse == node ? trf(kPicked, printable(group), printable(node), suffix)
                            : trf(kPickedButDown, printable(node), printable(group), printable(inUse), suffix);
  }

  bool testGroup(const Node& group) {
    write(trf(kTestingUpTo, static_cast<int>(group.all.size())));
    auto reply = client_.Call("POST", "/api/nodes/delay_all", Json{{"group", group.name}});
    if (!reply) {
      notice_ = trf(kTestFailed, reply.error().what());
      return false;
    }
    const Json* measured = nullptr;
    if (auto it = reply->find("delays"); it != reply->end() && it->is_object()) measured = &*it;
    int reachable = 0;
    for (const auto& member : group.all) {
      // A member whose delay does not read as positive is stored as -1 and not counted as
      // reachable. Without a delays object this applies to every member.
      int ms = measured ? static_cast<int>(jsonInt(*measured, member.c_str())) : 0;
      delays_[member] = ms > 0 ? ms : -1;
      if (ms > 0) ++reachable;
    }
    notice_ = trf(kTested, reachable, static_cast<int>(group.all.size()));
    return true;
  }

  void testMain() {
    auto view = getNodes(client_);
    if (!view) {
      notice_ = nodesErr(view.error());
      return;
    }
    const std::string main = mainGroup(view->proxies, jsonStr(view->status, "proxy_mode"));
    if (main.empty()) {
      notice_ = tr(kNoGroupToTest);
      return;
    }
    const Node& group = view->proxies.at(main);
    if (!testGroup(group)) return;
    cls();
    write(trf(kGroupHead, printable(group.name), typeName(group.type)));
    showNotice();
    std::map<std::string, int> known;
    // Only successful measurements are passed on, from every group tested during this run.
    // formatDelays looks up just this group's members and lists the rest as timeouts.
    for (const auto& [name, ms] : delays_) {
      if (ms > 0) known[name] = ms;
    }
    write(formatDelays(group, known));
    pause();
  }

  void mode() {
    auto status = client_.Call("GET", "/api/status");
    if (!status) {
      notice_ = status.error().what();
      return;
    }
    const std::string current = jsonStr(*status, "proxy_mode");
    static constexpr const char* kModes[] = {"rule", "global", "direct"};
    cls();
    title(kModeTitle);
    for (size_t i = 0; i < std::size(kModes); ++i) {
      // A mode that is neither global nor direct is marked as rule, matching modeMenuText.
      bool now = current == kModes[i] || (i == 0 && current != "global" && current != "direct");
      write(fmt::format(" {} {} {}\n", i + 1, now ? "*" : " ", modeText(kModes[i])));
    }
    auto answer = ask(tr(kNumberBack));
    if (!answer || isBackWord(*answer)) return;
    auto index = parseIndex(*answer, std::size(kModes));
    if (!index) {
      notice_ = trf(kNoSuchNumber, *answer);
      return;
    }
    // The mode sent is the fixed list entry, never the typed text.
    auto set = client_.Call("POST", "/api/mode", Json{{"mode", kModes[*index]}});
    notice_ = set ? trf(kModeSet, modeText(kModes[*index])) : set.error().what();
  }

  void toggleConnect() {
    auto status = client_.Call("GET", "/api/status");
    if (!status) {
      notice_ = status.error().what();
      return;
    }
    // Connecting without a stored account only shows the sign-in hint. Disconnecting asks for
    // confirmation first.
    if (!jsonBool(*status, "connected")) {
      if (!accountStored(*status)) {
        notice_ = tr(kPressOne);
        return;
      }
      return run(srvConnect, {});
    }
    if (confirm(tr(kStopProxy))) run(srvDisconnect, {});
  }

  // The words for `set`, or nothing when the user cancels.
  std::optional<Words> settingArgs(const std::string& key, const Json& settings, const Json& webui) {
    // Toggles send the opposite of the current value: host_tun true yields {"tun", "off"}.
    auto flip = [&](bool on) { return Words{key, on ? "off" : "on"}; };
    if (key == "tun") return flip(jsonBool(settings, "host_tun"));
    if (key == "ipv6") return flip(jsonBool(settings, "ipv6"));
    if (key == "allow-lan") return flip(jsonBool(settings, "allow_lan"));
    if (key == "boot-connect") return flip(jsonBool(settings, "boot_connect"));
    if (key == "webui") return flip(jsonBool(webui, "enabled"));
    auto typed = [&](const Text& prompt) -> std::optional<Words> {
      auto answer = ask(tr(prompt));
      // An empty answer or a failed read cancels.
      if (!answer || answer->empty()) return std::nullopt;
      return Words{key, *answer};
    };
    if (key == "port") return typed(kNewPortPrompt);
    if (key == "webui-port") return typed(kNewWebPortPrompt);
    if (key == "tun-exclude") return typed(kExcludePrompt);
    std::vector<std::pair<std::string, std::string>> options;  // (label, value)
    if (key == "line") {
      for (const char* v : {"auto", "telecom", "unicom", "mobile", "cernet", "overseas", "special1", "special2", "special3"}) {
        options.emplace_back(lineName(v), v);
      }
    } else if (key == "log-level") {
      for (const char* v : {"warning", "info", "debug"}) options.emplace_back(v, v);
    } else if (key == "auto-update") {
      // 0 hours is sent as "off"; other counts are sent as the number of hours.
      for (int h : {0, 6, 12, 24, 72}) options.emplace_back(autoUpdateText(h), h ? std::to_string(h) : "off");
    } else if (key == "password" || key == "webui-password") {
      options = {{tr(kSetNewPassword), ""}, {tr(kClearPassword), "off"}};
    }
    return choose(key, options);
  }

  std::optional<Words> choose(const std::string& key, const std::vector<std::pair<std::string, std::string>>& options) {
    for (size_t i = 0; i < options.size(); ++i) write(fmt::format("   {} {}\n", i + 1, options[i].first));
    auto answer = ask(tr(kChooseCancel));
    if (!answer || answer->empty()) return std::nullopt;
    auto index = parseIndex(*answer, options.size());
    if (!index) {
      notice_ = trf(kNoSuchNumber, *answer);
      return std::nullopt;
    }
    // An option with an empty value passes just the key, as the set-new-password entry does.
    if (options[*index].second.empty()) return Words{key};
    return Words{key, options[*index].second};
  }

  void settings() {
    for (;;) {
      auto current = client_.Call("GET", "/api/settings");
      if (!current) {
        notice_ = current.error().what();
        return;
      }
      auto webui = client_.Call("GET", "/api/webui");
      // A failed web UI call gives a null Json, so settingsRows and settingArgs still run with the
      // settings alone.
      const Json web = webui ? *webui : Json();
      auto rows = settingsRows(*current, web);
      cls();
      title(kSettingsTitle);
      for (size_t i = 0; i < rows.size(); ++i) {
        write(fmt::format(" {:2} {} {}\n", i + 1, padCols(SettingLabel(rows[i].first), 22), rows[i].second));
      }
      auto answer = ask(tr(kNumberToChange));
      if (!answer || isBackWord(*answer)) return;
      auto index = parseIndex(*answer, rows.size());
      if (!index) {
        notice_ = trf(kNoSuchNumber, *answer);
        continue;
      }
      // After the command runs, the loop reads the settings again and redraws them.
      if (auto args = settingArgs(rows[*index].first, *current, web)) run(srvSet, *args);
    }
  }

  // The rows left after 8 are halved because agent and core lines are both printed, with at least
  // 5 lines each. A 40-row terminal shows 16.
  void logs() { run(srvLogs, {"-n", std::to_string(std::max((termSize().second - 8) / 2, 5))}); }

  void more() {
    for (;;) {
      auto status = client_.Call("GET", "/api/status");
      // Without a status the screen still shows, built from an empty object: the web UI entry
      // falls back to its tunnel label and the version is empty.
      const Json st = status ? *status : Json::object();
      Json webui = Json::object();
      if (auto s = st.find("server"); s != st.end() && s->is_object()) {
        if (auto w = s->find("webui"); w != s->end() && w->is_object()) webui = *w;
      }
      const std::string server = sessionServerIP();
      cls();
      title(kMoreTitle);
      const std::string labels[] = {tr(kMoreSignIn), tr(kMoreSignOut), tr(kMoreProxy), uiMenuLabel(webui, server),
                                    tr(kMoreVersion)};
      for (size_t i = 0; i < std::size(labels); ++i) write(fmt::format(" {} {}\n", i + 1, labels[i]));
      if (jsonBool(st, "logged_in")) write(trf(kSignedInAsLine, printable(jsonStr(st, "email"))));
      auto answer = ask(tr(kNumberBack));
      if (!answer || isBackWord(*answer)) return;
      auto index = parseIndex(*answer, std::size(labels));
      if (!index) {
        notice_ = trf(kNoSuchNumber, *answer);
        continue;
      }
      switch (*index) {
        case 0: run(srvLogin, {}); break;
        case 1:
          if (confirm(tr(kSignOutConfirm))) run(srvLogout, {});
          break;
        case 2: run(srvProxyHint, {}); break;
        case 3: run(srvUI, {}); break;
        // The fifth entry only sets a notice with the daemon's version.
        default: notice_ = "Quorlan " + printable(jsonStr(st, "version"));
      }
    }
  }

  APIClient& client_;
  std::map<std::string, int> delays_;  // this run's measurements; -1 = failed
  // Shown by showNotice on the next screen drawn, then cleared.
  std::string notice_;
  bool accountStored_ = true;  // as the last home screen read it
  // Chosen once per panel, from TERM.
  const bool fancy_;
};

Result<void> srvPanel(APIClient& api, const Words&) {
  termios t{};
  // Both standard input and standard output must be terminals; tcgetattr fails on a pipe or a
  // file.
  if (::tcgetattr(STDIN_FILENO, &t) != 0 || ::tcgetattr(STDOUT_FILENO, &t) != 0) {
    return Fail(Error(tr(kPanelNeedsTerminal)));
  }
  Options().yes = false;  // every confirmation is asked in the panel
  // A daemon that does not answer fails the command before any screen is drawn.
  if (auto status = api.Call("GET", "/api/status"); !status) return Fail(status.error());
  return Panel(api).Run();
}

}  // namespace quorlan::agent::server
