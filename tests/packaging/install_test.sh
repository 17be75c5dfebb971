#!/usr/bin/env bash
# The server edition installed, run and removed the way a user does it, as
# root in private mount, network and pid namespaces: tmpfs over /opt,
# /etc/systemd/system, /etc/init.d, /usr/local/bin, /run, /tmp, /var/log and
# the state directory, so nothing of the machine's own is touched, and every
# process ends with the namespace. The release storage is nginx on loopback
# over HTTPS with a CA made for the run (and a plain-HTTP twin that nothing
# may take a release from); the release is made from this build tree's
# `cmake --install` with the stand-in core and signed with a key pair made
# for the run.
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

PRIVATE_TMP_KEEP=$src:$build
# shellcheck source=scripts/private-tmp
. "$src/scripts/private-tmp"
set -euo pipefail
# A copy of /etc: the installer adds the group quorlan, which must not reach
# the machine's own group database. The copy starts without one.
cp -a /etc /run/.private-etc
mount --bind /run/.private-etc /etc
groupdel quorlan >/dev/null 2>&1 || true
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

step "a signed release from cmake --install, served by nginx over HTTPS"
DESTDIR=$work/tree cmake --install "$build" >"$work/cmake-install.log"
# Sanitizer builds carry a lot of debugging data; the release need not.
strip "$work/tree/opt/quorlan/quorlan"
core=$work/mihomo
strip -o "$core" "$build/tests/standin/mihomo-standin"
export QUORLAN_RELEASE_GZIP=-1
# The release's key pair, and one the installations do not trust.
for key in release other; do
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/$key.key" 2>/dev/null
  openssl pkey -in "$work/$key.key" -pubout -out "$work/$key.pub" 2>/dev/null
done
sh "$src/packaging/server/make-release.sh" --key "$work/release.key" "$work/tree" "$storage" "$core" >/dev/null
# key_block FILE: the key an install script trusts.
key_block() { sed -n "/^# BEGIN RELEASE KEY$/,/^# END RELEASE KEY$/p" "$1" | sed "1d;\$d;s/^RELEASE_KEY='//;s/'$//"; }
[ "$(key_block "$storage/install.sh")" = "$(cat "$work/release.pub")" ] ||
  fail "the released install.sh does not carry the signer's public key"
[ "$(key_block "$src/packaging/server/install.sh")" = "$(cat "$src/packaging/release-key.pem")" ] ||
  fail "install.sh in the repository does not carry packaging/release-key.pem"
[ "$(cat "$storage/VERSION")" = "$(QUORLAN_PLATFORM=server "$build/src/cmd/agent/quorlan-agent" version)" ] ||
  fail "the release's VERSION is not the agent's version"
# sign_sums KEY: SHA256SUMS.sig made with KEY.
sign_sums() { openssl dgst -sha256 -sign "$1" -out "$storage/SHA256SUMS.sig" "$storage/SHA256SUMS"; }
# rehash: SHA256SUMS made to match what the storage holds now (unsigned);
# resum: the same, signed with the release key.
# shellcheck disable=SC2046 # one word per file name
rehash() { (cd "$storage" && sha256sum $(awk '{print $2}' SHA256SUMS) >SHA256SUMS.new && mv SHA256SUMS.new SHA256SUMS); }
resum() { rehash && sign_sums "$work/release.key"; }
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

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
hport=$(free_port)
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
    location /to-http/ { rewrite ^/to-http/(.*)\$ http://127.0.0.1:$hport/\$1 redirect; }
    location /moved/ { rewrite ^/moved/(.*)\$ /\$1 redirect; }
  }
  server {
    listen 127.0.0.1:$hport;
    root $work/storage;
  }
}
CONF
"$(command -v nginx || echo /usr/sbin/nginx)" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/start.err" &
base=https://127.0.0.1:$port/server/latest
# The same release in the clear, an https address that redirects there, and
# one that redirects to the release over https.
http_base=http://127.0.0.1:$hport/server/latest
redirect_base=https://127.0.0.1:$port/to-http/server/latest
moved_base=https://127.0.0.1:$port/moved/server/latest
# release_dir NAME: the release directory a case names (base, http, redirect).
release_dir() {
  case $1 in
    base) echo "$base" ;;
    http) echo "$http_base" ;;
    redirect) echo "$redirect_base" ;;
  esac
}
wait_for 10 curl -fsS -o /dev/null "$base/install.sh" || {
  echo "install test: nginx did not serve the release: $(cat "$work/nginx/start.err" "$work/nginx/error.log")" >&2
  exit 1
}

