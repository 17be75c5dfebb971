#!/usr/bin/env bash
# API benchmark, loopback only, inside private mount and network namespaces.
#
# Runs the agent's router daemon (-addr on loopback, temporary state) and,
# side by side, nginx serving a static JSON file of the same size as the
# daemon's /api/status reply; loads both with wrk at 64 connections and
# prints requests per second, p99 latency, their ratios per round and the
# medians, the daemon's private and resident memory and the stripped
# executable's size.
#
#   sudo bench/api_bench.sh [seconds per run, default 10]   (ROUNDS=3 runs per side)
#
# Goals, in every round: throughput >= 0.6 of nginx's static file; p99 <=
# nginx's p99. Idle private memory (Private_Clean + Private_Dirty of
# smaps_rollup) <= 4.0 MiB; printed also without the clean pages of shared
# libraries that no other process of this host maps.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_inside "$0" "$@"

duration="${1:-10}"
rounds="${ROUNDS:-3}"
conns=64
threads=2

bench_need api_bench wrk nginx curl
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

bench_build quorlan-agent

work="$(mktemp -d /tmp/api-bench.XXXXXX)"
chmod 755 "$work"  # nginx workers run as an unprivileged user
server_pid=""
nginx_pid=""
cleanup() {
  stop_pid "$server_pid"
  stop_pid "$nginx_pid"
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# Pages of the process's own (private) memory, without the shared libraries
# that other processes of the host share.
private_kib() { awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$1/smaps_rollup"; }
# The same without the clean pages of shared libraries' files: on this host
# no other process may map libstdc++ or libcrypto, which makes their code
# pages count as private here though a router's other processes share them.
# A library's dirty pages (relocations, data) stay counted: they are ours.
private_own_kib() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { lib = ($6 ~ /\.so(\.[0-9.]+)?$/) }
       /^Private_Dirty:/ { s += $2 }
       /^Private_Clean:/ && !lib { s += $2 }
       END { print s }' "/proc/$1/smaps"
}

# wrk's "Requests/sec" and the 99% latency in milliseconds.
run_wrk() {
  local url="$1" out
  out="$(wrk -t"$threads" -c"$conns" -d"${duration}s" --latency "$url")"
  echo "$out" >"$work/wrk-$(date +%s%N).txt"
  local rps p99
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  local errors
  errors="$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out")"
  [ -n "$errors" ] && echo "  wrk: $errors" >&2
  p99_ms="$(python3 - "$p99" <<'EOF'
import re, sys
m = re.match(r"([0-9.]+)(us|ms|s)$", sys.argv[1])
v, u = float(m.group(1)), m.group(2)
print(f"{v / 1000 if u == 'us' else v * 1000 if u == 's' else v:.3f}")
EOF
)"
  echo "$rps $p99_ms"
}

# --- the agent's daemon -----------------------------------------------------
strip -o "$work/quorlan-agent" "$agent"
exe_size="$(stat -c %s "$work/quorlan-agent")"
port="$(free_port)"
QUORLAN_DESIRED="$work/desired" "$work/quorlan-agent" run -dir "$work/state" -addr "127.0.0.1:$port" \
  -mihomo "$work/no-core" -www "$work/www" >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 50); do
  grep -q 'control api listening' "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
grep -q 'control api listening' "$work/server.out" || { cat "$work/server.out" >&2; exit 1; }
api_url="http://127.0.0.1:$port/api/status"
curl -s "$api_url" >"$work/status.json"
size="$(stat -c %s "$work/status.json")"
sleep 1
rss_idle="$(rss_kib "$server_pid")"
private_idle="$(private_kib "$server_pid")"
private_own_idle="$(private_own_kib "$server_pid")"

# --- nginx with a static file of the same size ------------------------------
nport="$(free_port)"
mkdir -p "$work/nginx/www/api" "$work/nginx/tmp"
cp "$work/status.json" "$work/nginx/www/api/status"
chmod -R a+rX "$work/nginx/www"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport;
    root $work/nginx/www;
    location / { default_type application/json; }
  }
}
EOF
"$NGINX" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$nport/api/status" && break
  sleep 0.1
done
nginx_size="$(curl -s "http://127.0.0.1:$nport/api/status" | wc -c)"
ngx_url="http://127.0.0.1:$nport/api/status"

