// The executable against a release storage on real servers: nginx with TLS
// from a throw-away CA, inside private namespaces, serving a manifest signed
// with a throw-away release key that the endpoints file names. A
// server-edition connect provisions a missing core; a router-edition full
// update replaces a copy of the agent and exits for its supervisor; a
// dashboard is installed through the API.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "fakes/test_ca.h"
#include "selfupdate/selfupdate.h"
#include "selfupdate/signature.h"
#include "selfupdate/tgz.h"
#include "support/gzip.h"
#include "support/namespace.h"
#include "support/signing_key.h"

namespace quorlan::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads a file's bytes unchanged in binary mode, so the core binary can be gzipped and hashed.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent directories and then sets the mode explicitly, so the umask does not
// decide who can read the file.
void writeFile(const std::string& path, const std::string& data, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
  fs::permissions(path, mode);
}

// The storage's files in a directory of the build tree (the namespaces put
// a fresh /tmp over the machine's), removed with the object.
struct ReleaseFiles {
  ReleaseFiles() {
    std::string pattern = std::string(QUORLAN_BUILD_DIR) + "/release-e2e-XXXXXX";
    // mkdtemp fills in the XXXXXX inside the buffer itself and creates the directory with mode
    // 0700.
    dir = ::mkdtemp(pattern.data());
    // Opened to 0755 so a server not running as the directory's owner can reach the files.
    fs::permissions(dir, fs::perms(0755));
    fs::copy_file(ca.CAFile(), dir + "/ca.pem");
    fs::copy_file(ca.CertFile(), dir + "/cert.pem");
    fs::copy_file(ca.KeyFile(), dir + "/key.pem");
    // The public half of the release key; the endpoints file names this file as release_key.
    key.WritePublic(dir + "/release.pem");
    // The path under www mirrors the path in the release_base that the endpoints file gives.
    const std::string www = dir + "/www/openwrt/latest";
    // The core is the $STANDIN binary, gzipped, under the name CoreFileName gives for v1.99.0. The
    // agent is a script that prints 9.9.9, which the router test later runs as the replaced copy.
    const std::pair<std::string, std::string> files[] = {
        {selfupdate::CoreFileName("v1.99.0"), testing::Gzipped(readFile(QUORLAN_STANDIN_BIN))},
        {selfupdate::AgentFileName(), "#!/bin/sh\necho 9.9.9\n"},
        {"dashboard.tgz", testing::DashboardTgz("e2e dashboard", "dist")},
        {"geodata/geoip.metadb", "geoip"},
        {"geodata/geosite.dat", "geosite"},
    };
    std::string listing;
    // Builds the manifest's files object with a comma before every entry but the first. For
    // example, the second entry reads ,"name":{"sha256":"<hex>","size":N}.
    for (const auto& [name, body] : files) {
      writeFile(www + "/" + name, body);
      listing += fmt::format(R"({}"{}":{{"sha256":"{}","size":{}}})", listing.empty() ? "" : ",", name,
                             selfupdate::Sha256Hex(body), body.size());
    }
    // The manifest's version and mihomo_version are the values the tests expect the agent to
    // report and to install.
    const std::string manifest = R"({"version":"9.9.9","mihomo_version":"v1.99.0","files":{)" + listing + "}}";
    writeFile(www + "/version.json", manifest);
    // The signature covers these exact bytes, so the manifest must not change after signing.
    writeFile(www + "/version.json.sig", key.Sign(manifest));
    // copy_file carries the source files' modes over, so every entry is set again: directories to
    // 0755, files to 0644.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      fs::permissions(e.path(), e.is_directory() ? fs::perms(0755) : fs::perms(0644));
    }
  }
  // Errors while removing go into ec, so the destructor does not throw.
  ~ReleaseFiles() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // All three members are constructed before the constructor body runs, and the body uses the CA
  // files and the key.
  fakes::TestCA ca;
  testing::SigningKey key;
  std::string dir;
};

// nginx serving the release files over TLS on 127.0.0.1:8443 and an
// endpoints file that points the agent there; both end with the shell.
constexpr const char* kStorage = R"SH(
  mkdir -p /tmp/ngx
  cat >/tmp/ngx/nginx.conf <<EOF
daemon off;
pid /tmp/ngx/nginx.pid;
error_log /tmp/ngx/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path /tmp/ngx/body;
  proxy_temp_path /tmp/ngx/proxy;
  fastcgi_temp_path /tmp/ngx/fastcgi;
  uwsgi_temp_path /tmp/ngx/uwsgi;
  scgi_temp_path /tmp/ngx/scgi;
  server {
    listen 127.0.0.1:8443 ssl;
    ssl_certificate $REL/cert.pem;
    ssl_certificate_key $REL/key.pem;
    root $REL/www;
  }
}
EOF
  nginx -c /tmp/ngx/nginx.conf -e /tmp/ngx/error.log &
  ngx=$!
  daemon=
  trap 'kill -TERM $ngx $daemon 2>/dev/null; wait' EXIT
  for i in $(seq 50); do curl -s --cacert "$REL/ca.pem" -o /dev/null https://127.0.0.1:8443/openwrt/latest/version.json && break; sleep 0.1; done
  printf '{"release_base":"https://127.0.0.1:8443/openwrt/latest","ca_file":"%s/ca.pem","release_key":"%s/release.pem"}' \
    "$REL" "$REL" >/tmp/endpoints.json
  export QUORLAN_ENDPOINTS=/tmp/endpoints.json
)SH";

