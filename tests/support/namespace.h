// Runs a shell script inside private mount and network namespaces, with
// tmpfs over /tmp and /run and loopback up, so daemons started there touch
// none of the machine's own paths, ports or firewall. Needs root.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

namespace quorlan::testing {

inline bool IsRoot() { return ::geteuid() == 0; }

inline std::vector<std::string> PrivateNamespaceShell(const std::string& script) {
  const std::string prelude =
      "set -e; mount -t tmpfs tmpfs /tmp; mount -t tmpfs tmpfs /run; ip link set lo up; set +e\n";
  return {"unshare", "--mount", "--net", "--propagation", "private", "--", "/bin/sh", "-c", prelude + script};
}

}  // namespace quorlan::testing
