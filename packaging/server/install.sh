#!/bin/sh
# Installs, upgrades or reinstalls the Quorlan server edition from the
# release storage:
#
#   curl -fsSL --proto =https https://releases.quorlan.example/server/latest/install.sh | sudo sh
#   ... | sudo sh -s -- --force        reinstall the same version, or an older one
#
# Before anything is installed, the release's SHA256SUMS must carry a valid
# signature (SHA256SUMS.sig, checked with the openssl command against the
# release key below) and every downloaded file must match its line there.
# The release's VERSION is compared with the installed agent's version: an
# installed agent of the same version is left alone and an older release is
# refused, unless --force is given. Everything is downloaded over HTTPS only
# (redirects included) into a staging directory inside /opt/quorlan and
# checked there (the agent must answer `version` with the release's
# VERSION, the core `-v`, the web pages must list cleanly). Only then are
# the files renamed into place, one whole file at a time, so an interrupted
# or failed run never leaves a half-written file under a final name and the
# old installation keeps working. Re-running is always safe. The state
# directory /var/lib/quorlan (account, settings, profiles) is created when
# missing and never touched otherwise. The system group quorlan is created,
# empty, when missing: the daemon gives its control socket to it, so its
# members have full control of a daemon that runs as root.
#
# Options:
#   --force      install even when the installed version is the same or newer
#   --insecure   install without checking the signature when the openssl
#                command is missing (the download is then trusted on TLS alone)
#
# The release directory can be replaced for mirrors and tests with
# QUORLAN_RELEASE_BASE (an https:// URL), the release key with
# QUORLAN_RELEASE_KEY (a PEM public key file). The layout under the
# directory is in packaging/README.md.
#
# The shell reads this script from a pipe: everything runs from main at the
# very end, and no command reads standard input.
set -eu

# The public key the release's SHA256SUMS is signed with. make-release.sh
# writes the signer's key between the marker lines.
# BEGIN RELEASE KEY
RELEASE_KEY='-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEAtwMt1NvZ7lcNSNO/Wl1cdfHWk2w
jRe8QK+0JeWFONz33YOyZc1BGv4DFyd8nsSs2C/ssJquFKsSb/brCFxXTQ==
-----END PUBLIC KEY-----'
# END RELEASE KEY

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
FORCE=0
INSECURE=0

say() { printf '%s\n' "$*"; }
die() {
  printf 'quorlan install: %s\n' "$*" >&2
  exit 1
}
usage() {
  printf 'usage: install.sh [--force] [--insecure]   (curl ... | sudo sh -s -- --force)\n' >&2
  exit 2
}

parse_args() {
  for arg in "$@"; do
    case $arg in
      --force | -f) FORCE=1 ;;
      --insecure) INSECURE=1 ;;
      *) usage ;;
    esac
  done
}

# preflight: root, the release base, the architecture and the tools this
# needs.
preflight() {
  [ "$(id -u)" = 0 ] || die "run as root: curl -fsSL --proto =https $BASE/install.sh | sudo sh"
  case $BASE in
    https://?*) ;;
    *) die "the release directory must be an https:// URL, not $BASE" ;;
  esac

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
    # Redirects are followed by fetch_wget, which needs wget to stop at each;
    # BusyBox wget cannot, and follows them to plain http.
    wget --help 2>&1 | grep -q -- --max-redirect ||
      die "this wget cannot be held to HTTPS (BusyBox wget?): install curl or GNU wget"
    DOWNLOADER=wget
  else
    die "curl or wget is required"
  fi
  for tool in gzip tar sha256sum find; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is required"
  done

  if command -v openssl >/dev/null 2>&1; then
    VERIFY=1
  elif [ "$INSECURE" = 1 ]; then
    VERIFY=0
    {
      say "!!! WARNING: openssl is missing and --insecure was given: the release's signature"
      say "!!! is NOT checked. Whoever controls $BASE or the connection to it"
      say "!!! decides what is installed and run as root."
    } >&2
  else
    die "openssl is required to check the release's signature (install the openssl package);
  to install without that check, trusting the download on TLS alone, run again with --insecure"
  fi
}

# fetch NAME FILE: downloads <base>/NAME into FILE, over HTTPS only, also
# through redirects. Returns 0 when it came, 1 when the storage does not
# have it (404), 2 on any other failure.
fetch() {
  if [ "$DOWNLOADER" = wget ]; then
    fetch_wget "$BASE/$1" "$2"
    return
  fi
  code=$(curl -sSL --proto =https --proto-redir =https --retry 3 --connect-timeout 20 --max-time "$MAX_SECONDS" \
    --max-filesize "$MAX_BYTES" -o "$2" -w '%{http_code}' "$BASE/$1") || return 2
  case $code in
    200) return 0 ;;
    404) rm -f "$2" && return 1 ;;
    *) printf 'quorlan install: %s: HTTP %s\n' "$BASE/$1" "$code" >&2 && return 2 ;;
  esac
}

