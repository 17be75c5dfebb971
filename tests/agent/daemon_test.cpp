// The executable as users run it: exit statuses, texts, daemon start and stop.
#include <gtest/gtest.h>

#include "base/process.h"
#include "support/namespace.h"
#include "support/tempdir.h"

namespace quorlan::agent {
namespace {

using namespace std::chrono_literals;
using quorlan::testing::IsRoot;
using quorlan::testing::PrivateNamespaceShell;

// Runs the built agent binary with the given arguments, the caller's extra environment entries and
// a 30-second limit, and returns its exit status and captured stdout and stderr. Every call also
// passes QUORLAN_LOG_STDERR with an empty value.
Outcome runAgent(std::vector<std::string> args, std::vector<std::string> env = {}) {
  Command c;
  c.argv = {QUORLAN_AGENT_EXE};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.extraEnv = std::move(env);
  c.extraEnv.push_back("QUORLAN_LOG_STDERR=");
  c.timeout = 30s;
  auto r = SystemRunner().Run(Context::Background(), c);
  EXPECT_TRUE(r);
  // When the runner itself fails, the EXPECT above records it and an empty Outcome comes back. The
  // caller's checks then fail on its fields instead of dereferencing an empty result.
  return r ? *r : Outcome{};
}

// Each case runs the router edition with one argument list and checks the exact exit status, the
// exact stdout and the start of stderr. The version spellings print to stdout with status 0. A
// missing or unknown command prints the command list with status 2. run's flag help and flag
// errors go to stderr.
TEST(Executable, RouterCommandLineExitStatuses) {
  const std::string router = "QUORLAN_PLATFORM=openwrt";
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* out;      // exact stdout
    const char* errHead;  // stderr starts with
  } cases[] = {
      {{"-v"}, 0, "1.1.49\n", ""},
      {{"--version"}, 0, "1.1.49\n", ""},
      {{"version"}, 0, "1.1.49\n", ""},
      {{"-v", "run"}, 0, "1.1.49\n", ""},
      {{}, 2, "", "quorlan-agent <command>\n\nCommands:\n"},
      {{"help"}, 2, "", "quorlan-agent <command>\n"},
      {{"Status"}, 2, "", "quorlan-agent <command>\n"},
      {{"run", "-h"}, 0, "", "Usage of run:\n"},
      {{"run", "-nosuch"}, 2, "", "flag provided but not defined: -nosuch\nUsage of run:\n"},
  };
  for (const auto& c : cases) {
    Outcome o = runAgent(c.args, {router});
    // Labels failures with the first two arguments: {"run", "-nosuch"} becomes "run -nosuch",
    // {"-v"} stays "-v", and an empty list becomes "(none)".
    std::string name = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(o.exitCode, c.exit) << name;
    EXPECT_EQ(o.out, c.out) << name;
    // An empty errHead matches any stderr, so the version cases leave stderr unchecked.
    EXPECT_TRUE(o.err.starts_with(c.errHead)) << name << ": " << o.err;
  }
}

// The server edition accepts the same version word but has its own front end, with global options,
// a language taken from the environment, and usage printed when no command is given.
TEST(Executable, ServerFrontEnd) {
  const std::string server = "QUORLAN_PLATFORM=server";
  Outcome o = runAgent({"version"}, {server});
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_EQ(o.out, "1.1.49\n");
  // The test captures output through a pipe rather than a terminal, so a bare invocation prints
  // usage and exits 0. LANG=en_US.UTF-8 selects the English banner.
  o = runAgent({}, {server, "LANG=en_US.UTF-8"});
  EXPECT_EQ(o.exitCode, 0) << "not a terminal: usage, status 0";
  EXPECT_TRUE(o.out.starts_with("Quorlan server edition 1.1.49\n")) << o.out;
  // --json is taken as a global option rather than a command, and LANG=C falls back to the Chinese
  // banner.
  o = runAgent({"--json"}, {server, "LANG=C"});
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_TRUE(o.out.starts_with("Quorlan 服务器版 1.1.49\n")) << o.out;
  // After "--" no more global options are read, so "--json" becomes the command word and is
  // refused with status 2.
  o = runAgent({"--", "--json"}, {server, "LANG=en_US.UTF-8"});
  EXPECT_EQ(o.exitCode, 2);
  EXPECT_EQ(o.err, "unknown command: --json\nall commands: quorlan help\n");
  o = runAgent({"run", "-nosuch"}, {server});
  EXPECT_EQ(o.exitCode, 2);
  // --en picks English before the command, and run -h lists the socket flag with its default on
  // stderr.
  o = runAgent({"--en", "run", "-h"}, {server});
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_NE(o.err.find("control socket (CLI + web UI via ssh -L) (default \"/run/quorlan/quorlan.sock\")"),
            std::string::npos)
      << o.err;
}

// The daemons write their default log and marker paths under /tmp and /run,
// so they run inside private namespaces.
Outcome inNamespace(const std::string& script, std::chrono::seconds timeout = 60s) {
  // Runs a shell script through PrivateNamespaceShell with stdout and stderr merged into o.out,
  // because the tests search the daemon's stderr and the script's own echoes alike. The script
  // reaches the binaries through $AGENT, $STANDIN and $PANEL.
  Command c;
  c.argv = PrivateNamespaceShell(script);
  c.combineOutput = true;
  c.timeout = timeout;
  c.extraEnv = {std::string("AGENT=") + QUORLAN_AGENT_EXE, std::string("STANDIN=") + QUORLAN_STANDIN_BIN,
                std::string("PANEL=") + QUORLAN_FAKE_PANEL};
  auto r = SystemRunner().Run(Context::Background(), c);
  EXPECT_TRUE(r);
  return r ? *r : Outcome{};
}

// Starts the router daemon in the background and waits up to five seconds (50 polls of 0.1 s) for
// "started" on its stderr. It then sends SIGTERM and expects exit status 0, a shutdown log line,
// and a device key file in the state directory.
TEST(Daemon, RouterStartsAndStopsOnSigterm) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for private namespaces";
  Outcome o = inNamespace(R"(
    "$AGENT" run -dir /tmp/state -addr 127.0.0.1:19091 -mihomo /tmp/none 2>/tmp/err &
    pid=$!
    for i in $(seq 50); do grep -q started /tmp/err && break; sleep 0.1; done
    kill -TERM $pid; wait $pid; echo "rc=$?"
    cat /tmp/err; test -s /tmp/state/.devkey && echo key-made; grep -c started /tmp/quorlan.log)");
  // rc is the status that wait reports for the daemon. A process killed by SIGTERM would show 143,
  // so 0 means the signal led to a normal exit.
  EXPECT_NE(o.out.find("rc=0"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("[INFO] shutting down"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("key-made"), std::string::npos) << o.out;
}

// /tmp/file is made as a regular file, so creating /tmp/file/state fails for both editions. Each
// must exit with status 1.
TEST(Daemon, StoreFailureExitsWithStatusOne) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for private namespaces";
  Outcome o = inNamespace(R"(
    touch /tmp/file
    "$AGENT" run -dir /tmp/file/state; echo "router=$?"
    QUORLAN_PLATFORM=server "$AGENT" run -dir /tmp/file/state -sock /run/q/q.sock; echo "server=$?")");
  // One matching line is enough here; the check does not tell which of the two runs wrote it.
  EXPECT_NE(o.out.find("[ERROR] store: mkdir /tmp/file: not a directory"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("router=1"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("server=1"), std::string::npos) << o.out;
}

// With QUORLAN_LOGFILE set and QUORLAN_LOG_STDERR=0, the server daemon is awaited through its log
// file. It must log the core and state paths it was given and create the state directory with mode
// 700.
TEST(Daemon, ServerSetsItsEnvironmentAndStops) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for private namespaces";
  Outcome o = inNamespace(R"(
    mkdir -p /tmp/install && touch /tmp/install/mihomo
    QUORLAN_PLATFORM=server QUORLAN_LOGFILE=/tmp/agent.log QUORLAN_LOG_STDERR=0 \
      "$AGENT" run -dir /tmp/state -sock /run/quorlan/quorlan.sock -mihomo /tmp/install/mihomo &
    pid=$!
    for i in $(seq 50); do grep -q 'server edition' /tmp/agent.log 2>/dev/null && break; sleep 0.1; done
    kill -TERM $pid; wait $pid; echo "rc=$?"
    cat /tmp/agent.log; stat -c 'mode=%a' /tmp/state)");
  EXPECT_NE(o.out.find("rc=0"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("[INFO] server edition: core /tmp/install/mihomo, state /tmp/state"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("[INFO] shutting down"), std::string::npos) << o.out;
  // stat prints the octal permissions without a leading zero, so 700 means access for the owner
  // only.
  EXPECT_NE(o.out.find("mode=700"), std::string::npos) << o.out;
}

// A server daemon in the namespace with its web UI on port 19092 (web
// password "lan-password-1"), up and listening.
constexpr const char* kServerWithWebUI = R"SH(
    mkdir -p /tmp/install /tmp/state && touch /tmp/install/mihomo && chmod 700 /tmp/state
    python3 - <<'PY'
import base64, hashlib, json, os
salt = os.urandom(16)
key = hashlib.pbkdf2_hmac("sha256", b"lan-password-1", salt, 120000, 32)
b64 = lambda b: base64.b64encode(b).decode().rstrip("=")
rec = {"enabled": True, "port": 19092, "hash": "pbkdf2-sha256$120000$%s$%s" % (b64(salt), b64(key))}
fd = os.open("/tmp/state/webui.json", os.O_WRONLY | os.O_CREAT, 0o600)
os.write(fd, json.dumps(rec).encode())
os.close(fd)
PY
    QUORLAN_PLATFORM=server QUORLAN_LOGFILE=/tmp/agent.log QUORLAN_LOG_STDERR=0 \
      "$AGENT" run -dir /tmp/state -sock /run/quorlan/quorlan.sock -mihomo /tmp/install/mihomo &
    pid=$!
    for i in $(seq 100); do grep -q 'webui: listening' /tmp/agent.log 2>/dev/null && break; sleep 0.1; done
)SH";

TEST(Daemon, ServerWebUIServesLANSourcesOnly) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for private namespaces";
  Outcome o = inNamespace(R"SH(
    ip link add lan0 type veth peer name lan1 && ip link set lan1 up && ip link set lan0 up
    for a in 192.168.77.1/24 192.168.77.10/24 198.51.100.10/24 100.64.1.2/10; do ip addr add $a dev lan0; done
)SH" + std::string(kServerWithWebUI) + R"SH(
    curl -s -o /dev/null -w 'lan=%{http_code}\n' --interface 192.168.77.10 -H 'X-Quorlan-UI: 1' \
      http://192.168.77.1:19092/api/status
    curl -s -o /dev/null -w 'public=%{http_code}\n' --interface 198.51.100.10 http://192.168.77.1:19092/
    curl -s -o /dev/null -w 'cgnat=%{http_code}\n' --interface 100.64.1.2 -H 'X-Quorlan-UI: 1' \
      http://192.168.77.1:19092/api/status
    curl -s --unix-socket /run/quorlan/quorlan.sock -H 'X-Quorlan-UI: 1' http://localhost/api/webui; echo
    python3 - <<'PY'
import http.client, json
def call(method, path, body=None, headers={}):
    c = http.client.HTTPConnection("192.168.77.1", 19092, timeout=10, source_address=("192.168.77.10", 0))
    c.request(method, path, body=body, headers={"X-Quorlan-UI": "1", **headers})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r, data
r, data = call("POST", "/api/webui/login", json.dumps({"password": "lan-password-1"}))
cookie = (r.getheader("Set-Cookie") or "").split(";")[0]
key = json.loads(data).get("key", "")
r, data = call("GET", "/api/status", None, {"Cookie": cookie, "X-Quorlan-Web-Key": key})
print("signedin=%d session=%s" % (r.status, json.loads(data).get("webui_session")))
r, data = call("POST", "/api/webui", json.dumps({"enabled": False}), {"Cookie": cookie, "X-Quorlan-Web-Key": key})
print("switch=%d %s" % (r.status, json.loads(data).get("error")))
PY
    stat -c 'sessions=%a' /tmp/state/webui_sessions.json
    kill -TERM $pid; wait $pid; echo "rc=$?"
    cat /tmp/agent.log)SH");
  // A LAN request without a session reaches the handler and gets 401.
  EXPECT_NE(o.out.find("lan=401"), std::string::npos) << o.out;
  // curl reports 000 when no HTTP response arrived, so the public source gets no answer at all
  // rather than an error status.
  EXPECT_NE(o.out.find("public=000"), std::string::npos) << o.out;
  // Printed by the curl over the control socket, which reports the web UI's listener state.
  EXPECT_NE(o.out.find("\"listening\":true"), std::string::npos) << o.out;
  // The login's Set-Cookie value and returned key together authorize /api/status, which then
  // reports webui_session as true (Python prints it as True).
  EXPECT_NE(o.out.find("signedin=200 session=True"), std::string::npos) << o.out;
  // The sessions file is kept with read and write for the owner only.
  EXPECT_NE(o.out.find("sessions=600"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("cgnat=401"), std::string::npos) << o.out;
  // Even a signed-in web session gets 403 when it tries to switch the web UI off. The error text
  // says such changes are made only on the server's command line.
  EXPECT_NE(o.out.find("switch=403 网页界面的开关、端口和密码只能在服务器的命令行里修改"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("[INFO] webui: signed in from 192.168.77.10"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("rc=0"), std::string::npos) << o.out;
  // Started once the control socket is up.
  const size_t control = o.out.find("control socket listening");
  const size_t web = o.out.find("[INFO] webui: listening on port 19092 (LAN sources only)");
  EXPECT_NE(web, std::string::npos) << o.out;
  EXPECT_LT(control, web) << o.out;
  // No error line may appear anywhere in the output of the run.
  EXPECT_EQ(o.out.find("[ERROR]"), std::string::npos) << o.out;
}

// A hundred wrong web passwords within ten minutes, four from each of 25
// LAN sources (none locked out on its own), pause sign-in for every source:
// one that failed before and one that never failed are both refused, the
// right password unchecked.
TEST(Daemon, ServerWebUISignInDuringTheGlobalPause) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for private namespaces";
  // Addresses .10 to .40 are added. The script sends four wrong passwords from each of .10 to .34
  // (25 sources × 4 = 100 failures). It then tries the right password from .10, which failed
  // before, and from .40, which never did.
  Outcome o = inNamespace(R"SH(
    ip link add lan0 type veth peer name lan1 && ip link set lan1 up && ip link set lan0 up
    ip addr add 192.168.77.1/24 dev lan0
    for i in $(seq 10 40); do ip addr add 192.168.77.$i/24 dev lan0; done
)SH" + std::string(kServerWithWebUI) + R"SH(
    python3 - <<'PY'
import http.client, json
def sign_in(src, password):
    c = http.client.HTTPConnection("192.168.77.1", 19092, timeout=30, source_address=(src, 0))
    c.request("POST", "/api/webui/login", body=json.dumps({"password": password}), headers={"X-Quorlan-UI": "1"})
    r = c.getresponse()
    data = json.loads(r.read())
    c.close()
    return r.status, data
codes = {}
for i in range(10, 35):
    for _ in range(4):
        status, _ = sign_in("192.168.77.%d" % i, "wrong-password")
        codes[status] = codes.get(status, 0) + 1
print("wrong=%s" % sorted(codes.items()))
status, data = sign_in("192.168.77.10", "lan-password-1")
print("failed-before=%d %s" % (status, data.get("retry_after", 0) > 500))
status, data = sign_in("192.168.77.40", "lan-password-1")
print("fresh=%d %s %s" % (status, data.get("retry_after", 0) > 500, "key" in data))
PY
    kill -TERM $pid; wait $pid; echo "rc=$?"
    grep 'sign-in paused' /tmp/agent.log)SH",
                          240s);  // a hundred password checks on a busy machine
  // The 100th failure itself gets the pause.
  EXPECT_NE(o.out.find("wrong=[(403, 99), (429, 1)]"), std::string::npos) << o.out;
  // The source that failed before is refused with 429 and a retry_after above 500, whatever
  // password it sends.
  EXPECT_NE(o.out.find("failed-before=429 True"), std::string::npos) << o.out;
  // The fresh source is refused too, and the reply carries no key, so no session was handed out.
  EXPECT_NE(o.out.find("fresh=429 True False"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("[WARN] webui: 100 wrong passwords within 10m0s; sign-in paused until they age out"),
            std::string::npos)
      << o.out;
  // The daemon still stops cleanly after the pause.
  EXPECT_NE(o.out.find("rc=0"), std::string::npos) << o.out;
}

TEST(Daemon, ServerWebUICapsConnections) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for private namespaces";
  // Raw TCP connections are opened and never sent anything. 32 from .10 fill that source's share,
  // so the 33rd is dropped. Seven more sources bring the held total to 32 × 8 = 256, so a 257th
  // from a ninth source is dropped as well. Closing one held connection lets a new one get an HTTP
  // reply.
  Outcome o = inNamespace(R"SH(
    ip link add lan0 type veth peer name lan1 && ip link set lan1 up && ip link set lan0 up
    ip addr add 192.168.77.1/24 dev lan0
    for i in $(seq 10 18); do ip addr add 192.168.77.$i/24 dev lan0; done
)SH" + std::string(kServerWithWebUI) + R"SH(
    python3 - <<'PY'
import socket, time
def dial(src):
    s = socket.socket()
    s.bind((src, 0))
    s.connect(("192.168.77.1", 19092))
    s.settimeout(3)
    return s
def dropped(s):
    try:
        return s.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True
held = [dial("192.168.77.10") for _ in range(32)]
extra = dial("192.168.77.10")
print("33rd-dropped=%s" % dropped(extra))
for i in range(11, 18):
    held += [dial("192.168.77.%d" % i) for _ in range(32)]
time.sleep(0.3)
last = dial("192.168.77.18")
print("257th-dropped=%s" % dropped(last))
held.pop().close()
time.sleep(0.3)
again = dial("192.168.77.18")
again.sendall(b"GET / HTTP/1.1\r\nHost: 192.168.77.1:19092\r\nConnection: close\r\n\r\n")
print("after-release=%s" % again.recv(12).decode())
for s in held + [extra, last, again]:
    s.close()
PY
    kill -TERM $pid; wait $pid; echo "rc=$?")SH");
  // dropped() counts an empty read or a reset within three seconds as the server closing the
  // socket. A read timeout means the connection was still held open.
  EXPECT_NE(o.out.find("33rd-dropped=True"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("257th-dropped=True"), std::string::npos) << o.out;
  // recv(12) reads "HTTP/1.1 " plus a three-digit status, so only the start of the status line is
  // checked, not the code.
  EXPECT_NE(o.out.find("after-release=HTTP/1.1 "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("rc=0"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace quorlan::agent

namespace quorlan::agent {
namespace {

// Over its control socket, the server daemon must answer requests carrying the UI header with a
// status showing the server platform and an authorized caller. It must refuse requests without
// that header or with a LAN Host header. On SIGTERM it must remove the socket and leave no core
// process behind.
TEST(Daemon, ServerServesTheControlSocketAndCleansUp) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for private namespaces";
  // The [s] in the pgrep pattern stops it from matching this script's own command line, which
  // contains the pattern text but not the plain path.
  Outcome o = inNamespace(std::string("STANDIN=") + QUORLAN_STANDIN_BIN + R"SH(
    QUORLAN_PLATFORM=server QUORLAN_LOGFILE=/tmp/agent.log QUORLAN_LOG_STDERR=0 \
      "$AGENT" run -dir /tmp/srvtest -sock /run/quorlan/quorlan.sock -mihomo "$STANDIN" &
    pid=$!
    for i in $(seq 100); do test -S /run/quorlan/quorlan.sock && break; sleep 0.1; done
    echo "ui=$(curl -s --unix-socket /run/quorlan/quorlan.sock -H 'X-Quorlan-UI: 1' http://localhost/api/status)"
    echo "noheader=$(curl -s -o /dev/null -w '%{http_code}' --unix-socket /run/quorlan/quorlan.sock http://localhost/api/status)"
    echo "lanhost=$(curl -s -o /dev/null -w '%{http_code}' --unix-socket /run/quorlan/quorlan.sock -H 'X-Quorlan-UI: 1' -H 'Host: 192.168.1.2' http://localhost/)"
    stat -c 'mode=%a' /run/quorlan/quorlan.sock
    kill -TERM $pid; wait $pid; echo "rc=$?"
    test -e /run/quorlan/quorlan.sock && echo socket-left || echo socket-removed
    pgrep -f "[s]rvtest/run/config.yaml" >/dev/null && echo core-left || echo no-core-left)SH");
  EXPECT_NE(o.out.find(R"("platform":"server")"), std::string::npos) << o.out;
  // Over the socket, the UI header alone is enough to be authorized.
  EXPECT_NE(o.out.find(R"("authorized":true)"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("noheader=403"), std::string::npos) << o.out;
  // A Host header naming a LAN address is refused even over the local socket.
  EXPECT_NE(o.out.find("lanhost=403"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("rc=0"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("socket-removed"), std::string::npos) << o.out;
  // No process whose command line names run/config.yaml in the state directory may remain after
  // the daemon exits.
  EXPECT_NE(o.out.find("no-core-left"), std::string::npos) << o.out;
}

// Each edition's daemon, signed in and connected, with a core that does not
// end with its parent (as the real one does not): each restart logs its own
// reason, and SIGTERM shuts the daemon down cleanly, leaving no core and no
// socket behind. The server edition starts as its installed service does:
// no -mihomo, both core builds beside the executable, so the daemon runs the
// fast build's `-v` (with a time limit) before it serves.
TEST(Daemon, StopEndsTheCoreOnEveryEdition) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for private namespaces";
  // Holds an edition, the restart commands for that edition's CLI, and the log lines those
  // commands and the start-up must produce.
  struct Case {
    const char* edition;
    const char* restarts;  // the edition's restart commands, run while connected
    std::vector<std::string> logged;
  } cases[] = {
      {"openwrt",
       "quorlan-agent reconnect -network; quorlan-agent reconnect",
       {"[INFO] reconnect: restarting core (network change)\n",
        "[INFO] reconnect: restarting core (requested by a user)\n"}},
      {"fnos", "quorlan-agent reconnect -network", {"[INFO] reconnect: restarting core (network change)\n"}},
      {"server",
       "quorlan restart",
       {"[INFO] server edition: core /tmp/opt/quorlan/mihomo, state /tmp/state\n",
        "[INFO] reconnect: restarting core (requested by a user)\n"}},
  };
  // Each edition runs in a fresh namespace. A fake panel is started and its base URL written into
  // an endpoints file, the daemon signs in and connects, the restart commands run, and then
  // SIGTERM is sent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edition);
    Outcome o = inNamespace(std::string("edition=") + c.edition + "\nrestarts='" + c.restarts + "'\n" + R"SH(
      export MIHOMO_STANDIN_OUTLIVE_PARENT=1 MIHOMO_STANDIN_NO_TUN=1
      "$PANEL" --email u@example.com --password 'pass word 1' >/tmp/panel.out &
      for i in $(seq 100); do grep -q '^base=' /tmp/panel.out 2>/dev/null && break; sleep 0.1; done
      base=$(sed -n 's/^base=//p' /tmp/panel.out)
      printf '{"api_bases":["%s"],"subscribe_bases":["%s"],"release_base":"https://127.0.0.1:9/openwrt/latest"}' \
        "$base" "$base" >/tmp/endpoints.json
      export QUORLAN_PLATFORM=$edition QUORLAN_DIR=/tmp/state QUORLAN_ENDPOINTS=/tmp/endpoints.json \
        QUORLAN_LOGFILE=/tmp/quorlan.log QUORLAN_LOG_STDERR=0 PATH=/tmp/bin:$PATH
      mkdir -p /tmp/bin
      sock=
      case $edition in
        server)
          sock=/run/quorlan/quorlan.sock
          mkdir -p /tmp/opt/quorlan
          for f in quorlan mihomo mihomo-compatible; do touch /tmp/opt/quorlan/$f; done
          mount --bind "$AGENT" /tmp/opt/quorlan/quorlan
          mount --bind "$STANDIN" /tmp/opt/quorlan/mihomo
          mount --bind "$STANDIN" /tmp/opt/quorlan/mihomo-compatible
          ln -s /tmp/opt/quorlan/quorlan /tmp/bin/quorlan
          /tmp/opt/quorlan/quorlan run 2>/tmp/err &
          pid=$!
          for i in $(seq 100); do test -S $sock && break; sleep 0.1; done
          echo 'pass word 1' | quorlan login u@example.com --password-stdin >/dev/null
          quorlan connect >/dev/null; echo "connect=$?" ;;
        *)
          # The NAS renders its configuration for the default route's device.
          ip link add lan0 type veth peer name lan1 && ip link set lan1 up && ip link set lan0 up
          ip addr add 192.168.77.2/24 dev lan0 && ip route add default via 192.168.77.1
          ln -s "$AGENT" /tmp/bin/quorlan-agent
          if [ "$edition" = fnos ]; then sock=/tmp/gw.sock; fi
          export QUORLAN_SOCK=$sock
          quorlan-agent run -mihomo "$STANDIN" 2>/tmp/err &
          pid=$!
          for i in $(seq 100); do grep -q 'control api listening' /tmp/quorlan.log 2>/dev/null && break; sleep 0.1; done
          quorlan-agent login -email u@example.com -password 'pass word 1' >/dev/null
          quorlan-agent connect >/dev/null; echo "connect=$?" ;;
      esac
      core() { pgrep -f '[/]tmp/state/run/config.yaml' >/dev/null; }
      for i in $(seq 100); do core && break; sleep 0.1; done
      core && echo core-running
      eval "$restarts" >/dev/null
      kill -TERM $pid; wait $pid; echo "rc=$?"
      if [ -n "$sock" ] && [ -e "$sock" ]; then echo socket-left; fi
      core && echo core-left || echo no-core-left
      grep -v '^[0-9-]* [0-9:]* \[' /tmp/err
      cat /tmp/quorlan.log)SH");
    // connect=0 means the CLI's connect command exited 0.
    EXPECT_NE(o.out.find("connect=0"), std::string::npos) << o.out;
    // The core is found by its config path under the state directory. The [/] keeps pgrep from
    // matching the script that holds the pattern.
    EXPECT_NE(o.out.find("core-running"), std::string::npos) << o.out;
    // Each restart logged its own reason, and no other restart was logged.
    auto count = [](const std::string& text, std::string_view part) {
      size_t n = 0;
      for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
      return n;
    };
    // Sums how many expected lines mention a restart. For openwrt both lines do, giving 2. For
    // server only the second does, giving 1, since the first is the start-up line.
    size_t restarts = 0;
    for (const auto& line : c.logged) {
      EXPECT_NE(o.out.find(line), std::string::npos) << line << o.out;
      restarts += count(line, "restarting core");
    }
    // The whole output must hold exactly that many restart lines, so an unexpected extra restart
    // fails. The script's grep keeps only stderr lines that do not start with a date, time and
    // bracket, so timestamped lines on stderr add nothing to this count.
    EXPECT_EQ(count(o.out, "restarting core"), restarts) << o.out;
    EXPECT_NE(o.out.find("[INFO] shutting down"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("rc=0"), std::string::npos) << o.out;
    // Only the server and fnos runs set sock; for openwrt the script skips the socket check.
    EXPECT_EQ(o.out.find("socket-left"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("no-core-left"), std::string::npos) << o.out;
  }
}

// On the router and the NAS, an unprivileged user who made /tmp/quorlan
// before the daemon started, with a dashboard, an archive and a link to the
// state directory in it, gets none of them served or unpacked: the
// dashboard lives in /var/run/quorlan, which the daemon makes for root
// alone and which nobody can write into while it runs.
TEST(Daemon, DashboardIgnoresWhatAnotherUserPlantedInTmp) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for private namespaces";
  for (const char* edition : {"openwrt", "fnos"}) {
    SCOPED_TRACE(edition);
    // Running as uid and gid 65534, the script plants a dashboard directory, a foreign archive and
    // a symlink to the state directory under /tmp/quorlan before the daemon starts. The daemon's
    // archive path, /tmp/flash/dashboard.tgz, exists only once ours is copied there. lan() sends a
    // LAN Host header to the loopback port.
    Outcome o = inNamespace(std::string("edition=") + edition + R"SH(
      mkdir -p /tmp/src/dist /tmp/flash
      echo '<html>theirs</html>' >/tmp/src/dist/index.html && tar -czf /tmp/theirs.tgz -C /tmp/src dist
      echo '<html>ours</html>' >/tmp/src/dist/index.html && tar -czf /tmp/ours.tgz -C /tmp/src dist
      chmod 0644 /tmp/theirs.tgz
      as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "$1"; }
      as_nobody 'mkdir -p /tmp/quorlan/dashboard && echo "<html>planted</html>" >/tmp/quorlan/dashboard/index.html &&
                 cp /tmp/theirs.tgz /tmp/quorlan/dashboard.tgz && ln -s /tmp/state /tmp/quorlan/state'
      QUORLAN_PLATFORM=$edition QUORLAN_API_PORT=19091 QUORLAN_DASH_TGZ=/tmp/flash/dashboard.tgz         "$AGENT" run -dir /tmp/state -mihomo /tmp/none 2>/tmp/err &
      pid=$!
      for i in $(seq 100); do grep -q 'control api listening' /tmp/err && break; sleep 0.1; done
      lan() { curl -s -H 'Host: 192.168.1.1:19091' "http://127.0.0.1:19091$1"; }
      echo "before=$(lan /ui/ | grep -o 'planted\|theirs\|控制面板尚未下载' | head -n 1)"
      cp /tmp/ours.tgz /tmp/flash/dashboard.tgz
      echo "after=$(lan /ui/)"
      for p in /ui/settings.json /ui/.devkey /ui/../state/settings.json; do echo "$p=$(lan $p | head -c 40)"; done
      echo "runtime=$(stat -c '%U %a' /var/run/quorlan /var/run/quorlan/dashboard | tr '\n' ' ')"
      as_nobody 'touch /var/run/quorlan/x /var/run/quorlan/dashboard/x 2>/dev/null' || echo nobody-refused
      echo "planted=$(ls -A /tmp/quorlan | tr '\n' ' ')$(cat /tmp/quorlan/dashboard/index.html)"
      kill -TERM $pid; wait $pid; echo "rc=$?")SH");
    // Before any archive is in place, /ui/ shows the not-yet-downloaded message, not the planted
    // page and not the planted archive's page.
    EXPECT_NE(o.out.find("before=控制面板尚未下载"), std::string::npos) << o.out;
    // Once the archive appears at QUORLAN_DASH_TGZ, /ui/ serves its page while the daemon keeps
    // running.
    EXPECT_NE(o.out.find("after=<html>ours</html>"), std::string::npos) << o.out;
    // Names of state files under /ui/, including a ../state path, get 404.
    EXPECT_NE(o.out.find("/ui/settings.json=404 page not found"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("/ui/.devkey=404 page not found"), std::string::npos) << o.out;
    // No response body may contain the controller_secret field.
    EXPECT_EQ(o.out.find("controller_secret"), std::string::npos) << o.out;
    // The runtime directory is root's with mode 700, and the dashboard inside it is 755, so other
    // users cannot enter the parent at all.
    EXPECT_NE(o.out.find("runtime=root 700 root 755 "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("nobody-refused"), std::string::npos) << o.out;
    // The planted files are left as they were, neither removed nor overwritten.
    EXPECT_NE(o.out.find("planted=dashboard dashboard.tgz state <html>planted</html>"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("rc=0"), std::string::npos) << o.out;
  }
}

// /api/status answers 200 without a key, while /api/nodes needs local_key from
// /var/run/quorlan-api.key. With the key the request passes and fails only because no core is
// connected (502). At the end, grep -c prints file:count lines, and dropping the ":0" ones leaves
// nothing when neither file holds the key, so key-not-logged is printed.
TEST(Daemon, RouterAddrListenerFollowsTheKeyRules) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for private namespaces";
  Outcome o = inNamespace(R"SH(
    "$AGENT" run -dir /tmp/state -addr 127.0.0.1:19091 -mihomo /tmp/none 2>/tmp/err &
    pid=$!
    for i in $(seq 100); do grep -q 'control api listening' /tmp/err && break; sleep 0.1; done
    key=$(cat /var/run/quorlan-api.key)
    echo "status=$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:19091/api/status)"
    echo "nokey=$(curl -s -w ' %{http_code}' http://127.0.0.1:19091/api/nodes)"
    echo "withkey=$(curl -s -w ' %{http_code}' "http://127.0.0.1:19091/api/nodes?local_key=$key")"
    echo "logs=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:19091/api/logs?local_key=$key&n=5")"
    kill -TERM $pid; wait $pid; echo "rc=$?"
    grep -c "$key" /tmp/err /tmp/quorlan.log | grep -v ':0' || echo key-not-logged)SH");
  EXPECT_NE(o.out.find("status=200"), std::string::npos) << o.out;
  // The 401 body ends with a newline, which is why curl's " %{http_code}" follows on the next
  // line.
  EXPECT_NE(o.out.find("nokey={\"error\":\"unauthorized\"}\n 401"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("withkey={\"error\":\"not connected\"}\n 502"), std::string::npos) << o.out;
  // local_key is still found when other query parameters sit beside it.
  EXPECT_NE(o.out.find("logs=200"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("rc=0"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("key-not-logged"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace quorlan::agent

namespace quorlan::agent {
namespace {

// The router's API port facing hostile LAN callers, in a private network
// namespace with LAN addresses of its own (on a veth device): a 4 MiB post
// from the LAN to a route that takes 4 MiB from local callers is not read
// (the kernel's count of what the daemon took off the connection stays at
// the one read that brought the header section); 1,100 idle LAN
// connections from 44 sources, with open files limited to 1024 (soft and
// hard, so raising the limit cannot help), leave a trusted /api/status
// answering; the idle ones are closed after the header time limit; the
// soft limit is raised to the hard one at start.
TEST(Daemon, RouterPortHoldsOffHostileLANCallers) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for private namespaces";
  // In ss -H output the second field is Recv-Q, so bytes_received minus Recv-Q is what the daemon
  // has read; the watcher samples it every 20 ms while the header and 4 MiB − 1 spaces are sent.
  // Later, 44 sources × 25 connections are held for 40 s. Status must answer after 1 s, and none
  // may remain established 11 s after that.
  Outcome o = inNamespace(R"SH(
    ip link add lan0 type veth peer name lan1 && ip link set lan1 up && ip link set lan0 up
    ip addr add 192.168.77.1/24 dev lan0
    for i in $(seq 10 53); do ip addr add 192.168.77.$i/24 dev lan0; done
    export QUORLAN_API_PORT=19091
    (ulimit -n 1024; exec "$AGENT" run -dir /tmp/state -mihomo /tmp/none 2>/tmp/err) &
    pid=$!
    for i in $(seq 100); do grep -q 'control api listening' /tmp/err && break; sleep 0.1; done
    key=$(cat /var/run/quorlan-api.key)
    # A LAN caller posts 4 MiB to /api/rules. While the connection lasts, the
    # kernel tells of the daemon's end how many bytes came in
    # (bytes_received) and how many of them wait unread (Recv-Q); the most
    # the daemon took off is their largest difference.
    python3 - <<'PY'
import re, socket, subprocess, threading, time
s = socket.socket()
s.bind(("192.168.77.10", 0))
s.connect(("192.168.77.1", 19091))
s.settimeout(10)
peer = "192.168.77.10:%d" % s.getsockname()[1]
taken = []
done = threading.Event()
def watch():
    while not done.is_set():
        info = subprocess.run(["ss", "-Htin", "state", "all", "src", "192.168.77.1:19091", "dst", peer],
                              capture_output=True, text=True).stdout
        received = re.search(r"bytes_received:(\d+)", info)
        if received:
            taken.append(int(received.group(1)) - int(info.split()[1]))
        time.sleep(0.02)
watcher = threading.Thread(target=watch)
watcher.start()
body = b" " * (4 * 1024 * 1024 - 1)
head = b"POST /api/rules HTTP/1.1\r\nHost: 192.168.77.1:19091\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)
def send():
    try:
        s.sendall(head + body)
    except OSError:
        pass
sender = threading.Thread(target=send)
sender.start()
reply = s.recv(100)
time.sleep(0.2)
done.set()
watcher.join()
print("lanpost=" + reply.split(b" ")[1].decode())
print("lanread=%d" % max(taken, default=-1))
s.shutdown(socket.SHUT_RDWR)
sender.join()
s.close()
PY

    python3 - <<'PY' &
import socket, time
socks = []
for i in range(44):
    for j in range(25):
        s = socket.socket()
        s.bind(("192.168.77.%d" % (10 + i), 0))
        s.connect(("192.168.77.1", 19091))
        socks.append(s)
open("/tmp/opened", "w").write(str(len(socks)))
time.sleep(40)
PY
    idle=$!
    for i in $(seq 100); do test -s /tmp/opened && break; sleep 0.1; done
    sleep 1
    echo "opened=$(cat /tmp/opened)"
    echo "status=$(curl -s -m 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:19091/api/status?local_key=$key")"
    echo "fds=$(ls /proc/$pid/fd | wc -l)"
    sleep 11
    echo "established=$(ss -Htn state established '( sport = :19091 )' | wc -l)"
    kill $idle; wait $idle 2>/dev/null
    echo "accept-errors=$(grep -c 'accept error' /tmp/err)"
    kill -TERM $pid; wait $pid; echo "rc=$?"

    (ulimit -Sn 1024; ulimit -Hn 4096; exec "$AGENT" run -dir /tmp/state2 -addr 127.0.0.1:19092 -mihomo /tmp/none 2>/tmp/err2) &
    pid=$!
    for i in $(seq 100); do grep -qs 'control api listening' /tmp/err2 && break; sleep 0.1; done
    echo "raised=$(awk '/^Max open files/ {print $4 "/" $5}' /proc/$pid/limits)"
    kill -TERM $pid; wait $pid)SH");
  // The keyless LAN post is answered 401 while its body is still arriving.
  EXPECT_NE(o.out.find("lanpost=401"), std::string::npos) << o.out;
  // Reads the integer after "name=" in the output, or -1 when the name is missing; std::stol stops
  // at the newline after the digits.
  auto number = [&](const std::string& name) {
    size_t at = o.out.find(name + "=");
    return at == std::string::npos ? -1L : std::stol(o.out.substr(at + name.size() + 1));
  };
  // -1 here would mean the watcher never saw the connection in ss.
  EXPECT_GE(number("lanread"), 0) << o.out;
  // Anything under 64 KiB counts as not reading the 4 MiB body.
  EXPECT_LT(number("lanread"), 64 * 1024) << "the refused body was read: " << o.out;
  // 44 sources × 25 connections each.
  EXPECT_NE(o.out.find("opened=1100"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("status=200"), std::string::npos) << o.out;
  // With 1,100 connections attempted, the daemon's open files stay under 400, so it holds only
  // part of them.
  EXPECT_LT(number("fds"), 400) << o.out;
  // Counted about 12 seconds after the connections opened, by which time the header time limit has
  // passed.
  EXPECT_EQ(number("established"), 0) << "idle LAN connections outlived the header time limit: " << o.out;
  // Running into the 1024-file limit would show up as accept errors on stderr.
  EXPECT_EQ(number("accept-errors"), 0) << o.out;
  EXPECT_NE(o.out.find("rc=0"), std::string::npos) << o.out;
  // The second daemon was started with a soft limit of 1024 and a hard limit of 4096; after start,
  // /proc shows 4096 for both.
  EXPECT_NE(o.out.find("raised=4096/4096"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace quorlan::agent
