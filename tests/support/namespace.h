// Runs a shell script inside private mount, network and PID namespaces, with
// tmpfs over /tmp and /run and loopback up, so daemons started there touch
// none of the machine's own paths, ports or firewall. Needs root. The shell
// is the namespace's first process: when it ends, whatever it left running
// in the background (a fake panel, a daemon, a core) ends with it.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

namespace quorlan::testing {

inline bool IsRoot() { return ::geteuid() == 0; }

// The build tree stays reachable inside, even when it lives under /tmp.
inline std::vector<std::string> PrivateNamespaceShell(const std::string& script) {
  const std::string prelude = std::string("PRIVATE_TMP_KEEP=") + QUORLAN_BUILD_DIR + " . " + QUORLAN_SOURCE_DIR + "/scripts/private-tmp\n";
  return {"unshare", "--mount", "--net",   "--pid", "--fork",    "--kill-child", "--mount-proc",
          "--propagation", "private", "--", "/bin/sh", "-c", prelude + script};
}

}  // namespace quorlan::testing