# fetch_wget URL FILE: fetch with wget. Its --https-only holds only for
# recursive downloads, so wget stops at every redirect and the redirect is
# followed here, to https:// addresses only.
fetch_wget() {
  url=$1
  hops=0
  while :; do
    if wget -q -S --https-only --max-redirect=0 -T 20 -O "$2" "$url" 2>"$2.err"; then
      rm -f "$2.err"
      return 0
    fi
    status=$(awk '$1 ~ /^HTTP\// { code = $2 } END { print code }' "$2.err")
    case $status in
      404) rm -f "$2" "$2.err" && return 1 ;;
      301 | 302 | 303 | 307 | 308) ;;
      *) cat "$2.err" >&2 && return 2 ;;
    esac
    location=$(sed -n 's/^ *[Ll]ocation: *//p' "$2.err" | tail -n 1 | tr -d '\r')
    case $location in
      https://?*) url=$location ;;
      /*)
        origin=${url#https://}
        url=https://${origin%%/*}$location
        ;;
      *) printf 'quorlan install: %s redirects to %s, not to an https:// address\n' "$url" "$location" >&2 && return 2 ;;
    esac
    hops=$((hops + 1))
    [ "$hops" -le 10 ] || { printf 'quorlan install: %s: too many redirects\n' "$1" >&2 && return 2; }
  done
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

# release_key FILE: writes the key the signature is checked with.
release_key() {
  if [ -n "${QUORLAN_RELEASE_KEY:-}" ]; then
    [ -f "$QUORLAN_RELEASE_KEY" ] || die "QUORLAN_RELEASE_KEY: $QUORLAN_RELEASE_KEY is not a file"
    cp "$QUORLAN_RELEASE_KEY" "$1"
  else
    printf '%s\n' "$RELEASE_KEY" >"$1"
  fi
}

# verify_sums: SHA256SUMS, signed by the release key. Every other file is
# judged by its line there.
verify_sums() {
  need SHA256SUMS "$STAGE/SHA256SUMS"
  if [ "$VERIFY" = 0 ]; then
    return 0
  fi
  rc=0
  fetch SHA256SUMS.sig "$STAGE/SHA256SUMS.sig" || rc=$?
  [ "$rc" = 1 ] && die "the release is not signed ($BASE/SHA256SUMS.sig is missing); refusing it"
  [ "$rc" = 0 ] || die "downloading $BASE/SHA256SUMS.sig failed"
  release_key "$STAGE/release-key.pem"
  openssl dgst -sha256 -verify "$STAGE/release-key.pem" -signature "$STAGE/SHA256SUMS.sig" "$STAGE/SHA256SUMS" \
    >"$STAGE/verify.out" 2>&1 ||
    die "the release's signature does not verify (SHA256SUMS was not signed with the release key); refusing it"
}

# check_sum NAME FILE: FILE, downloaded as NAME, matches its line in
# SHA256SUMS.
check_sum() {
  want=$(awk -v n="$1" '$2 == n || $2 == "*" n { print $1; exit }' "$STAGE/SHA256SUMS")
  [ -n "$want" ] || die "SHA256SUMS has no entry for $1"
  got=$(sha256sum "$2" | cut -d' ' -f1)
  [ "$got" = "$want" ] || die "$1 does not match its checksum (the download is corrupt or was altered)"
}

# version_cmp A B: prints -1, 0 or 1 as version A is older than, the same as
# or newer than version B. Versions are dot-separated numbers compared
# field by field as numbers (1.1.10 is newer than 1.1.9); a leading v is
# dropped and whatever follows the digits of a field is not ordered.
version_cmp() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    sub(/^[vV]/, "", a); sub(/^[vV]/, "", b)
    na = split(a, x, "."); nb = split(b, y, ".")
    for (i = 1; i <= na || i <= nb; i++) {
      p = 0; q = 0
      if (i <= na && match(x[i], /^[0-9]+/)) p = substr(x[i], 1, RLENGTH) + 0
      if (i <= nb && match(y[i], /^[0-9]+/)) q = substr(y[i], 1, RLENGTH) + 0
      if (p < q) { print -1; exit }
      if (p > q) { print 1; exit }
    }
    print 0
  }'
}

# installed_version: what the installed agent answers to `version`; empty
# when there is none or it does not answer.
installed_version() {
  [ -x "$PREFIX/quorlan" ] || return 0
  { QUORLAN_PLATFORM=server limited 15 "$PREFIX/quorlan" version </dev/null 2>/dev/null || true; } |
    head -n 1 | tr -d ' \t\r'
}

# check_version: the release's VERSION against the installed agent. Ends
# the run when the same version is installed, and refuses an older one,
# unless --force.
check_version() {
  need VERSION "$STAGE/VERSION"
  check_sum VERSION "$STAGE/VERSION"
  RELEASE_VERSION=$(head -c 64 "$STAGE/VERSION" | tr -d ' \t\r\n')
  case $RELEASE_VERSION in
    '' | *[!0-9A-Za-z.+~-]*) die "the release's VERSION is not a version" ;;
  esac
  installed=$(installed_version)
  [ -n "$installed" ] || return 0
  case $(version_cmp "$RELEASE_VERSION" "$installed") in
    1) say "Upgrading Quorlan $installed to $RELEASE_VERSION" ;;
    0)
      if [ "$FORCE" = 0 ]; then
        say "Quorlan $installed is installed and up to date; to reinstall it, run this again with --force"
        exit 0
      fi
      say "Reinstalling Quorlan $installed (--force)"
      ;;
    *)
      [ "$FORCE" = 1 ] || die "the release holds Quorlan $RELEASE_VERSION, older than the installed $installed; refusing the downgrade (run with --force to install it anyway)"
      say "Downgrading Quorlan $installed to $RELEASE_VERSION (--force)"
      ;;
  esac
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

# unpack_www: the checked archive into $STAGE/www, with the modes of plain
# web pages whatever the archive recorded (tar run by root keeps them).
unpack_www() {
  check_www "$STAGE/dl/www.tar.gz"
  tar -xozf "$STAGE/dl/www.tar.gz" -C "$STAGE/www" || die "the web pages archive does not unpack"
  if ! { find "$STAGE/www" -type d -exec chmod 0755 {} + && find "$STAGE/www" -type f -exec chmod 0644 {} +; }; then
    die "cannot set the modes of the web pages"
  fi
}

# check_sums: every downloaded file against SHA256SUMS.
check_sums() {
  for f in "$STAGE"/dl/*; do
    check_sum "$(basename "$f")" "$f"
  done
}

# place FILE MODE: renames the staged FILE over $PREFIX/FILE.
place() {
  chmod "$2" "$STAGE/$1"
  mv -f "$STAGE/$1" "$PREFIX/$1"
}

# has_group NAME: the group exists (getent where the system has it).
has_group() {
  if command -v getent >/dev/null 2>&1; then
    getent group "$1" >/dev/null 2>&1
  else
    grep -q "^$1:" /etc/group 2>/dev/null
  fi
}

# ensure_group: the group whose members may use the control socket (the
# daemon hands the socket to root:quorlan, mode 0660, when the group
# exists). Created empty when missing; an existing one keeps its members.
ensure_group() {
  has_group quorlan && return 0
  if command -v groupadd >/dev/null 2>&1; then
    groupadd --system quorlan </dev/null || true
  elif command -v addgroup >/dev/null 2>&1; then
    addgroup -S quorlan </dev/null || true # BusyBox
  fi
  if has_group quorlan; then
    say "Created the group quorlan (no members yet)"
  else
    say "quorlan install: the group quorlan could not be created (no groupadd or addgroup, or it failed):" \
      "only root can use quorlan" >&2
  fi
}

# group_note: who may use quorlan, and what that gives them.
group_note() {
  has_group quorlan || return 0
  join='addgroup USER quorlan'
  if command -v usermod >/dev/null 2>&1; then join='sudo usermod -aG quorlan USER'; fi
  say "Members of the group quorlan use quorlan without sudo, and so have full control"
  say "of the Quorlan daemon, which runs as root: add only users you would trust with"
  say "root ($join)."
}

# install_copy SOURCE TARGET MODE: copies SOURCE into a new file beside
# TARGET and renames it over TARGET, so TARGET is either the old or the new
# file, and nothing planted there (a link) is ever written through.
install_copy() {
  mkdir -p "$(dirname "$2")"
  side=$(mktemp "$2.XXXXXX") || die "cannot create a file beside $2"
  if ! { cp "$1" "$side" && chmod "$3" "$side" && mv -f "$side" "$2"; }; then
    rm -f "$side"
    die "cannot install $2"
  fi
}

main() {
  parse_args "$@"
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

  say "Checking the release at $BASE"
  verify_sums
  check_version

  say "Downloading Quorlan $RELEASE_VERSION for linux-$ARCH"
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
  [ "$(printf '%s' "$VERSION" | tr -d ' \t\r\n')" = "$RELEASE_VERSION" ] ||
    die "the downloaded agent says it is version $VERSION, the release's VERSION says $RELEASE_VERSION"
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
  unpack_www
  for f in uninstall.sh quorlan.service quorlan.openrc; do mv "$STAGE/dl/$f" "$STAGE/$f"; done

  say "Installing Quorlan $VERSION into $PREFIX"
  place mihomo 0755
  [ "$ARCH" = amd64 ] && place mihomo-compatible 0755
  place uninstall.sh 0755
  place quorlan.service 0644
  place quorlan.openrc 0755
  if [ -d "$PREFIX/www" ]; then mv "$PREFIX/www" "$PREFIX/.www.old"; fi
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
  # Before the daemon (re)starts: it looks the group up when it opens its socket.
  ensure_group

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
  group_note
}

# Up to here only variables and functions are defined: a download cut short
# anywhere above runs nothing.
main "$@"
