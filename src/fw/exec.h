// How the firewall reaches the system's tools: every command goes through a
// Runner with a time limit, so tests can record the commands or run them
// inside a network namespace.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace quorlan::fw {

// Switches the whole package off (the server edition sets it once at start).
extern std::atomic<bool> Disabled;

inline constexpr std::chrono::milliseconds kCommandLimit{5000};

struct Tools {
  Runner* runner = nullptr;                            // nullptr: DefaultRunner()
  std::function<bool(const std::string&)> onPath;      // empty: search $PATH
  std::chrono::milliseconds limit = kCommandLimit;     // per command
  // Where the gateway reads the kernel's network tables and the resolver
  // configuration (tests read a namespace's through /proc/thread-self/net).
  std::string procNet = "/proc/net";
  std::string procSys = "/proc/sys";
  std::string resolvConf = "/etc/resolv.conf";
};

// True when `name` is an executable file in a directory of $PATH.
bool LookPath(const std::string& name);

class Exec {
 public:
  explicit Exec(Tools tools);

  // Runs the command; standard output is dropped. The error reads
  // "<command line>: <how it ended>: <first line of stderr>".
  Result<void> run(const std::vector<std::string>& argv) const;

  struct Output {
    std::string text;          // standard output and error combined
    std::optional<Error> err;  // its text is the trimmed output
    bool ok() const { return !err; }
  };
  Output output(const std::vector<std::string>& argv) const;

  bool onPath(const std::string& name) const;
  const Tools& tools() const { return tools_; }

 private:
  Tools tools_;
};

}  // namespace quorlan::fw