# --- load ---------------------------------------------------------------------
# Rounds alternate between the two servers so that both meet the same
# machine; each side reports the median round. A short warm-up first.
wrk -t"$threads" -c"$conns" -d2s "$api_url" >/dev/null
wrk -t"$threads" -c"$conns" -d2s "$ngx_url" >/dev/null
: >"$work/api-rounds"
: >"$work/ngx-rounds"
for _ in $(seq "$rounds"); do
  run_wrk "$api_url" >>"$work/api-rounds"
  run_wrk "$ngx_url" >>"$work/ngx-rounds"
done
rss_loaded="$(rss_kib "$server_pid")"
# Handler threads idle out after 20 s; the idle figure after load follows.
sleep 22
rss_after="$(rss_kib "$server_pid")"
median() { sort -n -k"$2" "$1" | awk -v k="$2" '{v[NR] = $k} END {print v[int((NR + 1) / 2)]}'; }
api_rps="$(median "$work/api-rounds" 1)"; api_p99="$(median "$work/api-rounds" 2)"
ngx_rps="$(median "$work/ngx-rounds" 1)"; ngx_p99="$(median "$work/ngx-rounds" 2)"
api_all="$(awk '{printf "%s%.0f/%.2f", (NR > 1 ? " " : ""), $1, $2}' "$work/api-rounds")"
ngx_all="$(awk '{printf "%s%.0f/%.2f", (NR > 1 ? " " : ""), $1, $2}' "$work/ngx-rounds")"
# Per round (each agent run beside the nginx run that followed it): the
# throughput ratio and the p99 ratio.
paste -d' ' "$work/api-rounds" "$work/ngx-rounds" >"$work/pairs"

# --- report -----------------------------------------------------------------
python3 - "$api_rps" "$api_p99" "$ngx_rps" "$ngx_p99" "$rss_idle" "$rss_loaded" "$rss_after" "$size" "$nginx_size" \
  "$conns" "$duration" "$exe_size" "$private_idle" "$rounds" "$api_all" "$ngx_all" "$work/pairs" "$private_own_idle" <<'EOF'
import statistics, sys
api_rps, api_p99, ngx_rps, ngx_p99 = map(float, sys.argv[1:5])
idle, loaded, after, size, nsize = map(int, sys.argv[5:10])
conns, dur, exe, private = sys.argv[10], sys.argv[11], int(sys.argv[12]), int(sys.argv[13])
rounds, api_all, ngx_all = sys.argv[14], sys.argv[15], sys.argv[16]
pairs = [list(map(float, line.split())) for line in open(sys.argv[17]) if line.strip()]
private_own = int(sys.argv[18])
rps_ratios = [a / n if n else 0 for a, _, n, _ in pairs]
p99_ratios = [a / n if n else float("inf") for _, a, _, n in pairs]
ratio = statistics.median(rps_ratios)
p99_ratio = statistics.median(p99_ratios)
print(f"API benchmark: wrk, {conns} connections, {rounds} alternating runs of {dur}s per side (median shown), loopback; body {size} bytes (nginx file {nsize})")
print(f"{'':28}{'req/s':>12}{'p99 ms':>10}")
print(f"{'agent /api/status':28}{api_rps:>12.0f}{api_p99:>10.2f}")
print(f"{'nginx static file':28}{ngx_rps:>12.0f}{ngx_p99:>10.2f}")
print(f"runs (req/s / p99 ms): agent {api_all}; nginx {ngx_all}")
print("rounds (api / nginx): throughput " + " ".join(f"{r:.2f}" for r in rps_ratios)
      + "; p99 " + " ".join(f"{r:.2f}" for r in p99_ratios))
print(f"median api / nginx: throughput {ratio:.2f}; p99 {p99_ratio:.2f}")
print(f"stripped quorlan-agent: {exe/1024/1024:.2f} MiB")
print(f"agent daemon private memory idle: {private/1024:.1f} MiB; without the clean pages of shared libraries "
      f"that only it maps here: {private_own/1024:.1f} MiB")
print(f"agent daemon RSS: idle {idle/1024:.1f} MiB, under load {loaded/1024:.1f} MiB, idle after load {after/1024:.1f} MiB")
ok = lambda b: "ok" if b else "MISSED"
print(f"goals: throughput >= 0.6 nginx in every round {ok(min(rps_ratios) >= 0.6)}; "
      f"p99 <= nginx p99 in every round {ok(max(p99_ratios) <= 1.0)}; idle private <= 4.0 MiB {ok(private <= 4096)} "
      f"(without library code pages {ok(private_own <= 4096)})")
EOF