panel_out=$work/panel.out
"$build/tests/fakes/quorlan-fake-panel" --email user@example.com --password 'user-password' >"$panel_out" &
wait_for 10 grep -q '^base=' "$panel_out" || { echo "install test: the fake panel did not start" >&2 && exit 1; }
panel=$(sed -n 's/^base=//p' "$panel_out")
# endpoints_for SERVER_RELEASE_BASE: the endpoints record of the run with
# that release directory.
endpoints_for() {
  cat <<JSON
{"api_bases": ["$panel"], "subscribe_bases": ["$panel"], "ca_file": "$work/ca.pem",
 "release_base": "https://127.0.0.1:$port/openwrt/latest", "server_release_base": "$1",
 "release_key": "$work/release.pub"}
JSON
}
endpoints_for "$base" >"$work/endpoints.json"
export QUORLAN_ENDPOINTS=$work/endpoints.json

# --- what an installation looks like --------------------------------------------

# The files of an installation: the install directory, the command's link
# and, per service manager, its service file. The web pages are those of
# the release's tree, with plain modes whatever the tree's are.
expected_files() {
  {
    printf '/opt/quorlan d 755\n'
    for f in mihomo mihomo-compatible quorlan quorlan.openrc uninstall.sh; do printf '/opt/quorlan/%s f 755\n' "$f"; done
    printf '/opt/quorlan/quorlan.service f 644\n/opt/quorlan/www d 755\n'
    (cd "$work/tree/opt/quorlan/www" && find . -mindepth 1 -type d -printf '/opt/quorlan/www/%P d 755\n' &&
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
# run_install LOG [NAME=VALUE...] [-- OPTION...]: the one-line install with
# that environment and those options; its exit status.
run_install() {
  local log=$1
  local vars=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    vars+=("$1")
    shift
  done
  [ $# -eq 0 ] || shift
  curl -fsSL --proto =https "$base/install.sh" | env QUORLAN_RELEASE_BASE="$base" "${vars[@]}" sh -s -- "$@" >"$log" 2>&1
}

# --- no service manager ----------------------------------------------------------

step "fresh install with the one-line command, no service manager"
run_install "$work/install1.log" || fail "the install failed: $(cat "$work/install1.log")"
grep -q 'No service manager found' "$work/install1.log" || fail "no word on the missing service manager"
expect_files "after the install" "$(expected_files)"
[ "$(stat -c %a /var/lib/quorlan)" = 700 ] || fail "the state directory is not private"
group_line=$(getent group quorlan) || fail "the install did not create the group quorlan"
[ -z "$(printf '%s' "$group_line" | cut -d: -f4)" ] || fail "the new group quorlan has members: $group_line"
grep -q 'Members of the group quorlan .* have full control' <(tr '\n' ' ' <"$work/install1.log") ||
  fail "the install does not say what members of quorlan can do: $(cat "$work/install1.log")"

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
[ "$(stat -c '%U:%G %a' /run/quorlan/quorlan.sock)" = "root:quorlan 660" ] ||
  fail "the control socket is $(stat -c '%U:%G %a' /run/quorlan/quorlan.sock), not root:quorlan 660"
# run_as USER GROUPS COMMAND...: COMMAND as that user with those extra groups
# (an empty list for none).
run_as() {
  local user=$1 groups=$2
  shift 2
  if [ -n "$groups" ]; then
    setpriv --reuid="$user" --regid=nogroup --groups="$groups" "$@"
  else
    setpriv --reuid="$user" --regid=nogroup --clear-groups "$@"
  fi
}
run_as nobody quorlan quorlan status >"$work/member.log" 2>&1 ||
  fail "a member of quorlan cannot use quorlan: $(cat "$work/member.log")"
if run_as nobody "" quorlan status >"$work/stranger.log" 2>&1; then fail "a user outside quorlan used quorlan"; fi
grep -q 'permission denied: run as root (or join the quorlan group' "$work/stranger.log" ||
  fail "no advice for a user outside quorlan: $(cat "$work/stranger.log")"

step "quorlan upgrade refuses an installer the release's signed sums do not vouch for"
digest=$(install_digest)
whole_script=$(cat "$storage/install.sh")
# The installer on the storage marks that it ran.
{ printf '#!/bin/sh\ntouch %s/installer-ran\n' "$work" && cat "$storage/install.sh"; } >"$work/install-marked.sh"
# case: what is changed | the release directory the agent is given | what the refusal says
while IFS='|' read -r what dir says; do
  restore_release
  cp "$work/install-marked.sh" "$storage/install.sh"
  case $what in
    tampered-script) ;;
    sums-edited) rehash ;;
    unsigned) resum && rm "$storage/SHA256SUMS.sig" ;;
    other-key) rehash && sign_sums "$work/other.key" ;;
    # a release as signed, taken from where it may not be taken
    http | redirect-to-http) resum ;;
  esac
  endpoints_for "$(release_dir "$dir")" >"$work/endpoints-$what.json"
  rm -f "$work/installer-ran"
  if QUORLAN_ENDPOINTS=$work/endpoints-$what.json quorlan upgrade --force >"$work/upgrade-$what.log" 2>&1; then
    fail "quorlan upgrade ran a $what installer"
  fi
  [ ! -e "$work/installer-ran" ] || fail "quorlan upgrade ran a $what installer"
  grep -qF "$says" "$work/upgrade-$what.log" || fail "$what installer: the reason is missing: $(cat "$work/upgrade-$what.log")"
  [ "$(install_digest)" = "$digest" ] || fail "$what installer: the installation changed"
