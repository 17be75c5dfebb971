// A shell in private mount and network namespaces with the server
// executable on its PATH as `quorlan`, the loopback panel fake running, and
// start_daemon / stop_daemon for the real daemon with the stand-in core.
// Everything it started ends with the shell.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/process.h"
#include "support/namespace.h"

namespace quorlan::agent::server {

using namespace std::chrono_literals;
using quorlan::testing::PrivateNamespaceShell;

// The executable under its installed name, the panel fake, and a daemon on
// the default control socket.
inline const char* kPrelude = R"SH(
  mkdir -p /tmp/bin && ln -s "$AGENT" /tmp/bin/quorlan
  export PATH=/tmp/bin:$PATH QUORLAN_PLATFORM=server QUORLAN_LANG=en
  # Whatever happens, the panel fake and the daemon end with this shell.
  daemon=
  trap 'kill -TERM $panel $daemon 2>/dev/null; wait' EXIT
  "$PANEL" --email u@example.com --password 'pass word 1' > /tmp/panel.out &
  panel=$!
  for i in $(seq 100); do grep -q '^base=' /tmp/panel.out 2>/dev/null && break; sleep 0.1; done
  base=$(sed -n 's/^base=//p' /tmp/panel.out)
  printf '{"api_bases":["%s"],"subscribe_bases":["%s"],"release_base":"https://127.0.0.1:9/openwrt/latest"}' "$base" "$base" > /tmp/endpoints.json
  start_daemon() {
    QUORLAN_ENDPOINTS=/tmp/endpoints.json QUORLAN_LOGFILE=/tmp/agent.log QUORLAN_LOG_STDERR=0 \
      quorlan run -dir /tmp/state -mihomo "$STANDIN" &
    daemon=$!
    for i in $(seq 100); do test -S /run/quorlan/quorlan.sock && break; sleep 0.1; done
  }
  stop_daemon() { kill -TERM $daemon; wait $daemon; rc=$?; daemon=; return $rc; }
)SH";

inline Outcome inNamespace(const std::string& script) {
  Command c;
  c.argv = PrivateNamespaceShell(std::string(kPrelude) + script);
  c.combineOutput = true;
  c.timeout = 180s;
  c.extraEnv = {std::string("AGENT=") + QUORLAN_AGENT_EXE, std::string("STANDIN=") + QUORLAN_STANDIN_BIN,
                std::string("PANEL=") + QUORLAN_FAKE_PANEL};
  auto r = SystemRunner().Run(Context::Background(), c);
  EXPECT_TRUE(r);
  return r ? *r : Outcome{};
}

inline void expectIn(const std::string& out, const std::string& part) {
  EXPECT_NE(out.find(part), std::string::npos) << "missing: " << part << "\n--- output:\n" << out;
}

}  // namespace quorlan::agent::server
