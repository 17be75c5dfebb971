// The core's configuration file in the run directory: its stamp line, what
// plane and routing table it was rendered for, and the test-then-rename swap.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace quorlan::manager {

inline constexpr const char* kStampPrefix = "# quorlan-profile: ";

// The agent's version with each run of white space replaced by "_".
std::string VersionStamp(std::string_view version);
// "# quorlan-profile: <id> <version stamp>\n"
std::string StampLine(std::string_view id, std::string_view version);

// A profile id the stamp may carry: "quorlan" or "p" + 8 lowercase hex digits.
bool ValidStampID(std::string_view id);

struct Stamp {
  std::string id = "quorlan";
  std::string version;
};
// The stamp of the file at `path`; ("quorlan", "") when missing or malformed.
Stamp ConfigStamp(const std::string& path);

// "tun", "redirect", "port", or "" for an unreadable file.
std::string ConfigPlane(const std::string& path);
// The number after "iproute2-table-index:", or nullopt.
std::optional<int> ConfigTable(const std::string& path);

// A configuration the core rejected: the message is "<prefix>: <cause>"
// (or the cause alone without a prefix); callers recognise it with As<>.
struct CoreTestRejection : ErrorDetail {
  std::string prefix;
};
Error coreTestError(std::string prefix, const Error& cause);
bool IsCoreTestError(const Error& err);

using CoreTest = std::function<Result<void>(const std::string& path)>;

// The core's own test: `<core> -t -d <workDir> -f <path>`, 20 s. It fails
// only when the core ends with an error in time and printed something.
Result<void> RunCoreTest(const std::string& coreBinary, const std::string& workDir, const std::string& path);

// Writes <runDir>/config.yaml.new (0600, flushed) with the stamp for `id`,
// tests it, runs `beforeSwap`, and renames it over config.yaml.
Result<void> swapConfig(const std::string& runDir, const std::string& config, std::string_view id,
                        std::string_view version, const CoreTest& test,
                        const std::function<Result<void>()>& beforeSwap);

// Tests a configuration without installing it (config.yaml.check, removed).
Result<void> testOnly(const std::string& runDir, const std::string& config, const CoreTest& test);

}  // namespace quorlan::manager