done <<'CASES'
tampered-script|base|install.sh does not match its checksum
sums-edited|base|SHA256SUMS is not signed with the release key
unsigned|base|the release is not signed
other-key|base|SHA256SUMS is not signed with the release key
http|http|must be an https URL (plain http is refused)
redirect-to-http|redirect|redirect to plain http refused
CASES
restore_release
[ "$(cat "$storage/install.sh")" = "$whole_script" ] || fail "the release was not restored"

step "quorlan upgrade --force over the running daemon (state kept); web pages get plain modes"
www=$work/tree/opt/quorlan/www
sed -i 's|</html>|<!-- release 2 --></html>|' "$www/index.html"
# Modes a careless archive may carry, in a directory of its own too.
mkdir "$www/extra"
printf 'extra\n' >"$www/extra/page.html"
chmod 0777 "$www" "$www/extra"
chmod 0666 "$www/index.html" "$www/extra/page.html"
chmod 0600 "$www/app.js"
chmod 0755 "$www/favicon.svg"
tar -czf "$storage/www.tar.gz" --owner=0 --group=0 -C "$www" .
resum
rm -rf "$work/release-1"
cp -a "$storage" "$work/release-1"
# A member added since: a reinstall keeps the group as it is.
usermod -aG quorlan nobody
group_line=$(getent group quorlan)
quorlan upgrade --force >"$work/upgrade.log" 2>&1 || fail "quorlan upgrade --force: $(cat "$work/upgrade.log")"
[ "$(getent group quorlan)" = "$group_line" ] || fail "the reinstall changed the group: $(getent group quorlan), was $group_line"
! grep -q 'Created the group' "$work/upgrade.log" || fail "the reinstall created the group again"
grep -q 'release 2' /opt/quorlan/www/index.html || fail "the reinstall did not replace the web pages"
expect_files "after the reinstall" "$(expected_files)"
[ "$(state_of)" = "$state_before" ] || fail "the reinstall changed the state directory"
quorlan status >"$work/status2.log" 2>&1 || fail "the running daemon stopped answering: $(cat "$work/status2.log")"

