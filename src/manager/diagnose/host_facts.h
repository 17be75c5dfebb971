// Facts of the host the report reads from files and the outside tools.
#pragma once

#include <string>

#include "base/process.h"

namespace quorlan::manager::diag {

// The first `limit` bytes of a regular file, trimmed; "" when it is missing,
// not a regular file, or a link (some of these live under /tmp).
std::string readSmallFile(const std::string& path, size_t limit = 4096);
bool pathExists(const std::string& path);
// The firmware description: DISTRIB_DESCRIPTION of `openwrtRelease`, or when
// `osReleaseFallback` and that is empty, PRETTY_NAME of `osRelease`.
std::string firmwareText(const std::string& openwrtRelease, const std::string& osRelease, bool osReleaseFallback);

// A command's standard output within 4 s, cut to `maxLines`; "" when it
// could not start or failed without output.
std::string commandExcerpt(Runner& runner, const ContextPtr& ctx, std::vector<std::string> argv, size_t maxLines);
std::string shellExcerpt(Runner& runner, const ContextPtr& ctx, const std::string& script, size_t maxLines);

// The listings of the router editions (shell scripts).
std::string mangleScript(bool nft);
extern const char* const kVendorTablesScript;
extern const char* const kTunRoutesScript;

}  // namespace quorlan::manager::diag
