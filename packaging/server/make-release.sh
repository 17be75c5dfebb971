#!/bin/sh
# Builds the server edition's signed release directory (the layout
# install.sh downloads, packaging/README.md) from an installed tree and core
# builds:
#
#   DESTDIR=/tmp/tree cmake --install build
#   packaging/server/make-release.sh --key KEY TREE OUT CORE [COMPATIBLE_CORE]
#
# KEY is the release's ECDSA P-256 private key in PEM (or name it in
# QUORLAN_SIGNING_KEY); it never belongs in the repository. TREE is the
# staged root holding opt/quorlan; CORE the core executable for the build's
# architecture; COMPATIBLE_CORE the x86-64 build for processors without the
# level-3 features (amd64 releases need it; CORE is used when it is not
# given). QUORLAN_ARCH names the architecture (default: this machine's);
# QUORLAN_VERSION the agent's version (default: what the tree's agent
# answers to `version`, when it runs here); QUORLAN_RELEASE_GZIP the gzip
# level (default -9).
#
# Writes OUT/install.sh carrying the public half of KEY, the compressed
# agent and cores, the web pages archive, the uninstaller, the service
# files, VERSION, SHA256SUMS and its signature SHA256SUMS.sig.
set -eu

die() {
  echo "make-release.sh: $*" >&2
  exit 1
}
usage() {
  echo "usage: make-release.sh [--key KEY] TREE OUT CORE [COMPATIBLE_CORE]   (or QUORLAN_SIGNING_KEY=KEY)" >&2
  exit 2
}

key=${QUORLAN_SIGNING_KEY:-}
if [ "${1:-}" = --key ]; then
  [ $# -ge 2 ] || usage
  key=$2
  shift 2
fi
[ $# -ge 3 ] || usage
tree=$1/opt/quorlan
out=$2
core=$3
compat=${4:-$3}
here=$(cd "$(dirname "$0")" && pwd)
level=${QUORLAN_RELEASE_GZIP:--9}

command -v openssl >/dev/null 2>&1 || die "openssl is required to sign the release"
[ -n "$key" ] || die "no signing key: pass --key KEY or set QUORLAN_SIGNING_KEY (packaging/README.md)"
[ -f "$key" ] || die "the signing key $key is not a file"
openssl pkey -in "$key" -noout -text 2>/dev/null | grep -q 'prime256v1' ||
  die "$key is not an ECDSA P-256 private key in PEM"

if [ -n "${QUORLAN_ARCH:-}" ]; then
  arch=$QUORLAN_ARCH
else
  case $(uname -m) in
    x86_64 | amd64) arch=amd64 ;;
    aarch64 | arm64) arch=arm64 ;;
    armv7*) arch=armv7 ;;
    i386 | i686) arch=386 ;;
    riscv64) arch=riscv64 ;;
    *) die "unknown architecture $(uname -m); set QUORLAN_ARCH" ;;
  esac
fi
for f in quorlan uninstall.sh quorlan.service quorlan.openrc www/index.html; do
  [ -e "$tree/$f" ] || die "$tree/$f is missing (run cmake --install first)"
done
version=${QUORLAN_VERSION:-$(QUORLAN_PLATFORM=server "$tree/quorlan" version 2>/dev/null </dev/null || true)}
case $version in
  '' | *[!0-9A-Za-z.+~-]*) die "no usable agent version (${version:-none}); set QUORLAN_VERSION" ;;
esac
for marker in '# BEGIN RELEASE KEY' '# END RELEASE KEY'; do
  [ "$(grep -c "^$marker\$" "$here/install.sh")" = 1 ] || die "$here/install.sh has no single '$marker' line"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl pkey -in "$key" -pubout -out "$work/release-key.pem" 2>/dev/null || die "cannot read $key"

mkdir -p "$out"
# install.sh trusts the key the release is signed with.
{
  sed -n '1,/^# BEGIN RELEASE KEY$/p' "$here/install.sh"
  printf "RELEASE_KEY='%s'\n" "$(cat "$work/release-key.pem")"
  sed -n '/^# END RELEASE KEY$/,$p' "$here/install.sh"
} >"$out/install.sh"
cp "$tree/uninstall.sh" "$tree/quorlan.service" "$tree/quorlan.openrc" "$out/"
printf '%s\n' "$version" >"$out/VERSION"
gzip "$level" -nc "$tree/quorlan" >"$out/quorlan-linux-$arch.gz"
gzip "$level" -nc "$core" >"$out/mihomo-linux-$arch.gz"
files="install.sh uninstall.sh quorlan.service quorlan.openrc VERSION quorlan-linux-$arch.gz mihomo-linux-$arch.gz www.tar.gz"
if [ "$arch" = amd64 ]; then
  gzip "$level" -nc "$compat" >"$out/mihomo-linux-amd64-compatible.gz"
  files="$files mihomo-linux-amd64-compatible.gz"
fi
tar -czf "$out/www.tar.gz" --owner=0 --group=0 -C "$tree/www" .
# shellcheck disable=SC2086 # one word per file name
(cd "$out" && sha256sum $files >SHA256SUMS)
openssl dgst -sha256 -sign "$key" -out "$out/SHA256SUMS.sig" "$out/SHA256SUMS" || die "signing SHA256SUMS failed"
openssl dgst -sha256 -verify "$work/release-key.pem" -signature "$out/SHA256SUMS.sig" "$out/SHA256SUMS" >/dev/null ||
  die "the signature just made does not verify"
echo "release $version for linux-$arch in $out"
