// Pieces both daemons share.
#pragma once

#include "base/context.h"

namespace quorlan::agent {

// A context that ends on SIGINT or SIGTERM. Call from the main thread
// before any other thread starts, so that every thread inherits the blocked
// signals and only the waiting thread receives them.
ContextPtr StopOnSignals();

}  // namespace quorlan::agent
