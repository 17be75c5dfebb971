// `quorlan` as users run it, against the real server daemon with the
// stand-in core and the loopback panel fake, inside private namespaces.
#include <gtest/gtest.h>

#include "agent/server/daemon_shell.h"

namespace quorlan::agent::server {
namespace {

using quorlan::testing::IsRoot;

// Runs the whole user sequence in one namespace shell, so the daemon's state carries from step to
// step. Each command is followed by `echo name=$?`, which lets an assertion pin a message to the
// exit code printed right after it. The order matters: status and connect fail first (no daemon,
// then not signed in), and the reload, port and password steps come before the disconnect and
// logout steps that undo them.
TEST(ServerCommands, TheDemoSequence) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for private namespaces";
  Outcome o = inNamespace(R"SH(
    quorlan status; echo "stopped=$?"
    start_daemon
    quorlan connect; echo "connect-early=$?"
    echo 'pass word 1' | quorlan login u@example.com --password-stdin; echo "login=$?"
    quorlan login --email u@example.com </dev/null; echo "nopass=$?"
    quorlan connect; echo "connect=$?"
    quorlan on; echo "again=$?"
    quorlan status; echo "status=$?"
    quorlan status --json > /tmp/status.json; echo "json=$?"
    python3 -c 'import json; s=json.load(open("/tmp/status.json")); print("parsed", s["connected"], s["server"]["mixed_port"])'
    quorlan nodes; echo "nodes=$?"
    quorlan use --lang zh no-such-node; echo "nomatch=$?"
    quorlan select NODE; echo "use=$?"
    node=$(quorlan --json status >/dev/null; quorlan nodes | sed -n 's/^\* \([^ ]*\) .*/\1/p' | head -n 1)
    echo "main=$node"
    quorlan test; echo "test=$?"
    quorlan mode global; echo "mode=$?"
    quorlan st | grep '^Mode'
    quorlan set port 7899; echo "setport=$?"
    quorlan status | grep '^Proxy port'
    grep '^mixed-port:' /tmp/state/run/config.yaml
    eval "$(quorlan env)"; echo "env: $http_proxy"
    quorlan set | grep '^  port'
    quorlan logs -n 3 | head -n 1
    # The commands that print data, with --json; `mode` without a word.
    quorlan set password proxy-pass-1 >/dev/null
    json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }
    quorlan nodes --json | json '"nodes-json", d["GLOBAL"]["type"], "node-a" in d'
    quorlan --json nodes proxy | json '"group-json", d["name"], d["now"]'
    quorlan test --json proxy 2>/dev/null | json '"test-json", d["group"], sorted(d["delays"])'
    quorlan logs -n 2 --json | json '"logs-json", len(d["agent"]), type(d["core"]).__name__'
    quorlan set --json | json '"set-json", d["settings"]["mixed_port"], d["settings"]["proxy_password_set"],
                                 d["webui"]["enabled"]'
    echo "secrets shown: $(quorlan set --json | grep -c -e proxy-pass-1 -e controller_secret)"
    quorlan mode; echo "mode-shown=$?"
    quorlan mode --json
    quorlan mode --lang zh
    # logs -f until Ctrl-C, as a terminal sends it (a shell starts a
    # background job with SIGINT ignored).
    python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])' quorlan logs -f -n 1 >/tmp/follow.out 2>&1 &
    follower=$!
    for i in $(seq 100); do grep -q '== new lines' /tmp/follow.out && break; sleep 0.1; done
    quorlan reload >/dev/null 2>&1
    for i in $(seq 100); do grep -q 'config reloaded on request' /tmp/follow.out && break; sleep 0.1; done
    kill -INT $follower; wait $follower; echo "follow=$?"
    echo "reload lines: $(sed -n '/== new lines/,$p' /tmp/follow.out | grep -c 'config reloaded on request')"
    # The agent line shown before following is not printed again.
    shown=$(sed -n 2p /tmp/follow.out); echo "shown once: $(grep -cxF "$shown" /tmp/follow.out)"
    quorlan disconnect; echo "disconnect=$?"
    quorlan nodes; echo "nodes-off=$?"
    quorlan logout; echo "logout=$?"
    quorlan status | grep '^Account'
    chmod 755 /run/quorlan 2>/dev/null
    setpriv --reuid=nobody --regid=nogroup --clear-groups quorlan status; echo "nobody=$?"
    stop_daemon
  )SH");
  // The output joins stdout and stderr (combineOutput), so error lines land just before their
  // `name=$?` marker, and one search string can cover both.
  const std::string& out = o.out;
  // Before start_daemon, `quorlan status` has no socket to talk to, so it reports the service as
  // not running and exits 1.
  expectIn(out, "error: the Quorlan service is not running: ");
  expectIn(out, "stopped=1");
  expectIn(out, "error: not signed in: run sudo quorlan login first\nconnect-early=1");
  // Login with the password on stdin prints a progress line, the account and a hint for the next
  // step, then exits 0. Login without a password fails with the hint about --password-stdin.
  expectIn(out, "Signing in and downloading the subscription (can take a minute or two on slow links)...\n");
  expectIn(out, "✓ Signed in as u@example.com\n");
  expectIn(out, "Next: sudo quorlan connect to start the proxy\nlogin=0");
  expectIn(out, "error: pass the password with --password-stdin (or -password, which stays in shell history)\nnopass=1");
  // The first connect reports port 7890. The second connect, sent as `on`, only says it is already
  // connected and still exits 0.
  expectIn(out, "Connecting...\n✓ Connected\n  Proxy: 127.0.0.1:7890 (HTTP / SOCKS5)\n");
  expectIn(out, "connect=0");
  expectIn(out, "Already connected (see quorlan status)\nagain=0");
  // The status screen: version line, account, connection, mode, the chain from the main group to
  // its node, and the proxy port.
  expectIn(out, "Quorlan server edition 1.1.49 (core ");
  expectIn(out, "\nAccount       u@example.com\n");
  expectIn(out, "\nConnection    ● connected\n");
  expectIn(out, "\nMode          rule\n");
  expectIn(out, "\nNode          Proxy → node-a\n");
  expectIn(out, "✓ Proxy → node-a\nuse=0");
  expectIn(out, "\nProxy port    127.0.0.1:7890 (HTTP / SOCKS5, this host only)\n");
  expectIn(out, "status=0");
  // The python line reads the file written by `status --json` and prints the `connected` flag and
  // `server.mixed_port`, here True and 7890.
  expectIn(out, "parsed True 7890");
  expectIn(out, "* marks the main group.");
  expectIn(out, "nodes=0");
  // `--lang zh` after the subcommand switches the error text to Chinese for that one call. An
  // unmatched node still exits 1.
  expectIn(out, "错误：没有找到节点“no-such-node”（quorlan nodes 查看列表）\nnomatch=1");
  // `node=` holds the first starred line of `quorlan nodes`, cut by sed. An empty value would mean
  // that no group was marked as the main one.
  EXPECT_EQ(out.find("main=\n"), std::string::npos) << out;
  expectIn(out, "test=0");
  expectIn(out, "✓ Mode: global\nmode=0");
  expectIn(out, "Mode          global\n");
  expectIn(out, "== agent log ==\n");
  // Each `--json` output goes through python. The checks are: GLOBAL is a Selector and node-a is a
  // key; the Proxy group is on node-a; test results are keyed by node; `logs` gives 2 agent lines
  // and a list for the core.
  expectIn(out, "nodes-json Selector True\n");
  expectIn(out, "group-json Proxy node-a\n");
  expectIn(out, "test-json Proxy ['node-a']\n");
  expectIn(out, "logs-json 2 list\n");
  // set --json shows the port changed earlier (7899) and that a proxy password is set, while the
  // web UI is still off.
  expectIn(out, "set-json 7899 True False\n");
  // `grep -c` counts the lines that hold the proxy password or the key controller_secret. 0 means
  // set --json shows neither.
  expectIn(out, "secrets shown: 0\n");
  // `mode` with no word prints the current mode in three forms: plain text, `--json`, and Chinese.
  expectIn(out, "Mode: global\nmode-shown=0\n{\"mode\":\"global\"}\n代理模式：全局（global）\n");
  expectIn(out, "follow=0\nreload lines: 1\nshown once: 1\n");
  // set port saves the setting and reloads the core. The new port then shows in status, in the
  // generated config.yaml, in `quorlan env` and in `quorlan set`.
  expectIn(out, "✓ Saved\n  The core was reloaded with the new settings\nsetport=0");
  expectIn(out, "Proxy port    127.0.0.1:7899 (HTTP / SOCKS5, this host only)\n");
  expectIn(out, "\nmixed-port: 7899\n");
  expectIn(out, "env: http://127.0.0.1:7899\n");
  expectIn(out, "  port           7899\n");
  expectIn(out, "Proxy stopped\ndisconnect=0");
  // Once disconnected, `nodes` refuses and exits 1.
  expectIn(out, "error: not connected: run quorlan connect first\nnodes-off=1");
  expectIn(out, "Signed out; the proxy is stopped\nlogout=0");
  expectIn(out, "Account       not signed in (quorlan login)\n");
  // chmod 755 lets the nobody user enter /run/quorlan. Its status call then fails with the
  // permission message and exits 1.
  expectIn(out, "error: permission denied: run as root (or join the quorlan group: ");
  expectIn(out, "nobody=1");
}

