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

// The source and build trees stay reachable inside, even when they live
// under /tmp (a checkout there is common). The script reads the prelude's
// paths from its arguments, so no path is ever parsed as shell text.
inline std::vector<std::string> PrivateNamespaceShell(const std::string& script) {
  const std::string prelude = "PRIVATE_TMP_KEEP=\"$1:$2\" . \"$1/scripts/private-tmp\"\nshift 2\n";
  return {"unshare", "--mount", "--net",   "--pid", "--fork",    "--kill-child", "--mount-proc",
          "--propagation", "private", "--", "/bin/sh", "-c", prelude + script,
          "sh",       QUORLAN_SOURCE_DIR, QUORLAN_BUILD_DIR};
}

}  // namespace quorlan::testing
