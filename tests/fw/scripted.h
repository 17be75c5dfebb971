// A Runner that answers every command from a script and records what ran,
// for tests that need no root.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/process.h"

namespace quorlan::fwtest {

// Answers every command from a script and records what ran.
class ScriptedRunner : public Runner {
 public:
  using Script = std::function<Outcome(const std::vector<std::string>&)>;
  explicit ScriptedRunner(Script script) : script_(std::move(script)) {}
  Result<Outcome> Run(const ContextPtr&, const Command& cmd) override {
    {
      std::lock_guard lock(mu_);
      lines_.push_back(fmt::format("{}", fmt::join(cmd.argv, " ")));
    }
    return script_(cmd.argv);  // may block: the lock is not held
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  Script script_;
  std::vector<std::string> lines_;
};

inline Outcome ok(std::string out = "") {
  Outcome o;
  o.exitCode = 0;
  o.out = std::move(out);
  return o;
}
inline Outcome failed(std::string err) {
  Outcome o;
  o.exitCode = 1;
  o.err = err;
  o.out = err;
  return o;
}

}  // namespace quorlan::fwtest
