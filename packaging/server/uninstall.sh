#!/bin/sh
# Removes the Quorlan server edition: stops and disables the service, ends
# the daemon and its core, removes what install.sh installed and anything
# the core's TUN mode may have left in the network settings. The account
# data and settings in /var/lib/quorlan stay unless --purge is given
# (which refuses to delete through a symbolic link in its place).
#
#   sudo quorlan uninstall [--purge]      (runs this script)
#   sudo sh /opt/quorlan/uninstall.sh [--purge]
#
# Safe to run again; it only removes what is there.
set -eu

PREFIX=/opt/quorlan
STATE=/var/lib/quorlan
LINK=/usr/local/bin/quorlan
UNIT=/etc/systemd/system/quorlan.service
OPENRC=/etc/init.d/quorlan
RUNDIR=/run/quorlan
LOG=/var/log/quorlan.log
# The TUN device, its routing tables and the policy-rule priorities the
# agent and its core use.
TUN=utun
TUN_TABLE=493
TPROXY_TABLE=494
RULE_PRIORITIES="1890 1891"

usage() {
  printf 'usage: uninstall.sh [--purge]   (--purge also deletes account data in %s)\n' "$STATE" >&2
  exit 2
}

purge=0
for arg in "$@"; do
  case $arg in
    --purge) purge=1 ;;
    -h | --help) usage ;;
    *) usage ;;
  esac
done

if [ "$(id -u)" != 0 ]; then
  printf 'quorlan uninstall: run as root (sudo)\n' >&2
  exit 1
fi

say() { printf '%s\n' "$*"; }

# --purge deletes the state directory only when it is a real directory:
# through a link, rm would remove the link and leave the account data where
# it points. Refused before anything is stopped or removed.
if [ "$purge" = 1 ] && [ -L "$STATE" ]; then
  printf 'quorlan uninstall: %s is a symbolic link to %s; --purge deletes only a real directory.\n' \
    "$STATE" "$(readlink "$STATE")" >&2
  printf '  Delete the account data there yourself if you mean to, remove the link, and run this again\n' >&2
  printf '  (or run without --purge to keep it).\n' >&2
  exit 1
fi

# The processes this script runs under (`quorlan uninstall` is one of them).
ancestors=" "
pid=$$
while [ "$pid" -gt 1 ] 2>/dev/null; do
  ancestors="$ancestors$pid "
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || break
  stat=${stat##*) }
  # shellcheck disable=SC2086 # the fields after the name, one word each
  set -- $stat
  pid=$2
done

# Our processes: those whose executable lives in the install directory
# (also when a reinstall has replaced the file under them), except the ones
# this script runs under.
ours() {
  for exe in /proc/[0-9]*/exe; do
    target=$(readlink "$exe" 2>/dev/null) || continue
    case $target in
      "$PREFIX"/*)
        pid=${exe#/proc/}
        pid=${pid%/exe}
        case $ancestors in *" $pid "*) ;; *) printf '%s\n' "$pid" ;; esac
        ;;
    esac
  done
}

# stop_all SIGNAL SECONDS: signals every process of ours and waits until
# they are gone; returns 1 when some are still there.
stop_all() {
  pids=$(ours)
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086 # one word per pid
  kill -s "$1" $pids 2>/dev/null || true
  i=0
  while [ "$i" -lt "$(($2 * 10))" ]; do
    [ -n "$(ours)" ] || return 0
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

if [ -d /run/systemd/system ] || [ -f "$UNIT" ]; then
  if command -v systemctl >/dev/null 2>&1; then
    say "Stopping and disabling the systemd service"
    systemctl disable --now quorlan 2>/dev/null || true
  fi
  rm -f "$UNIT"
  if [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
    systemctl daemon-reload || true
  fi
fi
if [ -d /run/openrc ] || [ -f "$OPENRC" ]; then
  if command -v rc-service >/dev/null 2>&1; then
    say "Stopping and disabling the OpenRC service"
    rc-service quorlan stop 2>/dev/null || true
    rc-update del quorlan default 2>/dev/null || true
  fi
  rm -f "$OPENRC"
fi

# A daemon started by hand, or one the service manager did not stop: the
# daemon first, so that it stops its core and removes its own settings.
if [ -n "$(ours)" ]; then
  say "Stopping the running Quorlan processes"
  stop_all TERM 15 || stop_all KILL 5 || true
fi

# What a core killed hard may have left: its TUN device (the routes through
# it go with it) and the policy rules.
if command -v ip >/dev/null 2>&1; then
  if ip link show dev "$TUN" >/dev/null 2>&1; then
    ip link delete dev "$TUN" 2>/dev/null || true
  fi
  for family in -4 -6; do
    for prio in $RULE_PRIORITIES; do
      while ip "$family" rule del priority "$prio" 2>/dev/null; do :; done
    done
    for table in $TUN_TABLE $TPROXY_TABLE; do
      ip "$family" route flush table "$table" 2>/dev/null || true
    done
  done
fi

say "Removing $PREFIX"
if [ -L "$LINK" ]; then
  case $(readlink "$LINK") in "$PREFIX"/*) rm -f "$LINK" ;; esac
fi
rm -rf "$PREFIX" "$RUNDIR"

if [ "$purge" = 1 ]; then
  say "Deleting the account data and settings in $STATE"
  rm -rf "$STATE"
  rm -f "$LOG"
else
  say "Account data and settings kept in $STATE (remove them with --purge)"
fi
say "Quorlan removed."
