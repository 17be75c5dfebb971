// Durations written the way the agent prints them everywhere: "5s", "1m30s",
// "2h0m0s", "1.5s", "250ms", "0s".
#pragma once

#include <chrono>
#include <string>

namespace quorlan {

std::string DurationText(std::chrono::nanoseconds d);

template <class Rep, class Period>
std::string DurationText(std::chrono::duration<Rep, Period> d) {
  return DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace quorlan
