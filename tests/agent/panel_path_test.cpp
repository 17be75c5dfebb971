// The path a user takes, against the account panel on real servers: sign
// in (which fetches the plan), connect, see the status. The panel runs on
// Python's http.server and behind nginx (gzip on), both over HTTPS with a
// run-time test CA that the agent trusts through its endpoints file; the
// daemon, the stand-in core and the servers all run inside private
// namespaces.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/process.h"
#include "fakes/test_ca.h"
#include "support/namespace.h"

namespace quorlan::agent {
namespace {

using namespace std::chrono_literals;

// Reads the whole file as text, so the PEM material can be handed to the script as text and
// written back inside its own temporary directory.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each step prints a key=value line, and that text is all the C++ side checks. FRONT=nginx adds
// --nginx --gzip to the hosts start; any other value starts the plain server. The API and
// subscribe bases both point at the one base the hosts wrote, and ca_file makes the agent trust
// the test CA. The socket wait and the status poll each give up after 100 tries of 0.1 s. If the
// core never runs, the last status reply is what gets printed, and the check below fails on it.
constexpr const char* kScript = R"SH(
  w=$(mktemp -d)
  printf '%s\n' "$CA_PEM" > "$w/ca.pem"
  printf '%s\n' "$CERT_PEM" > "$w/cert.pem"
  printf '%s\n' "$KEY_PEM" > "$w/key.pem"
  cat > "$w/plan.yaml" <<'PLAN'
proxies:
  - {name: node-a, type: ss, server: 192.0.2.10, port: 8388, cipher: aes-128-gcm, password: pw}
proxy-groups:
  - {name: Proxy, type: select, proxies: [node-a]}
rules:
  - MATCH,Proxy
PLAN
  front=""
  [ "$FRONT" = nginx ] && front="--nginx --gzip"
  "$HOSTS" start "$w/hosts" --plan "$w/plan.yaml" --cert "$w/cert.pem" --key "$w/key.pem" $front || exit 1
  base=$(cat "$w/hosts/base")
  echo "base=$base"
  printf '{"api_bases":["%s"],"subscribe_bases":["%s"],"subscribe_path":"subscribes","release_base":"https://127.0.0.1:9/openwrt/latest","ca_file":"%s"}\n' \
    "$base" "$base" "$w/ca.pem" > "$w/endpoints.json"
  QUORLAN_PLATFORM=server QUORLAN_ENDPOINTS="$w/endpoints.json" QUORLAN_LOGFILE="$w/agent.log" QUORLAN_LOG_STDERR=0 \
    "$AGENT" run -dir "$w/state" -sock "$w/q.sock" -mihomo "$STANDIN" -www "$w/www" &
  pid=$!
  for i in $(seq 100); do test -S "$w/q.sock" && break; sleep 0.1; done
  api() {
    curl -sS --max-time 60 --unix-socket "$w/q.sock" -X "$1" -H 'X-Quorlan-UI: 1' \
      -H 'Content-Type: application/json' ${3:+--data "$3"} "http://localhost$2"
  }
  echo "login=$(api POST '/api/login?wait=1' '{"email":"user@example.com","password":"correct horse"}')"
  echo "connect=$(api POST '/api/connect?wait=1' '{}')"
  # The core comes up in the background after connect.
  for i in $(seq 100); do
    status=$(api GET /api/status)
    case $status in *'"core_running":true'*) break ;; esac
    sleep 0.1
  done
  echo "status=$status"
  kill -TERM $pid; wait $pid; echo "rc=$?"
  "$HOSTS" stop "$w/hosts"
  grep -E 'ERROR|WARN' "$w/agent.log" | head -20
  rm -rf "$w")SH";

TEST(PanelPath, SignInDownloadAndConnectOverHTTPS) {
  if (!quorlan::testing::IsRoot()) GTEST_SKIP() << "needs root for private namespaces";
  // One CA for both rounds, made before the loop, so each front serves a certificate from the same
  // root.
  fakes::TestCA ca;
  for (std::string front : {"http.server", "nginx"}) {
    // Failures inside the loop are labelled with the front they ran against.
    SCOPED_TRACE(front);
    Command c;
    c.argv = quorlan::testing::PrivateNamespaceShell(kScript);
    // The binary paths come from build-time macros; the certificate material goes as PEM text
    // rather than as paths.
    c.extraEnv = {std::string("AGENT=") + QUORLAN_AGENT_EXE, std::string("STANDIN=") + QUORLAN_STANDIN_BIN,
                  std::string("HOSTS=") + QUORLAN_SOURCE_DIR + "/tests/fakes/panel-hosts", "FRONT=" + front,
                  "CA_PEM=" + fileText(ca.CAFile()), "CERT_PEM=" + fileText(ca.CertFile()),
                  "KEY_PEM=" + fileText(ca.KeyFile())};
    // Standard error joins standard output, so script errors land in the same text the checks
    // search.
    c.combineOutput = true;
    // Leaves room for a login and a connect, each of which curl allows up to 60 s.
    c.timeout = 120s;
    auto r = SystemRunner().Run(Context::Background(), c);
    // Only the run itself must succeed here; the script's own outcome is judged by the text it
    // printed.
    ASSERT_TRUE(r) << r.error().what();
    const std::string& out = r->out;
    EXPECT_NE(out.find("base=https://127.0.0.1:"), std::string::npos) << out;
    EXPECT_NE(out.find("\"logged_in\":true"), std::string::npos) << out;
    EXPECT_NE(out.find("\"has_subscription\":true"), std::string::npos) << out;
    // Pins the status reply's leading fields in this exact order, so a reordered reply fails the
    // check.
    EXPECT_NE(out.find("status={\"logged_in\":true,\"email\":\"user@example.com\",\"connected\":true,\"core_running\":true"),
              std::string::npos)
        << out;
    // The daemon's exit status after SIGTERM, as reported by wait in the script.
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace quorlan::agent
