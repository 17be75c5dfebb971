// Counts log lines written after the watch was made (the log is
// process-wide; a unique marker line separates earlier lines).
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "logx/log.h"

namespace quorlan::fwtest {

class LogWatch {
 public:
  LogWatch() { Reset(); }
  void Reset() {
    mark_ = fmt::format("log-mark {}", counter_++);
    logx::Infof("{}", mark_);
  }
  int Count(std::string_view part) const {
    int n = 0;
    for (const auto& line : Since()) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  std::vector<std::string> Since() const {
    auto lines = logx::Recent();
    size_t start = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(mark_) != std::string::npos) start = i + 1;
    }
    return {lines.begin() + static_cast<long>(start), lines.end()};
  }

 private:
  static inline std::atomic<int> counter_{0};
  std::string mark_;
};

}  // namespace quorlan::fwtest
