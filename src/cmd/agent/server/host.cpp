/*
 * Answers questions about the host by asking the system directly. PATH is walked entry by entry
 * with access(). SSH_CONNECTION comes from the environment or from ancestors' /proc environ files,
 * climbing by the parent PID in each stat file. Interface addresses come from getifaddrs. The
 * address helpers share the handling of IPv4-mapped IPv6 addresses, so a mapped address is judged
 * and printed as plain IPv4. No state is kept between calls.
 */
#include "cmd/agent/server/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/text.h"
#include "platform/platform.h"

namespace quorlan::agent::server {

namespace {

// Upper bound on the bytes read from one /proc file. Such files report no useful size, so
// readSmall reads into a buffer of this size and keeps what arrived; anything longer is cut.
constexpr size_t kProcFileLimit = 1 << 20;

// Reads a whole small file into out. Reaching end of file sets failbit, which is expected here, so
// only badbit counts as failure. A file that cannot be opened returns false and leaves out
// untouched.
bool readSmall(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(kProcFileLimit, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<size_t>(in.gcount()));
  return !in.bad();
}

// Returns an empty string unless the text splits into exactly four fields, so a malformed
// SSH_CONNECTION yields no address rather than a wrong one.
std::string field(std::string_view connection, size_t index) {
  auto fields = Fields(connection);
  return fields.size() == 4 ? fields[index] : "";
}

bool isMappedV4(const in6_addr& a) { return IN6_IS_ADDR_V4MAPPED(&a); }

bool privateV4(uint32_t hostOrder) {
  return (hostOrder >> 24) == 10 || (hostOrder >> 20) == 0xAC1 || (hostOrder >> 16) == 0xC0A8;
}

}  // namespace

bool onSearchPath(std::string_view name) {
  const std::string path = platform::Env("PATH");
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty PATH entry means the current directory, so PATH "/bin:" checks /bin and then ".".
    // The loop runs while start <= size so that a trailing colon still yields that last empty
    // entry, and an empty PATH checks only ".".
    std::string dir = start == end ? "." : path.substr(start, end - start);
    if (::access((dir + "/" + std::string(name)).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string sshConnection(const std::function<std::string(const char*)>& getenv, pid_t start,
                          const std::string& procRoot) {
  if (std::string own = getenv("SSH_CONNECTION"); !own.empty()) return own;
  pid_t pid = start;
  // Climbs at most 16 ancestors and stops at PID 1. Any unreadable file or unparsable stat ends
  // the search with an empty result.
  for (int level = 0; level < 16 && pid > 1; ++level) {
    const std::string dir = procRoot + "/" + std::to_string(pid);
    std::string environ;
    if (!readSmall(dir + "/environ", environ)) break;
    for (size_t pos = 0; pos < environ.size();) {
      size_t end = environ.find('\0', pos);
      if (end == std::string::npos) end = environ.size();
      std::string_view entry(environ.data() + pos, end - pos);
      if (entry.starts_with("SSH_CONNECTION=")) return std::string(entry.substr(15));
      pos = end + 1;
    }
    std::string stat;
    if (!readSmall(dir + "/stat", stat)) break;
    // The command name in parentheses may itself hold spaces or ')', so fields are counted after
    // the last ')'. There the state comes first and the parent PID second.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) break;
    auto after = Fields(std::string_view(stat).substr(paren + 1));
    if (after.size() < 2) break;
    try {
      pid = static_cast<pid_t>(std::stol(after[1]));
    } catch (...) {
      break;
    }
  }
  return "";
}

std::string sshClientIP(std::string_view connection) { return field(connection, 0); }
std::string sshServerIP(std::string_view connection) { return field(connection, 2); }

std::string sessionServerIP() {
  // Starts from the parent PID because the process's own environment is already read through the
  // getenv callback.
  return sshServerIP(sshConnection([](const char* name) { return platform::Env(name); }, ::getppid()));
}

std::optional<std::string> normalizeHostCIDR(std::string_view text) {
  std::string s(TrimSpace(text));
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    // Loopback 127/8 is refused. The trimmed text itself is reused as the address.
    if ((ntohl(v4.s_addr) >> 24) == 127) return std::nullopt;
    return s + "/32";
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  if (isMappedV4(v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    if ((ntohl(v4.s_addr) >> 24) == 127) return std::nullopt;
    char buf[INET_ADDRSTRLEN];
    return std::string(::inet_ntop(AF_INET, &v4, buf, sizeof buf)) + "/32";
  }
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  // inet_ntop writes the canonical text, so 2001:DB8:0::1 comes back as 2001:db8::1/128.
  return std::string(::inet_ntop(AF_INET6, &v6, buf, sizeof buf)) + "/128";
}

std::vector<std::string> lanAddrs() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // On failure the list is returned empty. freeifaddrs runs only on success, where a list was
  // allocated.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN];
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      if (privateV4(ntohl(a->sin_addr.s_addr))) out.emplace_back(::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      if (isMappedV4(a->sin6_addr)) {
        in_addr v4{};
        std::memcpy(&v4, &a->sin6_addr.s6_addr[12], 4);
        if (privateV4(ntohl(v4.s_addr))) out.emplace_back(::inet_ntop(AF_INET, &v4, buf, sizeof buf));
      } else if ((a->sin6_addr.s6_addr[0] & 0xFE) == 0xFC) {
        out.emplace_back(::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf));
      }
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace quorlan::agent::server
