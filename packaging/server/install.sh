#!/bin/sh
# Installs, or reinstalls, the Quorlan server edition from the release
# storage:
#
#   curl -fsSL https://releases.quorlan.example/server/latest/install.sh | sudo sh
#
# Everything is downloaded into a staging directory inside /opt/quorlan and
# checked there first (the agent must answer `version`, the core `-v`, the
# web pages must list cleanly, and every file must match SHA256SUMS when the
# release ships one). Only then are the files renamed into place, one whole
# file at a time, so an interrupted or failed run never leaves a half-written
# file under a final name and the old installation keeps working. Re-running
# is always safe. The state directory /var/lib/quorlan (account, settings,
# profiles) is created when missing and never touched otherwise.
#
# The release directory can be replaced for mirrors and tests with
# QUORLAN_RELEASE_BASE. The layout under it is in packaging/README.md.
#
# The shell reads this script from a pipe: everything runs from main at the
# very end, and no command reads standard input.
set -eu

BASE=${QUORLAN_RELEASE_BASE:-https://releases.quorlan.example/server/latest}
while [ "${BASE%/}" != "$BASE" ]; do BASE=${BASE%/}; done
PREFIX=/opt/quorlan
STATE=/var/lib/quorlan
LINK=/usr/local/bin/quorlan
UNIT=/etc/systemd/system/quorlan.service
OPENRC=/etc/init.d/quorlan
LOCK=/run/quorlan-install.lock
# Upper bound of one downloaded file, and of one download's duration.
MAX_BYTES=268435456
MAX_SECONDS=900

say() { printf '%s\n' "$*"; }
die() {
  printf 'quorlan install: %s\n' "$*" >&2
  exit 1
}

# preflight: root, the architecture and the tools this needs.
preflight() {
  [ "$(id -u)" = 0 ] || die "run as root: curl -fsSL $BASE/install.sh | sudo sh"

  case $(uname -m) in
    x86_64 | amd64) ARCH=amd64 ;;
    aarch64 | arm64) ARCH=arm64 ;;
    armv7*) ARCH=armv7 ;;
    i386 | i686) ARCH=386 ;;
    riscv64) ARCH=riscv64 ;;
    *) die "unsupported processor architecture: $(uname -m)" ;;
  esac

  if command -v curl >/dev/null 2>&1; then
    DOWNLOADER=curl
  elif command -v wget >/dev/null 2>&1; then
    DOWNLOADER=wget
  else
    die "curl or wget is required"
  fi
  for tool in gzip tar; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is required"
  done
}

# fetch NAME FILE: downloads <base>/NAME into FILE. Returns 0 when it came,
# 1 when the storage does not have it (404), 2 on any other failure.
fetch() {
  url=$BASE/$1
  if [ "$DOWNLOADER" = curl ]; then
    code=$(curl -sSL --proto-redir =https --retry 3 --connect-timeout 20 --max-time "$MAX_SECONDS" \
      --max-filesize "$MAX_BYTES" -o "$2" -w '%{http_code}' "$url") || return 2
    case $code in
      200) return 0 ;;
      404) rm -f "$2" && return 1 ;;
      *) printf 'quorlan install: %s: HTTP %s\n' "$url" "$code" >&2 && return 2 ;;
    esac
  fi
  if wget -q -S -T 20 -O "$2" "$url" 2>"$2.err"; then
    rm -f "$2.err"
    return 0
  fi
  if grep -q ' 404 ' "$2.err"; then
    rm -f "$2" "$2.err"
    return 1
  fi
  cat "$2.err" >&2
  return 2
}

# need NAME FILE: fetch a file the release must have.
need() {
  rc=0
  fetch "$1" "$2" || rc=$?
  [ "$rc" = 0 ] && return 0
  [ "$rc" = 1 ] && die "the release has no $1 ($BASE/$1)"
  die "downloading $BASE/$1 failed"
}

# limited SECONDS COMMAND...: runs COMMAND under a time limit where the
# system has `timeout`.
limited() {
  if command -v timeout >/dev/null 2>&1; then
    timeout "$@"
  else
    shift
    "$@"
  fi
}