Outcome inNamespace(const ReleaseFiles& rel, const std::string& script) {
  Command c;
  // kStorage runs first in the same shell. So nginx is up, the trap is set and QUORLAN_ENDPOINTS
  // is exported before the test's own lines run.
  c.argv = testing::PrivateNamespaceShell(std::string(kStorage) + script);
  c.combineOutput = true;
  c.timeout = 120s;
  // PANEL is used only by the server test; REL tells the shell where the release files are.
  c.extraEnv = {std::string("AGENT=") + QUORLAN_AGENT_EXE, std::string("STANDIN=") + QUORLAN_STANDIN_BIN,
                std::string("PANEL=") + QUORLAN_FAKE_PANEL, "REL=" + rel.dir};
  auto r = SystemRunner().Run(Context::Background(), c);
  // A failed run is recorded and an empty outcome returned, so each check then fails on missing
  // text instead of the test stopping.
  EXPECT_TRUE(r);
  return r ? *r : Outcome{};
}

void expectIn(const std::string& out, const std::string& part) {
  // On failure, prints the missing text and then the whole output.
  EXPECT_NE(out.find(part), std::string::npos) << "missing: " << part << "\n--- output:\n" << out;
}

TEST(ReleaseE2E, ServerConnectProvisionsTheCore) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root for private namespaces";
  ReleaseFiles rel;
  // quorlan on PATH is a link to the agent. The panel's printed base goes into a new endpoints
  // file that replaces the storage's and adds the API bases. -mihomo points at a file that does
  // not exist, so the connect has to fetch the core from the release. The socket waited for is the
  // default one, since run gets no -sock.
  const std::string out = inNamespace(rel, R"SH(
    mkdir -p /tmp/bin && ln -s "$AGENT" /tmp/bin/quorlan
    export PATH=/tmp/bin:$PATH QUORLAN_PLATFORM=server QUORLAN_LANG=en
    "$PANEL" --email u@example.com --password 'pass word 1' > /tmp/panel.out &
    panel=$!
    trap 'kill -TERM $ngx $panel $daemon 2>/dev/null; wait' EXIT
    for i in $(seq 100); do grep -q '^base=' /tmp/panel.out 2>/dev/null && break; sleep 0.1; done
    base=$(sed -n 's/^base=//p' /tmp/panel.out)
    printf '{"api_bases":["%s"],"subscribe_bases":["%s"],"release_base":"https://127.0.0.1:8443/openwrt/latest","ca_file":"%s/ca.pem","release_key":"%s/release.pem"}' \
      "$base" "$base" "$REL" "$REL" > /tmp/endpoints.json
    mkdir -p /tmp/install
    QUORLAN_LOGFILE=/tmp/agent.log QUORLAN_LOG_STDERR=0 MIHOMO_STANDIN_NO_TUN=1 \
      quorlan run -dir /tmp/state -mihomo /tmp/install/mihomo &
    daemon=$!
    for i in $(seq 100); do test -S /run/quorlan/quorlan.sock && break; sleep 0.1; done
    echo 'pass word 1' | quorlan login u@example.com --password-stdin; echo "login=$?"
    quorlan connect; echo "connect=$?"
    stat -c 'mode=%a' /tmp/install/mihomo
    cmp /tmp/install/mihomo "$STANDIN" && echo core-is-the-release
    /tmp/install/mihomo -v >/dev/null && echo core-runs
    cat /tmp/state/geoip.metadb; echo; cat /tmp/state/geosite.dat; echo
    curl -s --unix-socket /run/quorlan/quorlan.sock -H 'X-Quorlan-UI: 1' http://localhost/api/update/check; echo
    quorlan status
    quorlan disconnect >/dev/null
    grep -E 'core: (/tmp/install/mihomo missing|installed)' /tmp/agent.log
  )SH").out;
  expectIn(out, "login=0");
  expectIn(out, "connect=0");
  // The downloaded core was made executable.
  expectIn(out, "mode=755");
  // The installed core equals the original binary, so the release's gzip was undone.
  expectIn(out, "core-is-the-release");
  expectIn(out, "core-runs");
  // Both geodata files were fetched into the state directory with the manifest's contents.
  expectIn(out, "geoip\ngeosite\n");
  // The built agent reports 1.1.49, and the manifest's 9.9.9 is available and newer.
  expectIn(out, R"("agent":{"current":"1.1.49","latest":"9.9.9","available":true,"newer":true})");
  expectIn(out, R"("latest":"v1.99.0")");
  // The log shows the core was missing and was then installed at the manifest's version.
  expectIn(out, "core: /tmp/install/mihomo missing, downloading v1.99.0");
  expectIn(out, "core: installed v1.99.0");
}

