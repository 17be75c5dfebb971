#!/bin/sh
# Builds the server edition's release directory (the layout install.sh
# downloads, packaging/README.md) from an installed tree and core builds:
#
#   DESTDIR=/tmp/tree cmake --install build
#   packaging/server/make-release.sh /tmp/tree OUT CORE [COMPATIBLE_CORE]
#
# TREE is the staged root holding opt/quorlan; CORE the core executable for
# the build's architecture; COMPATIBLE_CORE the x86-64 build for processors
# without the level-3 features (amd64 releases need it; CORE is used when
# it is not given). QUORLAN_ARCH names the architecture (default: this
# machine's); QUORLAN_RELEASE_GZIP the gzip level (default -9). Writes OUT/install.sh, the compressed agent and cores, the web
# pages archive, the uninstaller, the service files and SHA256SUMS.
set -eu

[ $# -ge 3 ] || {
  echo "usage: make-release.sh TREE OUT CORE [COMPATIBLE_CORE]" >&2
  exit 2
}
tree=$1/opt/quorlan
out=$2
core=$3
compat=${4:-$3}
here=$(cd "$(dirname "$0")" && pwd)
level=${QUORLAN_RELEASE_GZIP:--9}

if [ -n "${QUORLAN_ARCH:-}" ]; then
  arch=$QUORLAN_ARCH
else
  case $(uname -m) in
    x86_64 | amd64) arch=amd64 ;;
    aarch64 | arm64) arch=arm64 ;;
    armv7*) arch=armv7 ;;
    i386 | i686) arch=386 ;;
    riscv64) arch=riscv64 ;;
    *) echo "make-release.sh: unknown architecture $(uname -m); set QUORLAN_ARCH" >&2 && exit 1 ;;
  esac
fi
for f in quorlan uninstall.sh quorlan.service quorlan.openrc www/index.html; do
  [ -e "$tree/$f" ] || { echo "make-release.sh: $tree/$f is missing (run cmake --install first)" >&2 && exit 1; }
done

mkdir -p "$out"
cp "$here/install.sh" "$tree/uninstall.sh" "$tree/quorlan.service" "$tree/quorlan.openrc" "$out/"
gzip "$level" -nc "$tree/quorlan" >"$out/quorlan-linux-$arch.gz"
gzip "$level" -nc "$core" >"$out/mihomo-linux-$arch.gz"
files="install.sh uninstall.sh quorlan.service quorlan.openrc quorlan-linux-$arch.gz mihomo-linux-$arch.gz www.tar.gz"
if [ "$arch" = amd64 ]; then
  gzip "$level" -nc "$compat" >"$out/mihomo-linux-amd64-compatible.gz"
  files="$files mihomo-linux-amd64-compatible.gz"
fi
tar -czf "$out/www.tar.gz" --owner=0 --group=0 -C "$tree/www" .
# shellcheck disable=SC2086 # one word per file name
(cd "$out" && sha256sum $files >SHA256SUMS)
echo "release for linux-$arch in $out"
