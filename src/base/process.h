// Child processes: spawning in a process group of their own, and running a
// command to completion with a time limit and bounded output capture.
//
// Runner is the seam for everything that runs outside tools (firewall tools,
// the core's test mode): tests substitute a recording or scripted runner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorlan {

struct SpawnSpec {
  std::vector<std::string> argv;       // argv[0] is searched in PATH when it has no '/'
  std::vector<std::string> extraEnv;   // "NAME=value" entries added to the inherited environment
  std::string dir;                     // working directory; empty keeps ours
  bool captureOutput = true;           // pipes for stdout/stderr; else outputFd or /dev/null
  bool combineOutput = false;          // stderr goes into the stdout pipe
  bool pipeStdin = false;              // a pipe for stdin; else /dev/null
  int outputFd = -1;                   // without capture: stdout and stderr write here (the caller keeps it)
};

// A started child. The descriptors are owned by the caller (close them).
struct Child {
  pid_t pid = -1;
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
};

// Starts the child in a new process group (its pid is the group id), with
// default signal dispositions and an empty signal mask, whatever the
// spawning thread has blocked.
Result<Child> Spawn(const SpawnSpec& spec);

// Sends `sig` to the child's whole process group.
void SignalGroup(pid_t pid, int sig);

struct Command {
  std::vector<std::string> argv;
  std::vector<std::string> extraEnv;
  std::string dir;
  std::chrono::milliseconds timeout{0};  // 0: only the context limits the run
  bool combineOutput = false;            // one stream, like a terminal would show
  std::string input;                     // written to stdin, then stdin is closed
  size_t outputLimit = 4 << 20;          // bytes kept per stream
  bool keepTail = false;                 // keep the last bytes instead of the first
};

struct Outcome {
  int exitCode = -1;     // -1 when the process ended by a signal
  int signal = 0;        // the terminating signal, if any
  bool timedOut = false; // killed because the time limit passed
  bool canceled = false; // killed because the context ended
  std::string out;       // stdout (or both streams when combined)
  std::string err;       // stderr when separate
  bool truncated = false;

  bool Success() const { return exitCode == 0; }
  // "exit status 1", "signal: killed", ...
  std::string StatusText() const;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Fails only when the command could not be started; how it ended is in
  // the Outcome.
  virtual Result<Outcome> Run(const ContextPtr& ctx, const Command& cmd) = 0;
};

class SystemRunner : public Runner {
 public:
  Result<Outcome> Run(const ContextPtr& ctx, const Command& cmd) override;
};

// The process-wide default runner.
Runner& DefaultRunner();

}  // namespace quorlan
