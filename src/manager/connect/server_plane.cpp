/*
 * Builds the server inbound from settings: the port with its fallback, LAN access, TUN with its
 * exclusions, and proxy credentials. A user password goes with user "quorlan"; otherwise a fixed
 * internal user gets a password derived from the controller secret, so one secret always yields
 * the same password.
 */
#include "manager/connect/server_plane.h"

#include <openssl/sha.h>

#include "base/random.h"

namespace quorlan::manager {

Result<void> ValidProxyPassword(std::string_view password) {
  if (password.empty()) return {};
  if (password.size() < 8 || password.size() > 64) return Fail("代理密码长度需为 {}-{} 个字符", 8, 64);
  for (unsigned char c : password) {
    // Each byte is checked, so a space or any byte of a multi-byte UTF-8 character fails.
    if (c < 33 || c > 126) return Fail("代理密码只能使用英文字母、数字和常见符号（不能有空格或中文）");
  }
  return {};
}

int EffectiveMixedPort(const store::Settings& s) {
  return s.MixedPort >= 1 && s.MixedPort <= 65535 ? s.MixedPort : store::kDefaultMixedPort;
}

std::string internalProxyPass(std::string_view controllerSecret) {
  std::string input = std::string(kInternalPassPrefix) + std::string(controllerSecret);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // 12 digest bytes give a 24-character hex password.
  return HexEncode(digest, 12);
}

std::vector<std::string> tunExcludeList(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of(", \n", i);
    if (end == std::string_view::npos) end = text.size();
    if (end > i) out.emplace_back(text.substr(i, end - i));
    // Adjacent separators leave empty spans that the end > i check drops; "a, b" gives "a" and
    // "b".
    i = end + 1;
  }
  return out;
}

mihomo::ServerPlane serverPlane(const store::Settings& s) {
  mihomo::ServerPlane p;
  p.MixedPort = EffectiveMixedPort(s);
  p.AllowLAN = s.AllowLAN;
  if (!s.ProxyPassword.empty()) {
    p.AuthUser = "quorlan";
    p.AuthPass = s.ProxyPassword;
  } else {
    p.AuthUser = "quorlan-internal";
    p.AuthPass = internalProxyPass(s.ControllerSecret);
  }
  p.TUN = s.HostTUN;
  p.TUNExclude = tunExcludeList(s.TUNExclude);
  return p;
}

}  // namespace quorlan::manager