# unpack NAME EXECUTABLE: gunzips the downloaded NAME into EXECUTABLE.
unpack() {
  gzip -dc "$STAGE/dl/$1" >"$2" 2>"$STAGE/gzip.err" || die "$1 is not a valid gzip file: $(cat "$STAGE/gzip.err")"
  chmod 0755 "$2"
}

# check_core FILE: the core must run on this machine and name its version.
check_core() {
  out=$(limited 15 "$1" -v 2>&1 </dev/null) || die "the downloaded core $(basename "$1") does not run here (-v failed): $out"
  printf '%s\n' "$out" | grep -Eq 'v[0-9]+\.[0-9]+' || die "the downloaded core $(basename "$1") printed no version: $out"
}

# cpu_level3: the processor has what the fast x86-64 core build needs
# (AVX2, BMI2, FMA); the agent picks the core by the same flags.
cpu_level3() {
  flags=$(grep -m1 '^flags' /proc/cpuinfo 2>/dev/null) || return 1
  for flag in avx2 bmi2 fma; do
    case " ${flags#*:} " in *" $flag "*) ;; *) return 1 ;; esac
  done
}

# check_www FILE: a gzip'd tar of plain files and directories with
# index.html at its top, and nothing that would land outside the directory.
check_www() {
  listing=$(tar -tvzf "$1" 2>"$STAGE/tar.err") || die "the web pages archive does not list: $(cat "$STAGE/tar.err")"
  printf '%s\n' "$listing" | cut -c1 | grep -qv '^[-d]$' && die "the web pages archive holds links or special files"
  names=$(tar -tzf "$1") || die "the web pages archive does not list"
  printf '%s\n' "$names" | grep -Eq '^/|(^|/)\.\.(/|$)' && die "the web pages archive holds an unsafe path"
  printf '%s\n' "$names" | grep -Eq '^(\./)?index\.html$' || die "the web pages archive has no index.html"
}

