// Pieces both daemons share.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace quorlan::agent {

// A context that ends on SIGINT or SIGTERM. Call from the main thread
// before any other thread starts, so that every thread inherits the blocked
// signals and only the waiting thread receives them.
ContextPtr StopOnSignals();

// Raises the soft limit of open files to the hard one: every listener bounds
// its LAN callers, but local callers, the core's pipes and the loops' files
// need room beside them.
void RaiseOpenFilesLimit();

// Reads the run-time endpoint replacements (QUORLAN_ENDPOINTS) and hands
// them to the packages that talk to the outside.
Result<void> InitOutsideWorld();

}  // namespace quorlan::agent
