// The web UI's switch, port and password as the command line changes them,
// and the texts that tell how to reach it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quorlan::agent::server {

// The fields of one /api/webui request; `ask` when a password must be typed.
struct WebUIChange {
  std::optional<bool> enabled;
  std::optional<int> port;
  std::optional<std::string> password;
  bool clearPassword = false;
  bool ask = false;
};

// 8 to 128 characters of printable text.
Result<void> validWebPassword(std::string_view password);
// `before` is the web UI record before the change; `proxyPort` the mixed port.
Result<WebUIChange> webUIChange(const std::string& key, const std::string& value, const Json& before, int proxyPort);
Json webUIRequest(const WebUIChange& change);

// The URLs on `server` (the address the SSH session reached) first.
std::vector<std::string> orderURLs(const std::vector<std::string>& urls, const std::string& server);
std::string webUIListenText(const Json& status, const std::string& server);
std::string webUISavedText(const WebUIChange& change, const Json& before, const Json& after, const std::string& server);

bool hasSSHD();
// "<server-ip>" when unknown, IPv6 in brackets.
std::string tunnelHost(const std::string& ip);
std::string formatUI(const Json& webui, const std::string& sock, const std::string& server, bool sshd);

}  // namespace quorlan::agent::server
