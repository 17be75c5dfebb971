// The server release's install script, taken only when the release's
// signed sums vouch for it: SHA256SUMS must carry a valid signature by the
// release key (SHA256SUMS.sig) and name the script's SHA-256.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quorlan::agent::server {

// The three files as downloaded; `signature` is empty when the release has
// none.
struct InstallerFiles {
  std::string sums;
  std::string signature;
  std::string script;
};

// The SHA-256 (hexadecimal) that SHA256SUMS text gives for `name`, from a
// line "<digest>  <name>" or "<digest> *<name>"; "" when it has none.
std::string SumFor(std::string_view sums, std::string_view name);

// Downloads SHA256SUMS, SHA256SUMS.sig and install.sh from the release
// directory `base`, an https:// URL; redirects to plain HTTP are refused.
Result<InstallerFiles> FetchInstallerFiles(const ContextPtr& ctx, const std::string& base);

// The signature of the sums against the release key in force, then the
// script against its line in them.
Result<void> VerifyInstaller(const InstallerFiles& files);

}  // namespace quorlan::agent::server
