#!/usr/bin/env bash
# The server edition installed, run and removed the way a user does it, as
# root in private mount, network and pid namespaces: tmpfs over /opt,
# /etc/systemd/system, /etc/init.d, /usr/local/bin, /run, /tmp, /var/log and
# the state directory, so nothing of the machine's own is touched, and every
# process ends with the namespace. The release storage is nginx on loopback
# over HTTPS with a CA made for the run; the release is made from this build
# tree's `cmake --install` with the stand-in core.
#
#   install_test.sh BUILD_DIR SOURCE_DIR
#
# Exits 77 (skipped) when not root.
set -euo pipefail

build=$(realpath "$1")
src=$(realpath "$2")
if [ -z "${QUORLAN_INSTALL_TEST_NS:-}" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "skipped: needs root (private mount, network and pid namespaces)"
    exit 77
  fi
  export QUORLAN_INSTALL_TEST_NS=1
  exec unshare --mount --net --pid --fork --kill-child --mount-proc --propagation private -- \
    bash "$(realpath "$0")" "$build" "$src"
fi

# --- the private machine ------------------------------------------------------

PRIVATE_TMP_KEEP=$build
# shellcheck source=scripts/private-tmp
. "$src/scripts/private-tmp"
set -euo pipefail
for dir in /opt /etc/systemd/system /etc/init.d /usr/local/bin /var/log; do
  [ -d "$dir" ] || { echo "install test: $dir does not exist on this machine" >&2 && exit 1; }
  mount -t tmpfs tmpfs "$dir"
done
# The state directory gets a tmpfs of its own; the rest of /var/lib stays.
mkdir -p /run/.host-varlib
mount --bind /var/lib /run/.host-varlib
mount -t tmpfs tmpfs /var/lib
for entry in /run/.host-varlib/* /run/.host-varlib/.[!.]*; do
  [ -e "$entry" ] || continue
  name=${entry##*/}
  [ "$name" = quorlan ] && continue
  if [ -d "$entry" ]; then mkdir "/var/lib/$name"; else touch "/var/lib/$name"; fi
  mount --bind "$entry" "/var/lib/$name"
done

trap 'echo "install test: line $LINENO: a step failed" >&2' ERR
work=$(mktemp -d)
export PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin QUORLAN_LANG=en
storage=$work/storage/server/latest
failures=0

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}
step() { printf '\n== %s (%ss)\n' "$*" "$SECONDS"; }
# wait_for SECONDS COMMAND...: until COMMAND succeeds.
wait_for() {
  local limit=$(($1 * 10))
  shift
  for _ in $(seq "$limit"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# --- the release and its storage ----------------------------------------------

step "release from cmake --install, served by nginx over HTTPS"
DESTDIR=$work/tree cmake --install "$build" >"$work/cmake-install.log"
# Sanitizer builds carry a lot of debugging data; the release need not.
strip "$work/tree/opt/quorlan/quorlan"
core=$work/mihomo
strip -o "$core" "$build/tests/standin/mihomo-standin"
export QUORLAN_RELEASE_GZIP=-1
sh "$src/packaging/server/make-release.sh" "$work/tree" "$storage" "$core" >/dev/null
# resum: SHA256SUMS made to match what the storage holds now.
# shellcheck disable=SC2046 # one word per file name
resum() { (cd "$storage" && sha256sum $(awk '{print $2}' SHA256SUMS) >SHA256SUMS.new && mv SHA256SUMS.new SHA256SUMS); }
# restore_release: the release as made, after a case changed it.
cp -a "$storage" "$work/release-1"
restore_release() {
  rm -rf "$storage"
  cp -a "$work/release-1" "$storage"
}

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=quorlan-test-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$work/san.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/san.ext" -out "$work/server.pem" 2>/dev/null
export CURL_CA_BUNDLE=$work/ca.pem

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    root $work/storage;
  }
}
CONF
"$(command -v nginx || echo /usr/sbin/nginx)" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/start.err" &
base=https://127.0.0.1:$port/server/latest
wait_for 10 curl -fsS -o /dev/null "$base/install.sh" || {
  echo "install test: nginx did not serve the release: $(cat "$work/nginx/start.err" "$work/nginx/error.log")" >&2
  exit 1
}