step "the same version again: nothing to do without --force"
digest=$(install_digest)
run_install "$work/same.log" || fail "installing the installed version again failed: $(cat "$work/same.log")"
grep -q 'is installed and up to date' "$work/same.log" || fail "no word on the installed version: $(cat "$work/same.log")"
[ "$(install_digest)" = "$digest" ] || fail "installing the installed version again changed the installation"

step "a release that is not what the release key signed, or is broken, stops the install; the old one keeps working"
digest=$(install_digest)
core_before=$(core_process)
printf '#!/bin/sh\nexit 1\n' >"$work/broken-core"
printf 'not a gzip file\n' >"$work/garbage"
# case: what is changed | the release directory | what the refusal says
while IFS='|' read -r what dir says; do
  restore_release
  case $what in
    garbage-core) cp "$work/garbage" "$storage/mihomo-linux-amd64.gz" && resum ;;
    core-without-version) gzip -9nc "$work/broken-core" >"$storage/mihomo-linux-amd64.gz" && resum ;;
    # the same core in other bytes: a second, empty gzip member after it
    core-other-bytes) { gzip -1nc "$core" && gzip -nc </dev/null; } >"$storage/mihomo-linux-amd64.gz" ;;
    tampered-file) printf 'tampered\n' >>"$storage/uninstall.sh" ;;
    sums-edited) printf 'tampered\n' >>"$storage/uninstall.sh" && rehash ;;
    unsigned) rm "$storage/SHA256SUMS.sig" ;;
    other-key) sign_sums "$work/other.key" ;;
    signature-of-another-file) openssl dgst -sha256 -sign "$work/release.key" -out "$storage/SHA256SUMS.sig" "$storage/VERSION" ;;
    no-sums) rm "$storage/SHA256SUMS" ;;
    unlisted) sed -i '/ uninstall\.sh$/d' "$storage/SHA256SUMS" && sign_sums "$work/release.key" ;;
    http | redirect-to-http) ;;
  esac
  if run_install "$work/refused-$what.log" QUORLAN_RELEASE_BASE="$(release_dir "$dir")" -- --force; then
    fail "a release with $what was installed"
  fi
  grep -qF "$says" "$work/refused-$what.log" || fail "$what: the reason is missing: $(cat "$work/refused-$what.log")"
  [ "$(install_digest)" = "$digest" ] || fail "$what: the installation changed"
  [ -z "$(find /opt/quorlan -maxdepth 1 -name '.install.*')" ] || fail "$what: the staging directory was left"
  quorlan status >/dev/null 2>&1 || fail "$what: the daemon stopped answering"
done <<'CASES'
garbage-core|base|is not a valid gzip file
core-without-version|base|does not run here (-v failed)
core-other-bytes|base|mihomo-linux-amd64.gz does not match its checksum
tampered-file|base|uninstall.sh does not match its checksum
sums-edited|base|the release's signature does not verify
unsigned|base|the release is not signed
other-key|base|the release's signature does not verify
signature-of-another-file|base|the release's signature does not verify
no-sums|base|the release has no SHA256SUMS
unlisted|base|SHA256SUMS has no entry for uninstall.sh
http|http|must be an https:// URL
redirect-to-http|redirect|downloading https://127.0.0.1:
CASES
restore_release
if [ -z "$core_before" ] || [ "$(core_process)" != "$core_before" ]; then fail "the core stopped during the failed installs"; fi

