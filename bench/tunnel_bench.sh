#!/usr/bin/env bash
# The core controller tunnel of the router's LAN port, inside private mount
# and network namespaces (loopback only):
#   - /api/status p99 for a local caller (wrk, 16 connections), first with
#     no tunnel open, then while TUNNELS WebSocket tunnels (default 100)
#     stream the stand-in core's traffic through the LAN port (one message
#     per tunnel every 100 ms);
#   - the daemon's thread count idle and with the tunnels open.
#
#   sudo bench/tunnel_bench.sh [seconds per phase, default 10]
#   BUILD_DIR=build-asan sudo bench/tunnel_bench.sh   (another build tree)
#
# Goal: the p99 with the tunnels open stays within twice the p99 without.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_inside "$0" "$@"

duration="${1:-10}"
tunnels="${TUNNELS:-100}"
bench_need tunnel_bench wrk curl python3
# Debian's interpreter, which sees python3-websockets whatever python3 comes
# first on the search path.
py=/usr/bin/python3
"$py" -c 'import websockets' 2>/dev/null || {
  echo "tunnel_bench: python3-websockets is missing (scripts/setup installs it)" >&2
  exit 1
}

bench_build quorlan-agent mihomo-standin
standin="$PWD/$(find "$build" -name mihomo-standin -type f -perm -u+x | head -n1)"

work="$(mktemp -d /tmp/tunnel-bench.XXXXXX)"
daemon_pid=""
core_pid=""
load_pid=""
cleanup() {
  stop_pid "$load_pid"
  stop_pid "$daemon_pid"
  stop_pid "$core_pid"
  rm -rf "$work"
}
trap cleanup EXIT

api_port=19091
controller_port=19090
secret="bench-controller-secret"
token="0123456789abcdef0123456789abcdef"

mkdir -p "$work/state" "$work/core" "$work/www" "$work/ui"
printf '{"api_port":%d,"controller_port":%d,"controller_secret":"%s"}\n' \
  "$api_port" "$controller_port" "$secret" >"$work/state/settings.json"
printf '%s\n' "$token" >"$work/state/dash.secret"
chmod 600 "$work/state/settings.json" "$work/state/dash.secret"
printf 'external-controller: 127.0.0.1:%d\nsecret: %s\n' "$controller_port" "$secret" >"$work/core/config.yaml"

MIHOMO_STANDIN_QUIET=1 MIHOMO_STANDIN_NO_TUN=1 MIHOMO_STANDIN_STREAM_MS=100 \
  "$standin" -d "$work/core" -f "$work/core/config.yaml" >"$work/core.out" 2>&1 &
core_pid=$!

QUORLAN_PLATFORM=openwrt QUORLAN_DESIRED="$work/desired" "$agent" run -dir "$work/state" \
  -mihomo "$work/no-core" -ui "$work/ui" -www "$work/www" >"$work/daemon.out" 2>&1 &
daemon_pid=$!
for _ in $(seq 100); do
  grep -q 'control api listening' "$work/daemon.out" 2>/dev/null && break
  sleep 0.1
done
grep -q 'control api listening' "$work/daemon.out" || { cat "$work/daemon.out" >&2; exit 1; }
key="$(cat /var/run/quorlan-api.key)"
status_url="http://127.0.0.1:$api_port/api/status?local_key=$key"
curl -fsS "$status_url" >/dev/null

threads() { awk '/^Threads:/ {print $2}' "/proc/$daemon_pid/status"; }

# wrk's 99% latency in milliseconds.
p99_ms() {
  local out
  out="$(wrk -t2 -c16 -d"${duration}s" --latency "$status_url")"
  echo "$out" >>"$work/wrk.txt"
  python3 - "$(awk '$1 == "99%" {print $2}' <<<"$out")" <<'PY'
import re, sys
m = re.match(r"([0-9.]+)(us|ms|s)$", sys.argv[1])
v, u = float(m.group(1)), m.group(2)
print(f"{v / 1000 if u == 'us' else v * 1000 if u == 's' else v:.3f}")
PY
}

cat >"$work/tunnels.py" <<'PY'
# Opens N WebSocket tunnels to the traffic stream and reads them until
# SIGTERM; prints "open" once all are open, and the message count at the end.
import asyncio, signal, sys, websockets

url, n = sys.argv[1], int(sys.argv[2])
received = 0

async def tunnel(opened):
    global received
    async with websockets.connect(url, open_timeout=30, max_queue=None) as ws:
        opened.release()
        async for _ in ws:
            received += 1

async def main():
    opened = asyncio.Semaphore(0)
    tasks = [asyncio.create_task(tunnel(opened)) for _ in range(n)]
    for _ in range(n):
        await opened.acquire()
    print("open", flush=True)
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    await stop.wait()
    for t in tasks:
        t.cancel()
    print(f"received {received}", flush=True)

asyncio.run(main())
PY

wrk -t2 -c16 -d2s "$status_url" >/dev/null  # warm-up
idle_threads="$(threads)"
p99_alone="$(p99_ms)"

"$py" "$work/tunnels.py" "ws://127.0.0.1:$api_port/traffic?token=$token" "$tunnels" >"$work/load.out" 2>&1 &
load_pid=$!
for _ in $(seq 300); do
  grep -q '^open' "$work/load.out" 2>/dev/null && break
  sleep 0.1
done
grep -q '^open' "$work/load.out" || { cat "$work/load.out" >&2; exit 1; }
tunnel_threads="$(threads)"
p99_tunnels="$(p99_ms)"
kill "$load_pid"
wait "$load_pid" || true
load_pid=""
messages="$(awk '/^received/ {print $2}' "$work/load.out")"

python3 - "$p99_alone" "$p99_tunnels" "$idle_threads" "$tunnel_threads" "$tunnels" "$duration" "$messages" "$build" <<'PY'
import sys
alone, loaded = float(sys.argv[1]), float(sys.argv[2])
idle, busy, n, dur, msgs, build = sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7], sys.argv[8]
print(f"tunnel benchmark ({build}): wrk -c16 on /api/status for {dur}s per phase, loopback")
print(f"/api/status p99: {alone:.2f} ms alone, {loaded:.2f} ms with {n} WebSocket tunnels streaming ({msgs} messages relayed)")
print(f"daemon threads: {idle} idle, {busy} with {n} tunnels open")
ratio = loaded / alone if alone else 0
print(f"p99 ratio {ratio:.2f} (goal <= 2): {'ok' if ratio <= 2 else 'MISSED'}")
PY