panel_out=$work/panel.out
"$build/tests/fakes/quorlan-fake-panel" --email user@example.com --password 'user-password' >"$panel_out" &
wait_for 10 grep -q '^base=' "$panel_out" || { echo "install test: the fake panel did not start" >&2 && exit 1; }
panel=$(sed -n 's/^base=//p' "$panel_out")
cat >"$work/endpoints.json" <<JSON
{"api_bases": ["$panel"], "subscribe_bases": ["$panel"], "ca_file": "$work/ca.pem",
 "release_base": "https://127.0.0.1:$port/openwrt/latest", "server_release_base": "$base"}
JSON
export QUORLAN_ENDPOINTS=$work/endpoints.json

# --- what an installation looks like --------------------------------------------

# The files of an installation: the install directory, the command's link
# and, per service manager, its service file.
expected_files() {
  {
    printf '/opt/quorlan d 755\n'
    for f in mihomo mihomo-compatible quorlan quorlan.openrc uninstall.sh; do printf '/opt/quorlan/%s f 755\n' "$f"; done
    printf '/opt/quorlan/quorlan.service f 644\n/opt/quorlan/www d 755\n'
    (cd "$src/www" && find . -mindepth 1 -type d -printf '/opt/quorlan/www/%P d 755\n' &&
      find . -mindepth 1 -type f -printf '/opt/quorlan/www/%P f 644\n')
    printf '/usr/local/bin/quorlan l 777\n'
    case ${1:-} in
      systemd) printf '/etc/systemd/system/quorlan.service f 644\n' ;;
      openrc) printf '/etc/init.d/quorlan f 755\n' ;;
    esac
  } | sort
}
installed_files() {
  find /opt /usr/local/bin /etc/systemd/system /etc/init.d -mindepth 1 -printf '%p %y %m\n' | sort
}
# expect_files WHEN LIST: the installed files are exactly LIST.
expect_files() {
  local got
  got=$(installed_files)
  if [ "$got" != "$2" ]; then
    fail "$1: the installed files differ (- expected, + found):"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$got") | sed -n 's/^[<>]/  &/p' >&2 || true
  fi
}
# The state directory: its entries, and the sealing key's checksum.
state_of() {
  [ -d /var/lib/quorlan ] || return 0
  find /var/lib/quorlan -printf '%P %y %m\n' | sort
  [ ! -f /var/lib/quorlan/.devkey ] || sha256sum /var/lib/quorlan/.devkey
}
install_digest() { find /opt/quorlan -type f -exec sha256sum {} + | sort; }
# Processes whose executable is (or was) in the install directory.
our_processes() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    case $(readlink "$exe" 2>/dev/null) in /opt/quorlan/*) echo "${exe%/exe}" ;; esac
  done
}
# run_install LOG [ENV...]: the one-line install; its exit status.
run_install() {
  local log=$1
  shift
  curl -fsSL "$base/install.sh" | env QUORLAN_RELEASE_BASE="$base" "$@" sh >"$log" 2>&1
}

# --- no service manager ----------------------------------------------------------

step "fresh install with the one-line command, no service manager"
run_install "$work/install1.log" || fail "the install failed: $(cat "$work/install1.log")"
grep -q 'No service manager found' "$work/install1.log" || fail "no word on the missing service manager"
expect_files "after the install" "$(expected_files)"
[ "$(stat -c %a /var/lib/quorlan)" = 700 ] || fail "the state directory is not private"

step "the installed daemon, driven by the installed command"
QUORLAN_LOGFILE=$work/daemon.log QUORLAN_LOG_STDERR=0 /opt/quorlan/quorlan run >/dev/null 2>&1 &
wait_for 20 test -S /run/quorlan/quorlan.sock || fail "the daemon's control socket did not appear"
[ "$(quorlan version)" = "$(QUORLAN_PLATFORM=server "$build/src/cmd/agent/quorlan-agent" version)" ] ||
  fail "quorlan version: $(quorlan version)"
echo 'user-password' | quorlan login -email user@example.com --password-stdin >"$work/login.log" 2>&1 ||
  fail "quorlan login: $(cat "$work/login.log")"
quorlan connect >"$work/connect.log" 2>&1 || fail "quorlan connect: $(cat "$work/connect.log")"
quorlan status >"$work/status.log" 2>&1 || fail "quorlan status: $(cat "$work/status.log")"
# The running core's process (its file may since have been replaced).
core_process() {
  local p
  for p in $(our_processes); do
    case $(readlink "$p/exe") in /opt/quorlan/mihomo | "/opt/quorlan/mihomo (deleted)") echo "$p" ;; esac
  done
}
[ -n "$(core_process)" ] || fail "the installed core does not run after connect"
state_before=$(state_of)
[ -n "$(find /var/lib/quorlan -name creds.enc)" ] || fail "the sign-in left no credentials in the state directory"

step "quorlan upgrade --force over the running daemon (state kept)"
sed -i 's|</html>|<!-- release 2 --></html>|' "$work/tree/opt/quorlan/www/index.html"
tar -czf "$storage/www.tar.gz" --owner=0 --group=0 -C "$work/tree/opt/quorlan/www" .
resum
rm -rf "$work/release-1"
cp -a "$storage" "$work/release-1"
quorlan upgrade --force >"$work/upgrade.log" 2>&1 || fail "quorlan upgrade --force: $(cat "$work/upgrade.log")"
grep -q 'release 2' /opt/quorlan/www/index.html || fail "the reinstall did not replace the web pages"
expect_files "after the reinstall" "$(expected_files)"
[ "$(state_of)" = "$state_before" ] || fail "the reinstall changed the state directory"
quorlan status >"$work/status2.log" 2>&1 || fail "the running daemon stopped answering: $(cat "$work/status2.log")"

step "a corrupt core on the storage stops the install, the old one keeps working"
digest=$(install_digest)
core_before=$(core_process)
printf '#!/bin/sh\nexit 1\n' >"$work/broken-core"
printf 'not a gzip file\n' >"$work/garbage"
# case: what is served as the core | whether SHA256SUMS is made to match | the reason
while IFS='|' read -r what sums reason; do
  restore_release
  case $what in
    garbage) cp "$work/garbage" "$storage/mihomo-linux-amd64.gz" ;;
    no-version) gzip -9nc "$work/broken-core" >"$storage/mihomo-linux-amd64.gz" ;;
    # the same core in other bytes: a second, empty gzip member after it
    other-bytes) { gzip -1nc "$core" && gzip -nc </dev/null; } >"$storage/mihomo-linux-amd64.gz" ;;
  esac
  [ "$sums" = matching ] && resum
  if run_install "$work/corrupt-$what.log"; then
    fail "a $what core was installed"
  fi
  grep -q "$reason" "$work/corrupt-$what.log" || fail "$what core: the reason is missing: $(cat "$work/corrupt-$what.log")"
  [ "$(install_digest)" = "$digest" ] || fail "$what core: the installation changed"
  [ -z "$(find /opt/quorlan -maxdepth 1 -name '.install.*')" ] || fail "$what core: the staging directory was left"
  quorlan status >/dev/null 2>&1 || fail "$what core: the daemon stopped answering"
done <<'CASES'
garbage|matching|is not a valid gzip file
no-version|matching|does not run here (-v failed)
other-bytes|stale|does not match its checksum
CASES
restore_release
if [ -z "$core_before" ] || [ "$(core_process)" != "$core_before" ]; then fail "the core stopped during the failed installs"; fi

step "quorlan uninstall with the daemon and its core running (files gone, state kept)"
# What a core killed hard would leave: its TUN device and a policy rule.
ip tuntap add dev utun mode tun
ip rule add priority 1890 lookup 493
quorlan uninstall >"$work/uninstall.log" 2>&1 || fail "quorlan uninstall: $(cat "$work/uninstall.log")"
expect_files "after uninstall" ""
[ -z "$(our_processes)" ] || fail "processes of the installation still run: $(our_processes)"
[ ! -e /run/quorlan ] || fail "/run/quorlan is left"
[ "$(state_of)" = "$state_before" ] || fail "uninstall changed the state directory"
! ip link show dev utun >/dev/null 2>&1 || fail "the TUN device is left"
[ -z "$(ip rule list priority 1890)" ] || fail "the policy rule is left"

step "uninstall.sh --purge (state gone), and its usage"
cp "$storage/uninstall.sh" "$work/uninstall.sh"
usage_rc=0
sh "$work/uninstall.sh" --bogus >/dev/null 2>&1 || usage_rc=$?
[ "$usage_rc" = 2 ] || fail "an unknown option ends with $usage_rc, not 2"
sh "$work/uninstall.sh" --purge >"$work/purge.log" 2>&1 || fail "uninstall --purge: $(cat "$work/purge.log")"
[ ! -e /var/lib/quorlan ] || fail "--purge left the state directory"
expect_files "after the purge" ""

step "a second install while one runs stops at once"
(
  exec 9>/run/quorlan-install.lock
  flock 9
  exec sleep 30
) &
holder=$!
wait_for 5 sh -c '! flock -n /run/quorlan-install.lock true'
if run_install "$work/locked.log"; then fail "an install ran beside another"; fi
grep -q 'another installation is running' "$work/locked.log" || fail "no reason for the refusal: $(cat "$work/locked.log")"
expect_files "after an install refused by the lock" ""
kill "$holder"
wait "$holder" 2>/dev/null || true

step "an install script cut short in the download runs nothing"
head -c "$(($(wc -c <"$storage/install.sh") * 2 / 3))" "$storage/install.sh" >"$work/install-cut.sh"
cp "$storage/install.sh" "$work/install-whole.sh"
cp "$work/install-cut.sh" "$storage/install.sh"
if run_install "$work/cut.log"; then fail "a cut install script succeeded"; fi
cp "$work/install-whole.sh" "$storage/install.sh"
expect_files "after a cut install script" ""

step "an install interrupted after the download; re-running it completes"
mkdir -p "$work/slow-tar"
cat >"$work/slow-tar/tar" <<STUB
#!/bin/sh
touch "$work/tar-reached"
exec sleep 60
STUB
chmod +x "$work/slow-tar/tar"
curl -fsSL -o "$work/install.sh" "$base/install.sh"
PATH=$work/slow-tar:$PATH QUORLAN_RELEASE_BASE=$base setsid sh "$work/install.sh" >"$work/interrupted.log" 2>&1 &
installer=$!
wait_for 60 test -e "$work/tar-reached" || fail "the interrupted install never reached its checks"
kill -KILL -- "-$installer" 2>/dev/null || true
wait "$installer" 2>/dev/null || true
left=$(installed_files | grep -v '^/opt/quorlan d \|^/opt/quorlan/\.install\.' || true)
[ -z "$left" ] || fail "the interrupted install left files under their final names: $left"
[ -n "$(find /opt/quorlan -maxdepth 1 -name '.install.*')" ] || fail "the interrupted install left no staging (not interrupted?)"
run_install "$work/rerun.log" || fail "the re-run failed: $(cat "$work/rerun.log")"
expect_files "after the re-run" "$(expected_files)"

# --- service managers --------------------------------------------------------------

stubs=$work/stubs
mkdir -p "$stubs"
for tool in systemctl rc-update rc-service; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$work" >"$stubs/$tool"
  chmod +x "$stubs/$tool"
done
# expect_calls WHEN LINES: the service commands run since the last check.
expect_calls() {
  local got
  got=$(cat "$work/calls" 2>/dev/null || true)
  rm -f "$work/calls"
  [ "$got" = "$2" ] || fail "$1: service commands were [$got], expected [$2]"
}

step "systemd: the unit installed, enabled and (re)started; systemd-analyze verify"
mkdir -p /run/systemd/system
run_install "$work/systemd.log" PATH="$stubs:$PATH" || fail "install under systemd: $(cat "$work/systemd.log")"
expect_calls "systemd install" "$(printf 'systemctl daemon-reload\nsystemctl enable quorlan\nsystemctl restart quorlan')"
expect_files "under systemd" "$(expected_files systemd)"
systemd-analyze verify /etc/systemd/system/quorlan.service >"$work/verify.log" 2>&1 ||
  fail "systemd-analyze verify: $(cat "$work/verify.log")"
[ ! -s "$work/verify.log" ] || fail "systemd-analyze verify complains: $(cat "$work/verify.log")"
PATH=$stubs:$PATH sh /opt/quorlan/uninstall.sh >"$work/uninstall-systemd.log" 2>&1 ||
  fail "uninstall under systemd: $(cat "$work/uninstall-systemd.log")"
expect_calls "systemd uninstall" "$(printf 'systemctl disable --now quorlan\nsystemctl daemon-reload')"
expect_files "after uninstall under systemd" ""
rm -rf /run/systemd

step "OpenRC: the service installed, added and (re)started; a release without SHA256SUMS"
mkdir -p /run/openrc
rm "$storage/SHA256SUMS"
run_install "$work/openrc.log" PATH="$stubs:$PATH" || fail "install under OpenRC: $(cat "$work/openrc.log")"
expect_calls "OpenRC install" "$(printf 'rc-update add quorlan default\nrc-service quorlan restart')"
expect_files "under OpenRC" "$(expected_files openrc)"
sh -n /etc/init.d/quorlan || fail "the OpenRC script does not parse"
PATH=$stubs:$PATH sh /opt/quorlan/uninstall.sh --purge >"$work/uninstall-openrc.log" 2>&1 ||
  fail "uninstall under OpenRC: $(cat "$work/uninstall-openrc.log")"
expect_calls "OpenRC uninstall" "$(printf 'rc-service quorlan stop\nrc-update del quorlan default')"
expect_files "after uninstall under OpenRC" ""
[ ! -e /var/lib/quorlan ] || fail "--purge under OpenRC left the state directory"
rm -rf /run/openrc

step "wget where there is no curl, with and without SHA256SUMS"
nocurl=$work/nocurl
mkdir -p "$nocurl"
for tool in sh id uname gzip tar mktemp rm mkdir chmod mv cp ln dirname basename awk sha256sum cut grep tr cat \
  timeout wget sleep; do
  ln -s "$(command -v "$tool")" "$nocurl/$tool"
done
printf 'ca_certificate = %s\n' "$work/ca.pem" >"$work/wgetrc"
for sums in without with; do
  [ "$sums" = with ] && restore_release
  run_install "$work/wget-$sums.log" PATH="$nocurl" WGETRC="$work/wgetrc" ||
    fail "install with wget, $sums SHA256SUMS: $(cat "$work/wget-$sums.log")"
  expect_files "installed with wget, $sums SHA256SUMS" "$(expected_files)"
done
printf 'tampered\n' >>"$storage/uninstall.sh"
if run_install "$work/wget-tampered.log" PATH="$nocurl" WGETRC="$work/wgetrc"; then
  fail "with wget, a file that does not match SHA256SUMS was installed"
fi
grep -q 'uninstall.sh does not match its checksum' "$work/wget-tampered.log" ||
  fail "with wget, no reason for the tampered file: $(cat "$work/wget-tampered.log")"

step "a processor without AVX2: the fast core need not run here, the compatible one must"
{ grep -v '^flags' /proc/cpuinfo && printf 'flags\t\t: fpu sse sse2\n'; } >"$work/cpuinfo"
mount --bind "$work/cpuinfo" /proc/cpuinfo
# which build does not answer -v | whether the install succeeds | what it says
while IFS='|' read -r broken outcome says; do
  restore_release
  gzip -9nc "$work/broken-core" >"$storage/$broken"
  resum
  if run_install "$work/old-cpu-$broken.log"; then got=installs; else got=stops; fi
  [ "$got" = "$outcome" ] || fail "old processor, broken $broken: the install $got: $(cat "$work/old-cpu-$broken.log")"
  grep -q "$says" "$work/old-cpu-$broken.log" || fail "old processor, broken $broken: no '$says'"
done <<'CASES'
mihomo-linux-amd64.gz|installs|the agent will run the compatible core build
mihomo-linux-amd64-compatible.gz|stops|mihomo-compatible does not run here
CASES
umount /proc/cpuinfo
restore_release
sh /opt/quorlan/uninstall.sh --purge >/dev/null 2>&1 || fail "the last uninstall failed"
expect_files "at the end" ""

echo
if [ "$failures" -gt 0 ]; then
  echo "install test: $failures failure(s); daemon log: $(tail -n 20 "$work/daemon.log" 2>/dev/null)" >&2
  exit 1
fi
echo "install test: passed"