step "quorlan uninstall --purge refuses a state directory that is a link"
digest=$(install_digest)
mv /var/lib/quorlan /var/lib/quorlan-elsewhere
ln -s /var/lib/quorlan-elsewhere /var/lib/quorlan
if quorlan uninstall --purge >"$work/purge-link.log" 2>&1; then fail "uninstall --purge went through a linked state directory"; fi
grep -q 'is a symbolic link to /var/lib/quorlan-elsewhere' "$work/purge-link.log" ||
  fail "the refusal does not name the link's target: $(cat "$work/purge-link.log")"
[ -L /var/lib/quorlan ] || fail "uninstall --purge removed the state directory's link"
[ "$(install_digest)" = "$digest" ] || fail "uninstall --purge through a link changed the installation"
rm -f /var/lib/quorlan
mv /var/lib/quorlan-elsewhere /var/lib/quorlan
[ "$(state_of)" = "$state_before" ] || fail "uninstall --purge through a link changed the account data"
quorlan status >/dev/null 2>&1 || fail "the daemon stopped answering after the refused purge"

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

step "versions are compared as versions: no downgrade, nothing to do for the same one, unless --force"
# An installed agent that answers with a chosen version.
mkdir -p /opt/quorlan
# case: installed version | the release's VERSION | options | exit status | what the install says
while IFS='|' read -r installed offered options status says; do
  restore_release
  printf '%s\n' "$offered" >"$storage/VERSION"
  resum
  printf '#!/bin/sh\necho %s\n' "$installed" >/opt/quorlan/quorlan
  chmod 0755 /opt/quorlan/quorlan
  rc=0
  # shellcheck disable=SC2086 # no word, or one option
  run_install "$work/version-$installed-$offered.log" -- $options || rc=$?
  [ "$rc" = "$status" ] || fail "installed $installed, offered $offered $options: exit status $rc, not $status"
  grep -qF "$says" "$work/version-$installed-$offered.log" ||
    fail "installed $installed, offered $offered $options: no '$says': $(cat "$work/version-$installed-$offered.log")"
  [ "$(installed_files)" = "$(printf '/opt/quorlan d 755\n/opt/quorlan/quorlan f 755')" ] ||
    fail "installed $installed, offered $offered $options: files were installed"
done <<'CASES'
1.10.0|1.9.0||1|older than the installed 1.10.0; refusing the downgrade
2.0|v1.99.99||1|older than the installed 2.0; refusing the downgrade
1.2.3|1.2.3||0|Quorlan 1.2.3 is installed and up to date
1.9.0|1.10.0||1|the downloaded agent says it is version
1.10.0|1.9.0|--force|1|the downloaded agent says it is version
CASES
rm -rf /opt/quorlan
restore_release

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

step "systemd: the unit installed, enabled and (re)started, never through a link; systemd-analyze verify"
mkdir -p /run/systemd/system
# Links planted where the unit and a side file of it go: the installer
# replaces them and writes through neither.
printf 'not a unit\n' >"$work/link-target"
ln -s "$work/link-target" /etc/systemd/system/quorlan.service
ln -s "$work/link-target" /etc/systemd/system/quorlan.service.new
run_install "$work/systemd.log" PATH="$stubs:$PATH" -- --force || fail "install under systemd: $(cat "$work/systemd.log")"
expect_calls "systemd install" "$(printf 'systemctl daemon-reload\nsystemctl enable quorlan\nsystemctl restart quorlan')"
[ "$(cat "$work/link-target")" = "not a unit" ] || fail "the unit was written through a link"
rm -f /etc/systemd/system/quorlan.service.new
expect_files "under systemd" "$(expected_files systemd)"
systemd-analyze verify /etc/systemd/system/quorlan.service >"$work/verify.log" 2>&1 ||
  fail "systemd-analyze verify: $(cat "$work/verify.log")"
[ ! -s "$work/verify.log" ] || fail "systemd-analyze verify complains: $(cat "$work/verify.log")"
PATH=$stubs:$PATH sh /opt/quorlan/uninstall.sh >"$work/uninstall-systemd.log" 2>&1 ||
  fail "uninstall under systemd: $(cat "$work/uninstall-systemd.log")"