TEST(ReleaseE2E, RouterFullUpdateReplacesACopyAndExits) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root for private namespaces";
  ReleaseFiles rel;
  // The agent is copied to /tmp/opt so the full update replaces the copy, not the build's binary.
  // A leftover mihomo.new must be gone once the API answers. api appends local_key from the key
  // file the daemon writes, joined with ? or & depending on whether the path already has a query.
  // The script runs a dashboard install polled through status, then a core update, a refused
  // repeat and a forced one. Last comes a full update, after which the daemon has to exit by
  // itself.
  const std::string out = inNamespace(rel, R"SH(
    mkdir -p /tmp/opt /tmp/dash /tmp/core
    cp "$AGENT" /tmp/opt/quorlan-agent
    echo 'half a core' >/tmp/core/mihomo.new  # left by an update killed mid-download
    QUORLAN_DASH_TGZ=/tmp/dash/dashboard.tgz MIHOMO_STANDIN_VERSION=v1.99.0 /tmp/opt/quorlan-agent run -dir /tmp/state -mihomo /tmp/core/mihomo \
      2>/tmp/err &
    daemon=$!
    for i in $(seq 100); do test -s /var/run/quorlan-api.key && break; sleep 0.1; done
    api() {  # api METHOD PATH [BODY]: as the router's command line calls it
      sep='?'; case $2 in *\?*) sep='&' ;; esac
      curl -s -X "$1" -H 'X-Quorlan-UI: 1' -H 'Content-Type: application/json' ${3:+-d "$3"} \
        "http://127.0.0.1:9091$2${sep}local_key=$(cat /var/run/quorlan-api.key)"
    }
    for i in $(seq 100); do api GET /api/status >/dev/null && break; sleep 0.1; done
    test -e /tmp/core/mihomo.new || echo partial-core-removed

    api POST /api/dash/install; echo
    for i in $(seq 100); do api GET /api/status | grep -q '"dash_install":{[^}]*"done":true' && break; sleep 0.1; done
    api GET /api/status | grep -o '"dash_install":{[^}]*}[^}]*}'
    cat /var/run/quorlan/dashboard/index.html; echo
    test -s /tmp/dash/dashboard.tgz && echo archive-kept

    api POST '/api/update/apply?wait=1' '{"target":"core"}'; echo
    cmp /tmp/core/mihomo "$STANDIN" && echo core-updated
    api POST '/api/update/apply?wait=1' '{"target":"core"}'; echo
    api POST '/api/update/apply?wait=1' '{"target":"core","force":true}'; echo
    api POST '/api/update/apply?wait=1' '{}'; echo
    # The daemon ends by itself; a stuck one is killed after 10 s.
    for i in $(seq 100); do kill -0 $daemon 2>/dev/null || break; sleep 0.1; done
    kill -KILL $daemon 2>/dev/null
    wait $daemon; echo "exit=$?"
    daemon=
    /tmp/opt/quorlan-agent version
    "$AGENT" version
    grep -o 'self-update: [a-z ]*' /tmp/err
  )SH").out;
  // The dashboard install runs as a background job named dash_install.
  expectIn(out, R"({"ok":true,"job":"dash_install"})");
  expectIn(out, R"("result":{"installed":true})");
  // The served index.html is the one packed into the release's dashboard.tgz.
  expectIn(out, "<html>e2e dashboard</html>");
  // The downloaded archive stays at QUORLAN_DASH_TGZ after installing.
  expectIn(out, "archive-kept");
  // The first core apply follows directly and succeeds.
  expectIn(out, "archive-kept\n{\"ok\":true}\n");
  expectIn(out, "partial-core-removed");
  expectIn(out, "core-updated");
  // The repeat apply is refused because the installed core is now v1.99.0; the forced one after it
  // succeeds.
  expectIn(out, "core-updated\n{\"error\":\"core update: the release's v1.99.0 is not newer than the installed v1.99.0 "
                "(force reinstalls it)\"}\n\n{\"ok\":true}\n");
  // An apply with no target is the full update, and its reply says the daemon is restarting.
  expectIn(out, R"({"ok":true,"restarting":true})");
  // The daemon exited with 0; the copy now prints the release's 9.9.9, while the build's binary
  // still prints 1.1.49.
  expectIn(out, "exit=0\n9.9.9\n1.1.49\n");
  expectIn(out, "self-update: installed version");
  // The log names procd as what is to start the agent again.
  expectIn(out, "self-update: exiting for procd respawn");
}

}  // namespace
}  // namespace quorlan::agent
