// The router command line against its daemon, and the self-test, as users
// run them: from the built executable, inside private namespaces.
#include <gtest/gtest.h>

#include "base/process.h"
#include "support/namespace.h"

namespace quorlan::agent {
namespace {

using namespace std::chrono_literals;
using quorlan::testing::IsRoot;
using quorlan::testing::PrivateNamespaceShell;

Outcome inNamespace(const std::string& script) {
  Command c;
  c.argv = PrivateNamespaceShell(script);
  c.combineOutput = true;
  c.timeout = 120s;
  c.extraEnv = {std::string("AGENT=") + QUORLAN_AGENT_EXE, std::string("STANDIN=") + QUORLAN_STANDIN_BIN,
                std::string("PANEL=") + QUORLAN_FAKE_PANEL};
  auto r = SystemRunner().Run(Context::Background(), c);
  EXPECT_TRUE(r);
  return r ? *r : Outcome{};
}

// Starts the fake panel, ended with the shell, and writes an endpoints
// file naming it.
const char* kPanelPrelude = R"SH(
  "$PANEL" --email u@example.com --password 'pass word 1' > /tmp/panel.out &
  panel=$!
  trap 'kill -TERM $panel $pid 2>/dev/null; wait' EXIT
  for i in $(seq 50); do grep -q '^base=' /tmp/panel.out 2>/dev/null && break; sleep 0.1; done
  base=$(sed -n 's/^base=//p' /tmp/panel.out)
  printf '{"api_bases":["%s"],"subscribe_bases":["%s"],"release_base":"https://127.0.0.1:9/openwrt/latest"}' "$base" "$base" > /tmp/endpoints.json
  export QUORLAN_ENDPOINTS=/tmp/endpoints.json
)SH";

// Three runs: the right password into /tmp/state (exit 0, a logged-in report, and a config whose
// first 40 bytes hold the profile header), a wrong password (exit 1 with a login error), and no
// password (usage text, exit 2).
TEST(RouterCli, SelftestSignsInAndWritesTheConfig) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for private namespaces";
  Outcome o = inNamespace(std::string(kPanelPrelude) + R"SH(
    "$AGENT" selftest -email u@example.com -password 'pass word 1' -dir /tmp/state; echo "rc=$?"
    head -c 40 /tmp/state/run/config.yaml; echo
    "$AGENT" selftest -email u@example.com -password wrong -dir /tmp/state2; echo "bad=$?"
    "$AGENT" selftest -email u@example.com; echo "usage=$?"
  )SH");
  EXPECT_NE(o.out.find("\"logged_in\": true"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("config written to /tmp/state/run/config.yaml"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("rc=0"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("# quorlan-profile: quorlan 1.1.49"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("[ERROR] selftest login: "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("bad=1"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("usage: quorlan-agent selftest -email <email> -password <password>"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("usage=2"), std::string::npos) << o.out;
  // The panel's own output goes to /tmp/panel.out, so any sight of the password in the merged
  // output comes from the agent.
  EXPECT_EQ(o.out.find("pass word 1"), std::string::npos) << "the password never shows";
}

TEST(RouterCli, DrivesTheDaemonWithTheLocalKey) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for private namespaces";
  Outcome o = inNamespace(std::string(kPanelPrelude) + R"SH(
    export QUORLAN_DIR=/tmp/state QUORLAN_DESIRED=/tmp/desired
    "$AGENT" status; echo "stopped=$?"
    "$AGENT" run -mihomo "$STANDIN" 2>/tmp/daemon.err &
    pid=$!
    for i in $(seq 100); do grep -q 'control api listening' /tmp/daemon.err && break; sleep 0.1; done
    "$AGENT" login -email u@example.com; echo "usage=$?"
    "$AGENT" login -email u@example.com -password 'pass word 1' >/tmp/login.out; echo "login=$?"
    "$AGENT" connect >/tmp/connect.out; echo "connect=$?"
    "$AGENT" status >/tmp/status.out; echo "status=$?"
    grep -o '"connected":true' /tmp/status.out
    "$AGENT" reload >/dev/null; echo "reload=$?"
    chmod 755 /tmp /tmp/state
    setpriv --reuid=nobody --regid=nogroup --clear-groups "$AGENT" disconnect; echo "nobody=$?"
    "$AGENT" disconnect >/tmp/disconnect.out; echo "disconnect=$?"
    grep -o '"connected":false' /tmp/disconnect.out
    cat /tmp/desired; echo
    kill -TERM $pid; wait $pid; echo "daemon=$?"
    # Every command finds the port in the settings.
    sed -i 's/"api_port": 9091/"api_port": 19191/' /tmp/state/settings.json
    "$AGENT" status 2>&1 | grep -o 'port 19191'
  )SH");
  EXPECT_NE(o.out.find("error: is the quorlan service running?"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("stopped=1"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("usage: quorlan-agent login -email <email> -password <password>"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("usage=2"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("login=0"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("connect=0"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("status=0"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"connected\":true"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("reload=0"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("{\"error\":\"control API is local-only; use LuCI\"}"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("error: cannot read /var/run/quorlan-api.key; run this command as root"), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("nobody=1"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("disconnect=0"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"connected\":false"), std::string::npos) << o.out;
  // grep's newline comes before the marker, and the `echo` after `cat` ends it, giving "\n0\n"
  // when the file holds 0.
  EXPECT_NE(o.out.find("\n0\n"), std::string::npos) << "the desired marker holds 0\n" << o.out;
  EXPECT_NE(o.out.find("daemon=0"), std::string::npos) << o.out;
  // With the port in settings changed to 19191 and no daemon left, status fails and its merged
  // error output names the new port.
  EXPECT_NE(o.out.find("\nport 19191"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace quorlan::agent