// Checks the web UI settings through the real daemon. A password that is too short and a port that
// clashes with the proxy port are refused. The accepted values show up in status --json, but the
// password never reaches the state file or the log.
TEST(ServerCommands, WebUISettingsReachTheDaemon) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for private namespaces";
  Outcome o = inNamespace(R"SH(
    start_daemon
    quorlan set webui on </dev/null; echo "nopassword=$?"
    quorlan set webui-password short; echo "short=$?"
    quorlan set webui-password 'web pass 123'; echo "password=$?"
    quorlan set webui-port 7890; echo "proxyport=$?"
    quorlan set webui on; echo "on=$?"
    quorlan ui; echo "ui=$?"
    quorlan status --json | python3 -c 'import json,sys; w=json.load(sys.stdin)["server"]["webui"]; print("webui", w["enabled"], w["password_set"], w["port"])'
    grep -c 'web pass 123' /tmp/state/webui.json /tmp/agent.log
    stop_daemon
  )SH");
  const std::string& out = o.out;
  // 'short' has 5 characters, below the 8-128 range named in the message.
  expectIn(out, "error: the web password must be 8-128 characters of printable text\nshort=1");
  expectIn(out, "password=0");
  // 7890 is the current proxy port, so the web UI cannot use it.
  expectIn(out, "error: port 7890 is the proxy port; pick another one for the web UI\nproxyport=1");
  expectIn(out, "on=0");
  expectIn(out, "ui=0");
  // The refused 7890 did not replace the web UI port. It stays 19091, next to enabled and
  // password_set both True.
  expectIn(out, "webui True True 19091");
  // With several files, `grep -c` prints path:count for each. Both counts are 0, so the password
  // text is in neither the saved web UI file nor the agent log.
  expectIn(out, "/tmp/state/webui.json:0\n/tmp/agent.log:0");
  // Turning the web UI on before any password is set, with stdin empty, must not exit 0. Only the
  // exit code is checked, not the message.
  EXPECT_EQ(out.find("nopassword=0"), std::string::npos) << out;
}

}  // namespace
}  // namespace quorlan::agent::server
