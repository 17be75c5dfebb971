/*
 * Holds the whole help screen twice, in English and in Chinese, as raw string literals. It returns
 * the one matching the process language, after a header with the edition name and the version.
 * Both literals open with a newline right after the delimiter. Together with the header's own
 * "\n", that leaves one blank line between the header and the "Usage:" line. The two texts
 * describe the same commands, options and setting keys in the same order. A command or key added
 * to one belongs in the other too, and so do the global options at the end.
 */
#include "cmd/agent/server/usage.h"

#include "cmd/agent/server/options.h"
#include "platform/platform.h"

namespace quorlan::agent::server {

namespace {

// Descriptions start in column 26; a continued description, or one after
// a syntax too long for the column, starts its line with 25 spaces. Every
// line fits a terminal of 80 columns.
constexpr const char* kEnglish = R"TEXT(
Usage: quorlan <command> [options]     (run as root or with sudo)

  quorlan                Control panel in a terminal: switch nodes, test, mode,
                         connect, settings -- numbered menus (or quorlan panel)

Account
  login [-email E] [-password P | --password-stdin]
                         Sign in (prompts when omitted; the password is hidden)
  logout                 Sign out and disconnect
  update                 Refresh the subscription now
  reload                 Rebuild the config from the stored subscription and
                         settings, restart the core
Proxy
  connect | disconnect   Start / stop the proxy
  status [--json]        Connection, mode, node, ports, plan
  nodes [group]          List groups, or the nodes of one group
  use [-g group] <node>  Switch node (fuzzy match; default: main group)
  test [group]           Latency test (default: main group)
  mode [rule|global|direct]
                         Show or set the mode
  env [--unset]          Print proxy exports:  eval "$(quorlan env)"
  proxy                  How to use the proxy (this host, LAN, Docker)
Settings  (quorlan set  shows them all)
  set port <n> | allow-lan on|off | password [pw|off] | tun on|off
      tun-exclude <ip,...>|off | auto-update off|6|12|24|72
      boot-connect on|off | ipv6 on|off | log-level warning|info|debug
      line auto|telecom|unicom|mobile|cernet|overseas|special1|special2|special3
                             (carrier line for node addresses;
                              special1-3: dedicated routes)
      webui on|off | webui-port <n> | webui-password [pw|off]
                             (web UI in a browser on the LAN, with its own
                              password; without pw it prompts, keeping the
                              password out of shell history and ps)
  ui [on|off]            Web UI address: the LAN URLs when it is on, else
                         the SSH tunnel
Other
  logs [-n 100] [-f]     Recent agent and core log lines; -f follows them
                         until Ctrl-C
  upgrade [--force]      Reinstall the latest release (settings kept)
  uninstall [--purge]    Remove Quorlan (--purge also deletes account data)
  version

Global options: --lang en|zh, --yes (no prompts),
  --json (status, nodes, test, logs, mode and the set listing print JSON)
)TEXT";

// The command syntax stays in ASCII and is laid out as in the English text. Each Chinese character
// takes two terminal columns, so a line's byte length does not show its width. Continuation lines
// keep the same indentation as the English ones, so the descriptions stay aligned in one column.
constexpr const char* kChinese = R"TEXT(
用法：quorlan <命令> [选项]     （请以 root 或 sudo 运行）

  quorlan                控制面板（在终端中）：切换节点、测速、模式、
                         连接、设置 -- 数字菜单（也可用 quorlan panel）

账号
  login [-email E] [-password P | --password-stdin]
                         登录（省略时会提示输入；密码不显示）
  logout                 退出登录并断开
  update                 立即更新订阅
  reload                 用已存的订阅和设置重新生成配置，并重启内核
代理
  connect | disconnect   启动 / 停止代理
  status [--json]        连接、模式、节点、端口、套餐
  nodes [group]          列出分组，或某个分组的节点
  use [-g group] <node>  切换节点（模糊匹配；默认主分组）
  test [group]           测速（默认主分组）
  mode [rule|global|direct]
                         查看或切换代理模式：规则 / 全局 / 直连
  env [--unset]          输出代理环境变量：eval "$(quorlan env)"
  proxy                  如何使用代理（本机、局域网、Docker）
设置  （quorlan set  列出全部设置）
  set port <n> | allow-lan on|off | password [pw|off] | tun on|off
      tun-exclude <ip,...>|off | auto-update off|6|12|24|72
      boot-connect on|off | ipv6 on|off | log-level warning|info|debug
      line auto|telecom|unicom|mobile|cernet|overseas|special1|special2|special3
                             （节点地址的运营商线路；special1-3：专线）
      webui on|off | webui-port <n> | webui-password [pw|off]
                             （局域网内用浏览器打开的网页界面，有独立密码；不写
                              pw 时会提示输入，密码不会留在 shell 历史和 ps 里）
  ui [on|off]            网页界面地址：开启时列出局域网地址，否则给出 SSH 隧道
其它
  logs [-n 100] [-f]     最近的代理程序和内核日志；-f 持续显示新日志，
                         按 Ctrl-C 结束
  upgrade [--force]      重新安装最新版本（保留设置）
  uninstall [--purge]    卸载 Quorlan（--purge 同时删除账号数据）
  version                显示版本

全局选项：--lang en|zh，--yes（不提示），
  --json（status、nodes、test、logs、mode 和 set 列表以 JSON 输出）
)TEXT";

}  // namespace

// A single En() check picks both the header and the body, so the two never mix languages. With the
// version taken from platform::kVersion, the result is the header line, a blank line, and then the
// chosen help text ending in a newline.
std::string serverUsage() {
  std::string text = En() ? "Quorlan server edition " : "Quorlan 服务器版 ";
  text += platform::kVersion;
  text += "\n";
  text += En() ? kEnglish : kChinese;
  return text;
}

}  // namespace quorlan::agent::server
