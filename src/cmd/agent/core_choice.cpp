/*
 * Chooses which core executable to run: RouterCorePath takes the first existing candidate, and
 * PickServerCore picks between a fast and a compatible build in the install directory from CPU
 * flags and a probe run of the fast build.
 */
#include <sys/stat.h>

#include <chrono>

#include "cmd/agent/entry.h"
#include "logx/log.h"

namespace quorlan::agent {

namespace {

// stat follows links, so a link to a regular file counts.
bool isRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Strips spaces and tabs, plus a trailing '\r'.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// With no candidate present the first is returned anyway; an empty list gives "".
std::string RouterCorePath(const std::vector<std::string>& candidates) {
  for (const auto& path : candidates) {
    if (exists(path)) return path;
  }
  return candidates.empty() ? "" : candidates.front();
}

// Example: "flags\t\t: fpu avx2 bmi2 fma" gives true, since the key is trimmed before comparing;
// input without a flags line gives false.
bool CpuHasLevel3(std::string_view cpuinfo) {
  while (!cpuinfo.empty()) {
    size_t nl = cpuinfo.find('\n');
    std::string_view line = cpuinfo.substr(0, nl);
    cpuinfo = nl == std::string_view::npos ? std::string_view() : cpuinfo.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "flags") continue;
    bool avx2 = false, bmi2 = false, fma = false;
    std::string_view words = line.substr(colon + 1);
    while (!words.empty()) {
      size_t start = words.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      words.remove_prefix(start);
      size_t end = words.find_first_of(" \t");
      std::string_view word = trim(words.substr(0, end));
      avx2 = avx2 || word == "avx2";
      bmi2 = bmi2 || word == "bmi2";
      fma = fma || word == "fma";
      words = end == std::string_view::npos ? std::string_view() : words.substr(end);
    }
    return avx2 && bmi2 && fma;  // only the first flags line counts
  }
  return false;
}

std::string PickServerCore(const std::string& installDir, std::string_view cpuinfo, bool x86_64, Runner& runner) {
  const std::string fast = installDir + "/mihomo";
  const std::string compatible = installDir + "/mihomo-compatible";
  // Off x86_64, or without a compatible build, the fast path is returned without further checks.
  if (!x86_64 || !isRegularFile(compatible)) return fast;
  if (!isRegularFile(fast) || !CpuHasLevel3(cpuinfo)) return compatible;
  Command probe;
  probe.argv = {fast, "-v"};
  probe.timeout = std::chrono::seconds(8);
  probe.combineOutput = true;
  auto outcome = runner.Run(Context::Background(), probe);
  // A start failure, a non-zero exit, a crash or the 8-second kill all choose the compatible
  // build.
  if (outcome && outcome->Success()) return fast;
  logx::Warnf("core: {} does not run on this CPU; using the compatible build", fast);
  return compatible;
}

}  // namespace quorlan::agent