expect_calls "systemd uninstall" "$(printf 'systemctl disable --now quorlan\nsystemctl daemon-reload')"
expect_files "after uninstall under systemd" ""
rm -rf /run/systemd

step "OpenRC: the service installed, added and (re)started"
mkdir -p /run/openrc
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

step "wget where there is no curl: held to HTTPS; openssl required unless --insecure"
# tools PATH_DIR TOOL...: a directory of links to these tools only.
tools() {
  local dir=$1
  shift
  mkdir -p "$dir"
  for tool in "$@"; do ln -s "$(command -v "$tool")" "$dir/$tool"; done
}
basic="sh id uname gzip tar mktemp rm mkdir chmod mv cp ln dirname basename awk sed sha256sum cut grep tr cat head
  tail find timeout sleep"
# shellcheck disable=SC2086 # one word per tool
tools "$work/nocurl" $basic wget openssl
# shellcheck disable=SC2086
tools "$work/nossl" $basic wget
# A wget that cannot be held to HTTPS, as BusyBox's.
# shellcheck disable=SC2086
tools "$work/busybox-wget" $basic openssl
printf '#!/bin/sh\necho "BusyBox v1.36 multi-call binary."\necho "Usage: wget [-cqS] [-O FILE] URL"\n' >"$work/busybox-wget/wget"
chmod +x "$work/busybox-wget/wget"
printf 'ca_certificate = %s\n' "$work/ca.pem" >"$work/wgetrc"
# From a release directory that redirects, over https.
run_install "$work/wget.log" PATH="$work/nocurl" WGETRC="$work/wgetrc" QUORLAN_RELEASE_BASE="$moved_base" ||
  fail "install with wget: $(cat "$work/wget.log")"
expect_files "installed with wget" "$(expected_files)"
digest=$(install_digest)
# case: tools | what is changed | the release directory | options | what the install says
while IFS='|' read -r path what dir options says; do
  restore_release
  [ "$what" != tampered-file ] || printf 'tampered\n' >>"$storage/uninstall.sh"
  # shellcheck disable=SC2086 # one word per option
  if run_install "$work/wget-$path-$what.log" PATH="$work/$path" WGETRC="$work/wgetrc" QUORLAN_RELEASE_BASE="$(release_dir "$dir")" \
    -- --force $options; then
    fail "with $path, a release with $what was installed"
  fi
  grep -qF "$says" "$work/wget-$path-$what.log" ||
    fail "with $path and $what, the reason is missing: $(cat "$work/wget-$path-$what.log")"
  [ "$(install_digest)" = "$digest" ] || fail "with $path and $what, the installation changed"
done <<'CASES'
nocurl|tampered-file|base||uninstall.sh does not match its checksum
nocurl|redirect-to-http|redirect||redirects to http://127.0.0.1:
nossl|nothing|base||openssl is required to check the release's signature
busybox-wget|nothing|base||this wget cannot be held to HTTPS
CASES
restore_release
run_install "$work/insecure.log" PATH="$work/nossl" WGETRC="$work/wgetrc" -- --force --insecure ||
  fail "install without openssl, with --insecure: $(cat "$work/insecure.log")"
grep -q "WARNING: openssl is missing and --insecure was given" "$work/insecure.log" ||
  fail "no warning for --insecure: $(cat "$work/insecure.log")"
expect_files "installed with --insecure" "$(expected_files)"

step "a processor without AVX2: the fast core need not run here, the compatible one must"
{ grep -v '^flags' /proc/cpuinfo && printf 'flags\t\t: fpu sse sse2\n'; } >"$work/cpuinfo"
mount --bind "$work/cpuinfo" /proc/cpuinfo
# which build does not answer -v | whether the install succeeds | what it says
while IFS='|' read -r broken outcome says; do
  restore_release
  gzip -9nc "$work/broken-core" >"$storage/$broken"
  resum
  if run_install "$work/old-cpu-$broken.log" -- --force; then got=installs; else got=stops; fi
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
