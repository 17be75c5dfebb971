#!/usr/bin/env bash
# The router's procd init script under a stand-in of OpenWrt's rc.common and
# procd functions: what start hands to procd, that stop returns only once
# the daemon has finished its clean-up on SIGTERM, and reload.
#
#   procd_test.sh SOURCE_DIR
set -euo pipefail

init=$(realpath "$1")/packaging/openwrt/luci-app-quorlan/files/quorlan.init
work=$(mktemp -d)
daemon=
cleanup() {
  if [ -n "$daemon" ]; then kill -KILL "$daemon" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}

# rc.common INITSCRIPT ACTION: sources the script like OpenWrt's rc.common,
# with procd's helpers recording what they are given, and runs ACTION the
# way rc.common and procd do (stop: stop_service, procd's SIGTERM, then
# service_stopped).
cat >"$work/rc.common" <<EOF
#!/bin/sh
config_load() { :; }
config_get_bool() { eval "\$1=\${TEST_ENABLED:-\$4}"; }
procd_open_instance() { echo open >>"$work/calls"; }
procd_set_param() { echo "param \$*" >>"$work/calls"; }
procd_close_instance() { echo close >>"$work/calls"; }
procd_add_reload_trigger() { echo "trigger \$*" >>"$work/calls"; }
restart() { echo restart >>"$work/calls"; }
. "\$1"
PIDFILE=$work/pid
PROG=$work/agent
case \$2 in
  start) start_service ;;
  stop)
    stop_service
    pid=\$(cat "\$PIDFILE" 2>/dev/null) && kill -TERM "\$pid" 2>/dev/null
    service_stopped
    ;;
  reload) reload_service ;;
  triggers) service_triggers ;;
esac
EOF
run() { sh "$work/rc.common" "$init" "$@"; }
calls() {
  cat "$work/calls" 2>/dev/null || true
  rm -f "$work/calls"
}

# start: one instance running the agent's daemon, respawned, logged, given
# time to stop.
run start
want="open
param command $work/agent run
param respawn 3600 5 5
param stdout 1
param stderr 1
param pidfile $work/pid
param term_timeout 15
close"
got=$(calls)
[ "$got" = "$want" ] || fail "start hands procd: [$got]"
TEST_ENABLED=0 run start
[ -z "$(calls)" ] || fail "a disabled service started"
run triggers
[ "$(calls)" = "trigger quorlan" ] || fail "no reload trigger on the quorlan configuration"

# stop waits for a daemon that takes two seconds over its clean-up, and no
# longer than it needs.
cat >"$work/daemon" <<'EOF'
#!/bin/sh
trap 'sleep 2; exit 0' TERM
while :; do sleep 0.1; done
EOF
sh "$work/daemon" &
daemon=$!
echo "$daemon" >"$work/pid"
sleep 0.3
started=$SECONDS
run stop
if kill -0 "$daemon" 2>/dev/null; then fail "stop returned while the daemon was still cleaning up"; fi
[ $((SECONDS - started)) -le 6 ] || fail "stop waited $((SECONDS - started)) s for a daemon that ended after 2"
wait "$daemon" 2>/dev/null || true
daemon=
rm -f "$work/pid"
started=$SECONDS
run stop
[ $((SECONDS - started)) -le 1 ] || fail "stop without a running daemon waited"

# reload rebuilds through the agent, and restarts when the agent cannot.
for outcome in 0 1; do
  printf '#!/bin/sh\necho "agent $*" >>"%s/calls"\nexit %s\n' "$work" "$outcome" >"$work/agent"
  chmod +x "$work/agent"
  run reload
  want="agent reload"
  [ "$outcome" = 0 ] || want="agent reload
restart"
  got=$(calls)
  [ "$got" = "$want" ] || fail "reload with the agent exiting $outcome: [$got]"
done

if [ "$failures" -gt 0 ]; then
  echo "procd test: $failures failure(s)" >&2
  exit 1
fi
echo "procd test: passed"
