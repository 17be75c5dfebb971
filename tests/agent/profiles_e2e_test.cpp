// Imported profiles end to end: the server daemon with the stand-in core,
// the account panel on Python's http.server, and profile links served by a
// second http.server, all in private namespaces. Add by link, activate,
// switch back, a failing update, delete, a restart, and a damaged index at
// start-up.
#include <gtest/gtest.h>

#include <regex>

#include "base/process.h"
#include "support/namespace.h"

namespace quorlan::agent {
namespace {

using namespace std::chrono_literals;

// Runs the whole story in one shell, and the EXIT trap stops the daemon, the link server and the
// hosts and removes the work directory however the script ends. Profiles a and b differ only in
// node name and password and are served from links/ on port 18931. start waits until the socket
// answers a status request, not just until it exists; stop deletes the socket so the next start
// cannot see a stale one. field pulls a JSON string value with sed, and because of the greedy
// prefix it yields the last match on a line. stamp is the running configuration's first line.
constexpr const char* kScript = R"SH(
  w=$(mktemp -d)
  trap 'kill -TERM $pid $links 2>/dev/null; wait; "$HOSTS" stop "$w/hosts"; rm -rf "$w"' EXIT
  cat > "$w/plan.yaml" <<'PLAN'
proxies:
  - {name: plan-node, type: ss, server: 192.0.2.10, port: 8388, cipher: aes-128-gcm, password: pw}
proxy-groups:
  - {name: Proxy, type: select, proxies: [plan-node]}
rules:
  - MATCH,Proxy
PLAN
  mkdir -p "$w/links"
  for n in a b; do
    cat > "$w/links/$n.yaml" <<PROFILE
proxies:
  - {name: node-$n, type: ss, server: 198.51.100.20, port: 8388, cipher: aes-128-gcm, password: p$n}
proxy-groups:
  - {name: PROXY, type: select, proxies: [node-$n]}
rules:
  - MATCH,PROXY
PROFILE
  done
  "$HOSTS" start "$w/hosts" --plan "$w/plan.yaml" || exit 1
  base=$(cat "$w/hosts/base")
  printf '{"api_bases":["%s"],"subscribe_bases":["%s"],"subscribe_path":"subscribes","release_base":"https://127.0.0.1:9/openwrt/latest"}\n' "$base" "$base" > "$w/endpoints.json"
  python3 -m http.server 18931 --bind 127.0.0.1 --directory "$w/links" >/dev/null 2>&1 &
  links=$!
  for i in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:18931/ && break; sleep 0.1; done

  start() {
    QUORLAN_PLATFORM=server QUORLAN_ENDPOINTS="$w/endpoints.json" QUORLAN_LOGFILE="$w/agent.log" QUORLAN_LOG_STDERR=0 \
      "$AGENT" run -dir "$w/state" -sock "$w/q.sock" -mihomo "$STANDIN" -www "$w/www" &
    pid=$!
    for i in $(seq 100); do test -S "$w/q.sock" && curl -s -o /dev/null --unix-socket "$w/q.sock" http://localhost/api/status && break; sleep 0.1; done
  }
  stop() { kill -TERM $pid; wait $pid; echo "rc=$?"; rm -f "$w/q.sock"; }
  api() {
    curl -sS --max-time 90 --unix-socket "$w/q.sock" -X "$1" -H 'X-Quorlan-UI: 1' \
      -H 'Content-Type: application/json' ${3:+--data "$3"} "http://localhost$2"
  }
  stamp() { head -n1 "$w/state/run/config.yaml"; }
  field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p"; }
  secret=""

  start
  echo "login=$(api POST '/api/login?wait=1' '{"email":"user@example.com","password":"correct horse"}' | head -c 40)"
  echo "connect=$(api POST '/api/connect?wait=1' '{}')"
  for i in $(seq 100); do
    case $(api GET /api/status) in *'"core_running":true'*) break ;; esac
    sleep 0.1
  done
  echo "viaCore=$(curl -s -x http://127.0.0.1:7890 -o /dev/null -w '%{http_code}' http://127.0.0.1:18931/a.yaml)"
  secret=$(sed -n 's/.*"controller_secret": *"\([^"]*\)".*/\1/p' "$w/state/settings.json")

  a=$(api POST '/api/profiles/add?wait=1' '{"url":"http://127.0.0.1:18931/a.yaml","name":"Profile A"}')
  echo "addA=$a"
  ida=$(echo "$a" | field id)
  echo "activateA=$(api POST '/api/profiles/activate?wait=1' "{\"id\":\"$ida\"}")"
  echo "stampA=$(stamp)"
  grep -E '^(mixed-port|port|socks-port):' "$w/state/run/config.yaml"
  grep -q 'node-a' "$w/state/run/config.yaml" && echo "configA=has-node"
  grep -q 'plan-node' "$w/state/run/config.yaml" || echo "configA=no-plan-node"
  grep -q "secret: $secret" "$w/state/run/config.yaml" && test -n "$secret" && echo "configA=has-secret"
  echo "statusA=$(api GET /api/status | grep -o '"profile":{[^}]*}')"

