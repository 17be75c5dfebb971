#!/usr/bin/env bash
# The router daemon's API port under abuse from the LAN, inside private mount
# and network namespaces that have LAN addresses of their own (a veth device).
#
# The daemon serves 0.0.0.0:<port> behind the router split, as on a router,
# with open files limited to 1024. Two phases: first 60 workers from 4 LAN
# addresses post 4 MiB bodies to /api/rules over and over; then, besides
# them, LAN callers from 44 more addresses hold 1,100 idle connections
# (opening again those the daemon closes). During each phase wrk asks
# /api/status as a trusted local caller (loopback, with the local key).
# Prints the daemon's peak resident memory and the trusted p99 per phase.
#
#   sudo bench/abuse_bench.sh [seconds per phase, default 15]
#
# Goals: peak resident memory under 32 MiB; trusted /api/status p99 within
# 100 ms.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_inside "$0" "$@"

duration="${1:-15}"
bench_need abuse_bench wrk curl python3 ip

bench_build quorlan-agent

work="$(mktemp -d /tmp/abuse-bench.XXXXXX)"
server_pid=""
abuse_pid=""
cleanup() {
  stop_pid "$abuse_pid"
  stop_pid "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# The LAN: the router's address and one per abusing source.
ip link add lan0 type veth peer name lan1
ip link set lan1 up
ip link set lan0 up
ip addr add 192.168.77.1/24 dev lan0
for i in $(seq 10 57); do ip addr add "192.168.77.$i/24" dev lan0; done

port=19091
# The common open-files limit of a router.
(ulimit -n 1024; exec env QUORLAN_API_PORT=$port QUORLAN_DESIRED="$work/desired" "$agent" \
  run -dir "$work/state" -mihomo "$work/no-core" -www "$work/www" >"$work/server.out" 2>&1) &
server_pid=$!
for _ in $(seq 50); do
  grep -q 'control api listening' "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
grep -q 'control api listening' "$work/server.out" || { cat "$work/server.out" >&2; exit 1; }
key="$(cat /var/run/quorlan-api.key)"
status_url="http://127.0.0.1:$port/api/status?local_key=$key"
curl -sf -o /dev/null "$status_url"
sleep 1
rss_idle="$(awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status")"

cat >"$work/abuse.py" <<'EOF'
import select, socket, sys, threading, time

port, seconds, mode = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
router = ("192.168.77.1", port)
end = time.time() + seconds
body = b" " * (4 * 1024 * 1024 - 1)
head = b"POST /api/rules HTTP/1.1\r\nHost: 192.168.77.1:%d\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (port, len(body))
counts = {"posts": 0, "replies": 0, "refused": 0, "reopened": 0}
lock = threading.Lock()

def count(name):
    with lock:
        counts[name] += 1

def poster(source):
    while time.time() < end:
        s = socket.socket()
        s.settimeout(5)
        try:
            s.bind((source, 0))
            s.connect(router)
            s.sendall(head)
            count("posts")
            try:
                s.sendall(body)
            except OSError:
                pass
            try:
                if s.recv(64).startswith(b"HTTP/1.1 "):
                    count("replies")
            except OSError:
                pass
        except OSError:
            count("refused")
            time.sleep(0.05)
        finally:
            s.close()

def dial(source):
    s = socket.socket()
    try:
        s.bind((source, 0))
        s.connect(router)
    except OSError:
        pass
    return s

def idler():
    sources = ["192.168.77.%d" % (10 + i) for i in range(44)]
    held = [(src, dial(src)) for src in sources for _ in range(25)]
    while time.time() < end:
        time.sleep(1)
        # Readable means closed: the daemon never sends them anything.
        poller = select.poll()
        for i, (_, s) in enumerate(held):
            poller.register(s.fileno(), select.POLLIN)
        closed = {fd for fd, _ in poller.poll(0)}
        for i, (src, s) in enumerate(held):
            if s.fileno() in closed:
                s.close()
                held[i] = (src, dial(src))
                count("reopened")
    for _, s in held:
        s.close()

threads = [threading.Thread(target=idler)] if mode == "idle+posts" else []
threads += [threading.Thread(target=poster, args=("192.168.77.%d" % (54 + i % 4),)) for i in range(60)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(mode + ": {posts} posts started, {replies} answered, {refused} refused at connect; "
      "idle connections opened again {reopened} times".format(**counts))
EOF

# One phase: the abuse in the background, wrk once it is under way; prints
# "<req/s> <p99> <daemon descriptors during the phase>".
phase() {
  local mode="$1" out fds errors
  # The abusers run at a lower priority: on a router they are other
  # machines, not rivals for its processor.
  nice -n 10 python3 "$work/abuse.py" "$port" "$((duration + 4))" "$mode" >>"$work/abuse.out" 2>&1 &
  abuse_pid=$!
  sleep 3
  fds="$(find "/proc/$server_pid/fd" -mindepth 1 -maxdepth 1 | wc -l)"
  out="$(wrk -t1 -c4 -d"${duration}s" --latency "$status_url")"
  wait "$abuse_pid" || true
  abuse_pid=""
  errors="$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out")"
  [ -n "$errors" ] && echo "  wrk ($mode): $errors" >&2
  echo "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out") $(awk '$1 == "99%" {print $2}' <<<"$out") $fds"
}
: >"$work/abuse.out"
phase posts >"$work/posts.txt"
phase idle+posts >"$work/both.txt"
read -r posts_rps posts_p99 posts_fds <"$work/posts.txt"
read -r both_rps both_p99 both_fds <"$work/both.txt"
rss_peak="$(awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status")"
rss_after="$(awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status")"
accept_errors="$(grep -c 'accept error' "$work/server.out" || true)"

cat "$work/abuse.out"
python3 - "$rss_idle" "$rss_peak" "$rss_after" "$duration" "$accept_errors" \
  "$posts_rps" "$posts_p99" "$posts_fds" "$both_rps" "$both_p99" "$both_fds" <<'EOF'
import re, sys
idle, peak, after = (int(v) for v in sys.argv[1:4])
duration, accept_errors = sys.argv[4:6]
def ms(text):
    m = re.match(r"([0-9.]+)(us|ms|s)$", text)
    v, u = float(m.group(1)), m.group(2)
    return v / 1000 if u == "us" else v * 1000 if u == "s" else v
phases = [("60 x 4 MiB LAN posts", *sys.argv[6:9]), ("the posts + 1,100 idle LAN connections", *sys.argv[9:12])]
print(f"router daemon under LAN abuse, {duration}s per phase, open files limited to 1024")
worst = 0.0
for name, rps, p99, fds in phases:
    # No answer at all is no p99 within any goal.
    p99_ms = ms(p99) if float(rps) > 0 else float("inf")
    worst = max(worst, p99_ms)
    print(f"  {name}: trusted /api/status {float(rps):.0f} req/s at 4 connections, p99 {p99_ms:.2f} ms; "
          f"daemon descriptors {fds}")
print(f"daemon resident memory: idle {idle/1024:.1f} MiB, peak {peak/1024:.1f} MiB, after {after/1024:.1f} MiB")
print(f"accept errors logged: {accept_errors}")
ok = lambda b: "ok" if b else "MISSED"
print(f"goals: peak RSS < 32 MiB {ok(peak < 32 * 1024)}; trusted p99 <= 100 ms {ok(worst <= 100)}")
EOF
