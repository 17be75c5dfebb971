// Downloads of imported profiles from links the user typed in: a client
// stricter about where it goes than the panel client (http/https links of
// bounded length, at most five redirects, no redirect from the internet to
// this host), optionally through the proxy core, with short Chinese messages
// for server failures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/error.h"

namespace quorlan::apiclient {

inline constexpr size_t kProfileURLMax = 2048;
inline constexpr long kProfileRedirectMax = 5;
inline constexpr int64_t kProfileLimit = 8 << 20;  // largest profile, and the limit when maxBody is 0

// What a profile download tells besides the content.
struct ProfileMeta {
  std::optional<apiclient::UserInfo> UserInfo;  // traffic figures from the reply
  std::string Filename;                         // cleaned file name the server offered, may be empty
};

struct ProfileDownload {
  std::string content;
  ProfileMeta meta;
};

// A client for profile downloads: connection reuse off, the redirect policy
// on every hop, and every request through `proxy` ("http://127.0.0.1:<port>")
// when one is given. Set `maxBody` on it for a limit below 8 MiB.
Client NewProfileClient(bool useDoH, const std::string& proxy = "");

// Whether a link may be downloaded: http or https with a host, at most 2048
// bytes, no user name or password.
Result<void> ValidProfileURL(std::string_view link);

// The redirect policy: at most five, http/https only, never from a host that
// is not local to one that is, judged by name and, where the transport knows
// them, by the addresses connected to.
std::optional<std::string> profileCheckRedirect(const RedirectHop& hop);

// The error a user sees for a failed profile fetch: status and size failures
// reworded, anything else as it stands.
Error profileFetchErr(const Error& err, int64_t limit);

// A failed reply's first bytes as a one-line reason; "" for nothing usable
// (empty, or a web page).
std::string shortReason(std::string_view snippet);

// "4 MB" for whole MiB from 1 MiB up, else KB rounded up ("1536 KB").
std::string sizeLabel(int64_t bytes);

// The file name a Content-Disposition value offers ("filename*" before
// "filename"), cleaned; "" when none.
std::string dispositionFilename(std::string_view value);
// A file name without control characters, invalid UTF-8 and a ".yaml" or
// ".yml" ending, at most 64 characters.
std::string cleanFilename(std::string_view name);

// "localhost" names and loopback, unspecified and link-local addresses.
bool isLocalHost(std::string_view host);

}  // namespace quorlan::apiclient
