/*
 * Formats a nanosecond count in the smallest fitting unit below one second (ns, µs, ms), and as
 * hours, minutes and seconds above that. Fractional digits are kept only up to the last nonzero
 * one.
 */
#include "base/duration.h"

#include <cstdint>

namespace quorlan {

namespace {

// Appends `v / 10^prec` with trailing fractional zeros dropped.
std::string fractional(uint64_t v, int prec) {
  std::string frac;
  bool significant = false;
  // Example: fractional(1500000, 6) peels off six low digits, keeps them from the first nonzero
  // one (giving "5"), and returns "1.5".
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    significant = significant || digit != 0;
    if (significant) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string text = std::to_string(v);
  if (!frac.empty()) text += "." + frac;
  return text;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool negative = ns < 0;
  // Work with the magnitude as unsigned so the smallest value does not overflow.
  uint64_t u = negative ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string text;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      text = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      text = fractional(u, 3) + "µs";
    } else {
      text = fractional(u, 6) + "ms";
    }
  } else {
    uint64_t seconds = u / 1000000000ULL;
    // The seconds part is the remainder within a minute: 90.5 s gives "30.5s", which with one
    // minute becomes "1m30.5s"; 2 h gives "2h0m0s".
    std::string secText = fractional(u % 60000000000ULL, 9) + "s";
    if (seconds < 60) {
      text = secText;
    } else {
      uint64_t minutes = seconds / 60;
      if (minutes < 60) {
        text = std::to_string(minutes) + "m" + secText;
      } else {
        text = std::to_string(minutes / 60) + "h" + std::to_string(minutes % 60) + "m" + secText;
      }
    }
  }
  return negative ? "-" + text : text;
}

}  // namespace quorlan