  echo "back=$(api POST '/api/profiles/activate?wait=1' '{"id":"quorlan"}')"
  echo "stampBack=$(stamp)"

  b=$(api POST '/api/profiles/add?wait=1' '{"url":"http://127.0.0.1:18931/b.yaml","activate":true}')
  echo "addB=$b"
  idb=$(echo "$b" | field id)
  rm "$w/links/b.yaml"
  echo "updateB=$(api POST '/api/profiles/update?wait=1' "{\"id\":\"$idb\"}")"
  echo "stampB=$(stamp)"
  grep -q 'node-b' "$w/state/run/config.yaml" && echo "configB=has-node"
  echo "listB=$(api GET /api/profiles)"

  echo "deleteA=$(api POST '/api/profiles/delete' "{\"id\":\"$ida\"}")"
  test -e "$w/state/profiles/$ida.enc" || echo "contentA=gone"
  test -e "$w/state/profiles/$idb.enc" && echo "contentB=kept"

  stop
  start
  echo "restart=$(api GET /api/profiles | grep -o '"active":"[^"]*"' | head -n1)"
  echo "restartStatus=$(api GET /api/status | grep -o '"profile":{[^}]*}')"
  stop

  # A damaged index at start-up.
  printf 'damaged index, not sealed by this key' > "$w/state/profiles/index.enc"
  start
  # The reconnect at start runs beside the API: wait for it before looking
  # at the configuration it writes.
  for i in $(seq 100); do api GET /api/status | grep -q '"connected":true' && break; sleep 0.1; done
  echo "damagedStatus=$(api GET /api/status | grep -o '"profile":{"id":"[^"]*"')"
  echo "damagedFiles=$(cd "$w/state/profiles" && ls | tr '\n' ' ')"
  echo "stampDamaged=$(stamp)"
  echo "switch=$(api POST '/api/profiles/activate?wait=1' '{"id":"quorlan"}')"
  echo "beforeWrite=$(cd "$w/state/profiles" && ls | tr '\n' ' ')"
  echo "addAgain=$(api POST '/api/profiles/add?wait=1' '{"url":"http://127.0.0.1:18931/a.yaml","name":"Again"}' | field name)"
  echo "afterWrite=$(cd "$w/state/profiles" && ls | tr '\n' ' ')"
  echo "corrupt=$(cat "$w/state/profiles/index.enc.corrupt")"
  stop
  echo "log:"
  grep -E 'profile|profiles' "$w/agent.log" | head -40
)SH";

TEST(ProfilesE2E, AddActivateUpdateDeleteRestartAndDamagedIndex) {
  if (!quorlan::testing::IsRoot()) GTEST_SKIP() << "needs root for private namespaces";
  Command c;
  c.argv = quorlan::testing::PrivateNamespaceShell(kScript);
  // Only the binaries are passed; the endpoints file the script writes has no ca_file.
  c.extraEnv = {std::string("AGENT=") + QUORLAN_AGENT_EXE, std::string("STANDIN=") + QUORLAN_STANDIN_BIN,
                std::string("HOSTS=") + QUORLAN_SOURCE_DIR + "/tests/fakes/panel-hosts"};
  c.combineOutput = true;
  // Covers three daemon starts and many wait=1 calls, each of which curl allows up to 90 s.
  c.timeout = 180s;
  auto r = SystemRunner().Run(Context::Background(), c);
  ASSERT_TRUE(r) << r.error().what();
  const std::string& out = r->out;
  // A plain substring search over the whole combined output.
  auto has = [&](const std::string& text) { return out.find(text) != std::string::npos; };

  std::smatch m;
  // Profile A was added with a name and no activate flag, so it comes back inactive. Its id, p
  // plus eight hex digits, is kept because the stamps and later checks name it.
  ASSERT_TRUE(std::regex_search(out, m, std::regex("addA=\\{\"id\":\"(p[0-9a-f]{8})\",\"name\":\"Profile A\",\"activated\":false\\}")))
      << out;
  const std::string a = m[1];
  // Profile B was added without a name and gets the link's host as its name; activate:true
  // activates it in the same call.
  ASSERT_TRUE(std::regex_search(out, m, std::regex("addB=\\{\"id\":\"(p[0-9a-f]{8})\",\"name\":\"127.0.0.1\",\"activated\":true\\}")))
      << out;
  const std::string b = m[1];

  EXPECT_TRUE(has("connect={\"logged_in\":true,\"email\":\"user@example.com\",\"connected\":true")) << out;
  // Activating: the profile's nodes with the agent's own keys, stamped with its id.
  EXPECT_TRUE(has("activateA={\"id\":\"" + a + "\"}")) << out;
  // The first line of run/config.yaml stamps the active profile's id; the trailing space only
  // requires something to follow the id.
  EXPECT_TRUE(has("stampA=# quorlan-profile: " + a + " ")) << out;
  EXPECT_TRUE(has("configA=has-node")) << out;
  // The plan's own node is absent: an activated profile replaces the plan's nodes rather than
  // adding to them.
  EXPECT_TRUE(has("configA=no-plan-node")) << out;
  // The controller secret from settings.json is written into the profile's configuration; the
  // script prints this line only when the secret is non-empty.
  EXPECT_TRUE(has("configA=has-secret")) << out;
  // The status names the active profile with kind url, since it came from a link.
  EXPECT_TRUE(has("statusA=\"profile\":{\"id\":\"" + a + "\",\"name\":\"Profile A\",\"kind\":\"url\"}")) << out;
  // The service plan is one activation away.
  EXPECT_TRUE(has("back={\"id\":\"quorlan\"}")) << out;
  // Switching back rewrites the configuration with the plan's id, quorlan, in the stamp.
  EXPECT_TRUE(has("stampBack=# quorlan-profile: quorlan ")) << out;
  // A failing update keeps the old content active and shows the error.
  EXPECT_TRUE(has("updateB={\"error\":\"订阅链接返回 HTTP 404")) << out;
  // After the failed update B is still the stamped profile, and its node is still in the
  // configuration.
  EXPECT_TRUE(has("stampB=# quorlan-profile: " + b + " ")) << out;
  EXPECT_TRUE(has("configB=has-node")) << out;
  // The [^}]* keeps the match inside B's own entry, so the last_error found is B's and not another
  // profile's.
  EXPECT_TRUE(std::regex_search(out, std::regex("listB=.*\"id\":\"" + b + "\"[^}]*\"last_error\":\"订阅链接返回 HTTP 404"))) << out;
  // Deleting an inactive profile removes its content.
  EXPECT_TRUE(has("deleteA={\"ok\":true}")) << out;
  // A was inactive when deleted, because B was active; its content file under profiles/ is gone
  // while B's stays.
  EXPECT_TRUE(has("contentA=gone")) << out;
  EXPECT_TRUE(has("contentB=kept")) << out;
  // A restart keeps the index and the active profile.
  EXPECT_TRUE(has("restart=\"active\":\"" + b + "\"")) << out;
  EXPECT_TRUE(has("restartStatus=\"profile\":{\"id\":\"" + b + "\",\"name\":\"127.0.0.1\",\"kind\":\"url\"}")) << out;
  // A damaged index: the service plan is active, every content stays, and the
  // damaged file is set aside only by the first index write.
  EXPECT_TRUE(has("damagedStatus=\"profile\":{\"id\":\"quorlan\"")) << out;
  // ls sorts index.enc before the p-prefixed ids. Only B's content is there because A was deleted,
  // and tr leaves a space after each name before echo's newline.
  EXPECT_TRUE(has("damagedFiles=index.enc " + b + ".enc \n")) << out;
  // The daemon reconnected at start with the service plan; activating the
  // active plan writes nothing, so the damaged file stays where it is.
  EXPECT_TRUE(has("stampDamaged=# quorlan-profile: quorlan ")) << out;
  EXPECT_TRUE(has("switch={\"id\":\"quorlan\"}")) << out;
  // Activating the plan that is already active wrote no index, so the damaged file still has its
  // own name.
  EXPECT_TRUE(has("beforeWrite=index.enc " + b + ".enc \n")) << out;
  // The first index write sets it aside; every content is still there.
  EXPECT_TRUE(has("addAgain=Again")) << out;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("afterWrite=([^\n]*)"))) << out;
  const std::string after = m[1];
  // After the write there are the new index, the set-aside damaged one, and two content files, B's
  // and the new profile's, each followed by a space.
  EXPECT_TRUE(std::regex_match(after, std::regex("index\\.enc index\\.enc\\.corrupt (p[0-9a-f]{8}\\.enc ){2}"))) << after;
  EXPECT_NE(after.find(b + ".enc"), std::string::npos) << after;
  // The set-aside file keeps the damaged bytes exactly as the script wrote them.
  EXPECT_TRUE(has("corrupt=damaged index, not sealed by this key")) << out;
  EXPECT_TRUE(has("profiles: index does not decrypt")) << out;
  // Both messages come from the agent.log grep at the end of the script.
  EXPECT_TRUE(has("profiles: index not fully readable; keeping every stored config file")) << out;
  // Each of the three stop calls prints rc= with the daemon's exit status; none of them may be 1.
  EXPECT_EQ(out.find("rc=1"), std::string::npos) << out;
}

}  // namespace
}  // namespace quorlan::agent
