// Pieces both daemons share.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace quorlan::agent {

// A context that ends on SIGINT or SIGTERM. The daemons call it first,
// right after reading their options, before anything can start a thread
// (running a child with a time limit starts the timer thread): every later
// thread inherits the blocked signals and only the waiting thread receives
// them, where a thread made earlier would die of them and take the daemon
// along without its shutdown. The command lines never call it.
ContextPtr StopOnSignals();

// Keeps OpenSSL's state until the process is gone: its clean-up at exit
// would free it under detached threads that may still be ending (listener
// loops, jobs, relays), and a thread whose own state it then no longer
// frees leaks it. Call before anything uses OpenSSL.
void KeepOpenSSLUntilExit();

// Raises the soft limit of open files to the hard one: every listener bounds
// its LAN callers, but local callers, the core's pipes and the loops' files
// need room beside them.
void RaiseOpenFilesLimit();

// Reads the run-time endpoint replacements (QUORLAN_ENDPOINTS) and hands
// them to the packages that talk to the outside.
Result<void> InitOutsideWorld();

}  // namespace quorlan::agent
