// The entry point: edition adoption, dispatch, and both daemons.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace quorlan::agent {

// Fills QUORLAN_PLATFORM (and QUORLAN_DIR) from where the executable lives:
// under /@appcenter/quorlan/ the NAS edition, under /opt/quorlan/ the server
// edition. Variables that are already set (non-empty) are never changed.
// An empty `exePath` (unknown) skips both rules.
void AdoptEdition(std::string_view exePath);

// The running executable's path, or "" when it cannot be learned.
std::string ExecutablePath();
// The directory holding the executable, else /opt/quorlan.
std::string InstallDir();

// The whole program: returns the exit status.
int Main(const std::vector<std::string>& args);

// The router command line's usage text (written to stderr on misuse).
std::string RouterUsage();

int RouterDaemon(const std::vector<std::string>& args);
// One API command of the router command line; -1 when `command` is none.
int RouterCommand(const std::string& command, const std::vector<std::string>& args);
// One request to the daemon; prints the body; the exit status.
int callAPI(const std::string& method, const std::string& path, const std::string* body);
int SelfTest(const std::vector<std::string>& args);
int ServerMain(const std::vector<std::string>& args);
int ServerDaemon(const std::vector<std::string>& args);

// The core executable of the router and NAS: the first existing candidate,
// else the first candidate.
std::string RouterCorePath(const std::vector<std::string>& candidates);

// The server edition's core build for this CPU (fast build, or the
// compatible one when the CPU lacks the x86-64 level-3 features or the fast
// build does not run).
std::string PickServerCore(const std::string& installDir, std::string_view cpuinfo, bool x86_64, Runner& runner);

// Whether /proc/cpuinfo text lists avx2, bmi2 and fma on its first flags line.
bool CpuHasLevel3(std::string_view cpuinfo);

}  // namespace quorlan::agent
