#!/usr/bin/env bash
# The server edition's LAN web UI, inside private mount and network
# namespaces with LAN addresses of their own (a veth device):
#   - the pages' first-load transfer size (scripts/www-size);
#   - the time one sign-in takes (PBKDF2-HMAC-SHA-256 at 120000 iterations
#     and the request around it), over 20 sign-ins, and the hash alone;
#   - /api/status p99 for a signed-in browser (wrk with its cookie and key),
#     first alone, then while one LAN source floods /api/webui/login with
#     wrong passwords from FLOOD_CONNS connections (default 16).
#
#   sudo bench/webui_bench.sh [seconds per phase, default 10]
#   BUILD_DIR=build-asan sudo bench/webui_bench.sh   (another build tree)
#   FLOOD_CONNS=4 sudo bench/webui_bench.sh
#
# Goal: after its first five the flood's passwords are refused by the
# lockout without being checked (429), so the flood costs what its
# connections cost, not a password check each; the browser's calls all
# succeed. The flooder runs on the same machine and takes CPU of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_inside "$0" "$@"

duration="${1:-10}"
bench_need webui_bench wrk curl python3 ip

bench_build quorlan-agent

work="$(mktemp -d /tmp/webui-bench.XXXXXX)"
server_pid=""
flood_pid=""
cleanup() {
  stop_pid "$flood_pid"
  stop_pid "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

echo "== first-load transfer size"
scripts/www-size www

# The server and two LAN sources: the browser (.10) and the flooder (.20).
ip link add lan0 type veth peer name lan1
ip link set lan1 up
ip link set lan0 up
for a in 192.168.77.1 192.168.77.10 192.168.77.20; do ip addr add "$a/24" dev lan0; done

export QUORLAN_PLATFORM=server QUORLAN_SOCK="$work/q.sock" QUORLAN_LOGFILE="$work/agent.log" QUORLAN_LOG_STDERR=0
"$agent" run -dir "$work/state" -mihomo "$work/no-core" -www "$PWD/www" &
server_pid=$!
for _ in $(seq 100); do test -S "$QUORLAN_SOCK" && break; sleep 0.1; done
password="bench-password-1"
"$agent" set webui-password "$password" >/dev/null
"$agent" set webui-port 19092 >/dev/null
"$agent" set webui on >/dev/null
url="http://192.168.77.1:19092"
for _ in $(seq 100); do curl -s -o /dev/null "$url/" && break; sleep 0.1; done

echo
echo "== sign-in time ($build)"
creds=$(python3 - "$password" <<'PY'
import http.client, json, statistics, sys, time
times, cookie, key = [], "", ""
for _ in range(20):
    c = http.client.HTTPConnection("192.168.77.1", 19092, timeout=30, source_address=("192.168.77.10", 0))
    t0 = time.perf_counter()
    c.request("POST", "/api/webui/login", body=json.dumps({"password": sys.argv[1]}), headers={"X-Quorlan-UI": "1"})
    r = c.getresponse()
    body = json.loads(r.read())
    times.append((time.perf_counter() - t0) * 1000)
    assert r.status == 200, body
    cookie = r.getheader("Set-Cookie").split(";")[0]
    key = body["key"]
    c.close()
times.sort()
print("sign-in: median %.1f ms, min %.1f ms, max %.1f ms over %d" % (statistics.median(times), times[0], times[-1], len(times)),
      file=sys.stderr)
print(cookie, key)
PY
)
read -r cookie key <<<"$creds"
python3 - <<'PY'
import hashlib, statistics, time
times = []
for _ in range(20):
    t0 = time.perf_counter()
    hashlib.pbkdf2_hmac("sha256", b"bench-password-1", b"sixteen-byte-slt", 120000, 32)
    times.append((time.perf_counter() - t0) * 1000)
print("PBKDF2-HMAC-SHA-256 at 120000 iterations alone (the same OpenSSL): median %.1f ms" % statistics.median(times))
PY

cat >"$work/status.lua" <<EOF2
wrk.headers["X-Quorlan-UI"] = "1"
wrk.headers["Cookie"] = "$cookie"
wrk.headers["X-Quorlan-Web-Key"] = "$key"
EOF2
p99() { grep -E '^ +99%' | awk '{print $2}'; }
status_run() { wrk -t1 -c4 -d"${duration}s" --latency -s "$work/status.lua" "$url/api/status"; }

echo
echo "== /api/status for a signed-in browser, alone"
out=$(status_run)
echo "$out" | grep -E 'Requests/sec|Non-2xx' || true
alone=$(echo "$out" | p99)
echo "p99 alone: $alone"

cat >"$work/flood.py" <<'PY'
import http.client, json, sys, threading, time
end = time.time() + float(sys.argv[1])
counts, lock = {}, threading.Lock()
def flood():
    while time.time() < end:
        try:
            c = http.client.HTTPConnection("192.168.77.1", 19092, timeout=30, source_address=("192.168.77.20", 0))
            c.request("POST", "/api/webui/login", body=json.dumps({"password": "wrong-password"}),
                      headers={"X-Quorlan-UI": "1"})
            status = c.getresponse().status
            c.close()
        except OSError:
            status = "dropped"
        with lock:
            counts[status] = counts.get(status, 0) + 1
threads = [threading.Thread(target=flood) for _ in range(int(sys.argv[2]))]
for t in threads: t.start()
for t in threads: t.join()
print("flood replies: %s" % sorted(counts.items(), key=str))
PY
python3 "$work/flood.py" $((duration + 2)) "${FLOOD_CONNS:-16}" &
flood_pid=$!
sleep 1

echo
echo "== /api/status for a signed-in browser, during a sign-in flood from one source"
out=$(status_run)
echo "$out" | grep -E 'Requests/sec|Non-2xx' || true
during=$(echo "$out" | p99)
echo "p99 during the flood: $during"
wait "$flood_pid"
flood_pid=""
