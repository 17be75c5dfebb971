// Overrides and the custom lists end to end: the real server daemon with the
// stand-in core, driven over its control socket as the web pages drive it.
#include "agent/server/daemon_shell.h"

namespace quorlan::agent::server {
namespace {

using quorlan::testing::IsRoot;

// api PATH reads the JSON body from stdin; get PATH; save_override FILE ENABLED.
const char* kAPI = R"SH(
  api() { curl -s --unix-socket /run/quorlan/quorlan.sock -H 'X-Quorlan-UI: 1' -H 'Content-Type: application/json' \
            -X POST "http://localhost$1" --data-binary @-; }
  get() { curl -s --unix-socket /run/quorlan/quorlan.sock -H 'X-Quorlan-UI: 1' "http://localhost$1"; }
  save_override() {
    python3 -c 'import json,sys; print(json.dumps({"id":"quorlan","enabled":sys.argv[2]=="1","text":open(sys.argv[1]).read()}))' \
      "$1" "$2" | api '/api/override/save?wait=1'
  }
  info() { echo '{"id":"quorlan"}' | api /api/override/info; }
  section() { python3 - "$1" <<'PY'
import sys, yaml
c = yaml.safe_load(open("/tmp/state/run/config.yaml"))
v = c.get(sys.argv[1])
if isinstance(v, list) and v and isinstance(v[0], dict): v = [g["name"] for g in v]
elif isinstance(v, dict) and sys.argv[1] != "dns": v = sorted(v)
elif sys.argv[1] == "dns": v = sorted(v.get("nameserver", [])) if v else None
print(sys.argv[1] + "=" + repr(v))
PY
  }
  fresh_connect() { quorlan disconnect >/dev/null 2>&1; rm -f /tmp/state/run/config.yaml; quorlan connect >/dev/null 2>&1; echo "connect=$?"; }
  cat > /tmp/ov.yaml <<'YAML'
proxy-groups:
  - name: OvGroup
    type: select
    proxies: [node-a, DIRECT]
rule-providers:
  ovset:
    type: http
    url: https://rules.example/ov.yaml
    behavior: domain
    interval: 86400
rules:
  - DOMAIN-SUFFIX,markerword.example,OvGroup
  - RULE-SET,ovset,DIRECT
  - MATCH,OvGroup
YAML
  sed 's/markerword/fixedword/' /tmp/ov.yaml > /tmp/ov-fixed.yaml
)SH";

TEST(OverrideEndToEnd, AppliedFallsBackWhenTheCoreRejectsAndAppliesAgainWhenFixed) {
  // inNamespace needs private namespaces, which only root can create.
  if (!IsRoot()) GTEST_SKIP() << "needs root for private namespaces";
  // The helpers from kAPI are prepended so the script can call api, get, save_override, info,
  // section and fresh_connect.
  Outcome o = inNamespace(std::string(kAPI) + R"SH(
    start_daemon
    echo 'pass word 1' | quorlan login u@example.com --password-stdin >/dev/null 2>&1; echo "login=$?"
    quorlan connect >/dev/null 2>&1; echo "connect=$?"
    echo "== save"; save_override /tmp/ov.yaml 1
    section proxy-groups; section rule-providers; section rules; section proxies
    grep -c '^dns:' /tmp/state/run/config.yaml
    info
    echo "== reject"
    echo MIHOMO_STANDIN_REJECT_IF=markerword > /tmp/state/standin.env
    fresh_connect
    section proxy-groups; section rules
    quorlan status | grep '^Connection'
    info
    echo "== fix"; save_override /tmp/ov-fixed.yaml 1
    fresh_connect
    section proxy-groups; section rules
    info
    echo "== broken enabled save is refused"
    printf 'rules:\n  - NOPE\n' > /tmp/bad.yaml; save_override /tmp/bad.yaml 1
    echo '{"id":"quorlan"}' | api /api/override/report | python3 -c 'import json,sys; r=json.load(sys.stdin); print("report", r["ok"], len(r["issues"]) > 0)'
    save_override /tmp/bad.yaml 0
    echo '{"id":"quorlan","source":"saved"}' | api /api/override/open > /tmp/open.json
    python3 -c 'import json; o=json.load(open("/tmp/open.json")); print("open", o["size"], o["is_default"]); print(json.dumps({"token":o["token"],"offset":0}))' > /tmp/open.out
    head -n1 /tmp/open.out; tail -n1 /tmp/open.out | api /api/override/read | python3 -c 'import json,sys,base64; r=json.load(sys.stdin); print("read", r["done"], base64.b64decode(r["data"]).decode().strip())'
    tail -n1 /tmp/open.out | api /api/override/read
    stop_daemon
    echo "== orphans"
    cp /tmp/state/overrides/quorlan.enc /tmp/state/overrides/p0000000a.enc
    mkdir -p /tmp/state/profiles && echo damaged > /tmp/state/profiles/index.enc.corrupt
    start_daemon; stop_daemon; ls /tmp/state/overrides
    rm /tmp/state/profiles/index.enc.corrupt
    start_daemon; stop_daemon; ls /tmp/state/overrides
  )SH");
  // Checks are substring matches on the script's whole stdout, so each expected fragment includes
  // its "==" marker or a neighbouring line to tie it to its step.
  const std::string& out = o.out;
  expectIn(out, "login=0\nconnect=0\n");
  // The save report shows no errors or warnings, a passed core check, and the file stored.
  expectIn(out, "== save\n{\"ok\":true,\"errors\":0,\"warnings\":0,\"core_ok\":true,\"saved\":true}\n");
  // section prints the names of a list of mappings and the sorted keys of a mapping, so the
  // override's group and provider replace the plan's.
  expectIn(out, "proxy-groups=['OvGroup']\nrule-providers=['ovset']\n");
  expectIn(out, "rules=['DOMAIN-SUFFIX,markerword.example,OvGroup', 'RULE-SET,ovset,DIRECT', 'MATCH,OvGroup']\n");
  // The plan's proxy list stays, and grep counts exactly one top-level dns: key.
  expectIn(out, "proxies=['node-a']\n1\n");
  expectIn(out, "\"enabled\":true,\"saved\":true");
  expectIn(out, "\"status\":{\"applied\":true,\"warnings\":0");
  // The stand-in rejects the override's marker: the plan runs without it.
  expectIn(out, "== reject\nconnect=0\nproxy-groups=['Proxy']\nrules=['MATCH,Proxy']\n");
  expectIn(out, "Connection    ● connected\n");
  // The reason carries the core's rejection text after a Chinese prefix.
  expectIn(out, "\"status\":{\"applied\":false,\"reason\":\"内核检测未通过：config rejected: contains markerword\"");
  expectIn(out, "== fix\n{\"ok\":true,");
  // After the fixed save and a fresh connect, the override is back, with the edited domain in its
  // first rule.
  expectIn(out, "connect=0\nproxy-groups=['OvGroup']\nrules=['DOMAIN-SUFFIX,fixedword.example,OvGroup', 'RULE-SET,ovset,DIRECT', 'MATCH,OvGroup']\n");
  expectIn(out, "\"status\":{\"applied\":true,");
  // An enabled save that fails the check is refused with an error object; the report then shows ok
  // False with at least one issue.
  expectIn(out, "== broken enabled save is refused\n{\"error\":\"覆写未通过检测，未保存\"}\nreport False True\n");
  expectIn(out, "{\"ok\":false,\"errors\":");
  // A disabled save is stored even though the check reports errors; its size is 16, the bytes of
  // "rules:\n" (7) plus "  - NOPE\n" (9).
  expectIn(out, "\"saved\":true}\nopen 16 False\n");
  // The first read returns the whole file with done true; a second read with the same token is
  // refused, so a finished session cannot be reused.
  expectIn(out, "read True rules:\n  - NOPE\n{\"error\":\"下载会话已失效，请重新打开\"}");
  // A profile's override without its profile goes at start-up, unless an
  // index that could not be read might still list it.
  expectIn(out, "== orphans\np0000000a.enc\nquorlan.enc\nquorlan.enc\n");
}

// Sets custom providers, groups, rules and fake-ip filter entries over the API, checks how each is
// normalised or refused and how it reaches config.yaml, then saves an override while replacing the
// rules at the same time.
TEST(OverrideEndToEnd, CustomListsReachTheConfigurationAndSaveBesideAnOverride) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for private namespaces";
  Outcome o = inNamespace(std::string(kAPI) + R"SH(
    start_daemon
    echo 'pass word 1' | quorlan login u@example.com --password-stdin >/dev/null 2>&1; echo "login=$?"
    quorlan connect >/dev/null 2>&1; echo "connect=$?"
    echo '{"providers":[{"kind":"rule","name":"ads","url":"https://rules.example/ads.yaml","behavior":"domain"}]}' | api '/api/providers?wait=1'
    echo '{"groups":[{"name":"Mine","type":"select","proxies":["node-a","DIRECT"]}]}' | api '/api/groups?wait=1'
    echo '{"rules":[{"type":"domain-suffix","value":"custom.example","target":"Mine"},{"type":"RULE-SET","value":"ads","target":"REJECT"},{"type":"NETWORK","value":"UDP","target":"DIRECT"}]}' | api '/api/rules?wait=1'
    echo '{"domains":["*.Lan.Example"," ","*.lan.example","+.home.example"]}' | api '/api/fake_ip_filter?wait=1'
    echo '{"rules":[{"type":"IP-CIDR","value":"10.0.0.1","target":"DIRECT"}]}' | api '/api/rules?wait=1'
    echo '{"groups":[]}' | api '/api/groups?wait=1'
    section proxy-groups; section rule-providers; section rules
    python3 -c 'import yaml; print("filter", [e for e in yaml.safe_load(open("/tmp/state/run/config.yaml"))["dns"]["fake-ip-filter"] if "xample" in e])'
    get /api/rules
    echo "== concurrent"
    (save_override /tmp/ov-fixed.yaml 1 > /tmp/a.out) & a=$!
    (echo '{"rules":[{"type":"DOMAIN","value":"both.example","target":"Mine"}]}' | api '/api/rules?wait=1' > /tmp/b.out) & b=$!
    wait $a $b
    cat /tmp/a.out /tmp/b.out
    section proxy-groups; section rules
    stop_daemon
  )SH");
  const std::string& out = o.out;
  expectIn(out, "login=0\nconnect=0\n");
  // The stored provider is echoed back with a "format" of yaml added.
  expectIn(out, "{\"providers\":[{\"kind\":\"rule\",\"name\":\"ads\",\"url\":\"https://rules.example/ads.yaml\",\"behavior\":\"domain\",\"format\":\"yaml\"}]}\n");
  expectIn(out, "{\"groups\":[{\"name\":\"Mine\",\"type\":\"select\",\"proxies\":[\"node-a\",\"DIRECT\"]}]}\n");
  // Rule types are upper-cased, and the NETWORK value is lower-cased.
  expectIn(out, "{\"rules\":[{\"type\":\"DOMAIN-SUFFIX\",\"value\":\"custom.example\",\"target\":\"Mine\"},"
                "{\"type\":\"RULE-SET\",\"value\":\"ads\",\"target\":\"REJECT\"},{\"type\":\"NETWORK\",\"value\":\"udp\",\"target\":\"DIRECT\"}]}\n");
  // The blank entry and the case-insensitive duplicate of "*.Lan.Example" are dropped; the first
  // spelling is kept.
  expectIn(out, "{\"domains\":[\"*.Lan.Example\",\"+.home.example\"]}\n");
  // An IP-CIDR value without a prefix length is refused, rules are numbered from 1, and the
  // earlier rules stay in place.
  expectIn(out, "{\"error\":\"rule 1: invalid CIDR \\\"10.0.0.1\\\"\"}\n");
  // Emptying the groups is refused while a custom rule still targets Mine.
  expectIn(out, "{\"error\":\"策略组 Mine 仍被自定义规则引用，请先删除或修改该规则\"}\n");
  // The custom group is placed after the plan's group, and the custom provider appears.
  expectIn(out, "proxy-groups=['Proxy', 'Mine']\nrule-providers=['ads']\n");
  expectIn(out, "'DOMAIN-SUFFIX,custom.example,Mine', 'RULE-SET,ads,REJECT', 'NETWORK,udp,DIRECT'");
  // The custom rules come before the plan's final MATCH rule.
  expectIn(out, "'MATCH,Proxy']\n");
  expectIn(out, "filter ['*.Lan.Example', '+.home.example']\n");
  // Both concurrent requests succeed: the override save reports saved, and the rules reply shows
  // that a save replaces the whole custom list.
  expectIn(out, "== concurrent\n");
  expectIn(out, "\"saved\":true}\n");
  expectIn(out, "{\"rules\":[{\"type\":\"DOMAIN\",\"value\":\"both.example\",\"target\":\"Mine\"}]}\n");
  // The override replaces the plan's groups and rules; the custom group and
  // rules still join the configuration around it.
  expectIn(out, "proxy-groups=['OvGroup', 'Mine']\n");
  // The final configuration holds both the new custom rule and the override's rule, so neither
  // concurrent write lost the other.
  expectIn(out, "'DOMAIN,both.example,Mine'");
  expectIn(out, "'DOMAIN-SUFFIX,fixedword.example,OvGroup'");
}

}  // namespace
}  // namespace quorlan::agent::server
