# shellcheck shell=bash
# Sourced by the benchmark scripts (from the repository's top directory):
# private namespaces, the tool check, the agent's release build and the
# stopping of background processes.

# Runs the calling script again inside private mount and network namespaces
# with a private /tmp and /run (the daemon writes its key under /run and its
# log under /tmp), unless it already runs there. Call as
#   bench_inside "$0" "$@"
bench_inside() {
  if [ -z "${QUORLAN_BENCH_INSIDE:-}" ]; then
    # shellcheck disable=SC2016  # expanded by the inner shell
    exec env QUORLAN_BENCH_INSIDE=1 unshare --mount --net --propagation private -- bash -c \
      '. scripts/private-tmp "$PWD" && exec bash "$0" "$@"' "$@"
  fi
}

# bench_need NAME TOOL...: fails naming the first tool missing.
bench_need() {
  local name="$1" tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || {
      echo "$name: $tool is missing (scripts/setup installs it)" >&2
      exit 1
    }
  done
}

# bench_build TARGET...: builds the targets in $BUILD_DIR (default
# build-release, configured on first use without tests) and sets `build` and
# `agent` (the agent's executable there).
# shellcheck disable=SC2034  # both are read by the sourcing script
bench_build() {
  build="${BUILD_DIR:-build-release}"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORLAN_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" -j2 --target "$@" >/dev/null
  agent="$PWD/$build/src/cmd/agent/quorlan-agent"
}

# stop_pid PID: ends a background process of this script, if any.
stop_pid() {
  if [ -n "${1:-}" ] && kill "$1" 2>/dev/null; then wait "$1" 2>/dev/null || true; fi
}