# check_sums: every downloaded file against SHA256SUMS, when the release
# ships one.
check_sums() {
  rc=0
  fetch SHA256SUMS "$STAGE/SHA256SUMS" || rc=$?
  [ "$rc" = 1 ] && return 0
  [ "$rc" = 0 ] || die "downloading $BASE/SHA256SUMS failed"
  command -v sha256sum >/dev/null 2>&1 || die "sha256sum is required to check this release"
  for f in "$STAGE"/dl/*; do
    name=$(basename "$f")
    want=$(awk -v n="$name" '$2 == n || $2 == "*" n { print $1; exit }' "$STAGE/SHA256SUMS")
    [ -n "$want" ] || die "SHA256SUMS has no entry for $name"
    got=$(sha256sum "$f" | cut -d' ' -f1)
    [ "$got" = "$want" ] || die "$name does not match its checksum (the download is corrupt)"
  done
}

# place FILE MODE: renames the staged FILE over $PREFIX/FILE.
place() {
  chmod "$2" "$STAGE/$1"
  mv -f "$STAGE/$1" "$PREFIX/$1"
}

# install_copy SOURCE TARGET MODE: copies SOURCE to TARGET through a side
# file, so TARGET is either the old or the new file.
install_copy() {
  mkdir -p "$(dirname "$2")"
  cp "$1" "$2.new"
  chmod "$3" "$2.new"
  mv -f "$2.new" "$2"
}

main() {
  preflight
  # One run at a time: each removes the staging left-overs of earlier ones.
  if command -v flock >/dev/null 2>&1; then
    exec 9>"$LOCK"
    flock -n 9 || die "another installation is running (lock $LOCK)"
  fi

  # Staging lives on the install directory's file system, so that the final
  # renames are atomic. Leftovers of an interrupted run go first.
  mkdir -p "$PREFIX"
  chmod 0755 "$PREFIX"
  rm -rf "$PREFIX"/.install.* "$PREFIX/.www.old"
  STAGE=$(mktemp -d "$PREFIX/.install.XXXXXX")
  trap 'rm -rf "$STAGE"' EXIT
  trap 'exit 130' INT TERM HUP
  mkdir "$STAGE/dl" "$STAGE/www"

  say "Downloading Quorlan for linux-$ARCH from $BASE"
  need "quorlan-linux-$ARCH.gz" "$STAGE/dl/quorlan-linux-$ARCH.gz"
  need "mihomo-linux-$ARCH.gz" "$STAGE/dl/mihomo-linux-$ARCH.gz"
  [ "$ARCH" = amd64 ] && need "mihomo-linux-amd64-compatible.gz" "$STAGE/dl/mihomo-linux-amd64-compatible.gz"
  need www.tar.gz "$STAGE/dl/www.tar.gz"
  for f in uninstall.sh quorlan.service quorlan.openrc; do need "$f" "$STAGE/dl/$f"; done

  say "Checking the downloads"
  check_sums
  unpack "quorlan-linux-$ARCH.gz" "$STAGE/quorlan"
  VERSION=$(QUORLAN_PLATFORM=server limited 15 "$STAGE/quorlan" version 2>&1 </dev/null) ||
    die "the downloaded agent does not run here (version failed): $VERSION"
  [ -n "$(printf '%s' "$VERSION" | tr -d ' \t\n')" ] || die "the downloaded agent printed no version"
  unpack "mihomo-linux-$ARCH.gz" "$STAGE/mihomo"
  if [ "$ARCH" != amd64 ] || cpu_level3; then
    check_core "$STAGE/mihomo"
  else
    say "This processor lacks AVX2/BMI2/FMA: the agent will run the compatible core build"
  fi
  if [ "$ARCH" = amd64 ]; then
    unpack mihomo-linux-amd64-compatible.gz "$STAGE/mihomo-compatible"
    check_core "$STAGE/mihomo-compatible"
  fi
  check_www "$STAGE/dl/www.tar.gz"
  tar -xozf "$STAGE/dl/www.tar.gz" -C "$STAGE/www" || die "the web pages archive does not unpack"
  for f in uninstall.sh quorlan.service quorlan.openrc; do mv "$STAGE/dl/$f" "$STAGE/$f"; done

  say "Installing Quorlan $VERSION into $PREFIX"
  place mihomo 0755
  [ "$ARCH" = amd64 ] && place mihomo-compatible 0755
  place uninstall.sh 0755
  place quorlan.service 0644
  place quorlan.openrc 0755
  if [ -d "$PREFIX/www" ]; then mv "$PREFIX/www" "$PREFIX/.www.old"; fi
  chmod 0755 "$STAGE/www"
  mv "$STAGE/www" "$PREFIX/www"
  rm -rf "$PREFIX/.www.old"
  place quorlan 0755

  if [ -L "$LINK" ] || [ ! -e "$LINK" ]; then
    mkdir -p "$(dirname "$LINK")"
    ln -sfn "$PREFIX/quorlan" "$LINK"
  else
    printf 'quorlan install: %s exists and is not a link; left alone (run %s/quorlan)\n' "$LINK" "$PREFIX" >&2
  fi

  # Account data and settings stay across reinstalls.
  mkdir -p "$STATE"
  chmod 0700 "$STATE"

  # The service manager, seen the way the agent itself sees it.
  if [ -d /run/systemd/system ]; then
    say "Enabling and (re)starting the systemd service quorlan"
    install_copy "$PREFIX/quorlan.service" "$UNIT" 0644
    systemctl daemon-reload </dev/null || die "systemctl daemon-reload failed"
    systemctl enable quorlan </dev/null || die "systemctl enable quorlan failed"
    systemctl restart quorlan </dev/null || die "the service did not start: see journalctl -u quorlan -n 50"
  elif [ -d /run/openrc ]; then
    say "Enabling and (re)starting the OpenRC service quorlan"
    install_copy "$PREFIX/quorlan.openrc" "$OPENRC" 0755
    rc-update add quorlan default </dev/null || die "rc-update add quorlan default failed"
    rc-service quorlan restart </dev/null || die "the service did not start: see /var/log/quorlan.log"
  else
    say "No service manager found (neither systemd nor OpenRC): nothing was enabled."
    say "Start the daemon yourself, e.g.: $PREFIX/quorlan run"
    say "(a daemon already running keeps its old version until it is restarted)"
    say "Service files for other setups: $PREFIX/quorlan.service, $PREFIX/quorlan.openrc"
  fi

  say "Quorlan $VERSION installed. Sign in with: sudo quorlan login"
}

# Up to here only variables and functions are defined: a download cut short
# anywhere above runs nothing.
main "$@"
