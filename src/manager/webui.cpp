// The manager's web UI record: the switch, port and password hash kept in
// webui.json, the listener's run state, and the checks of a change against
// the proxy and controller ports.
#include "manager/webui.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <optional>

#include "manager/manager.h"
#include "manager/connect/server_plane.h"

namespace quorlan::manager {

namespace {

// An address as 16 bytes (IPv4 in its mapped form) and whether it is IPv4.
struct IP {
  // Bytes in network order; an IPv4 address is stored in the ::ffff:a.b.c.d form, in bytes 10 to
  // 15.
  std::array<uint8_t, 16> b{};
  bool v4 = false;
};

std::optional<IP> parseIP(std::string_view text) {
  // A zone such as %eth0 is cut before parsing; text longer than INET6_ADDRSTRLEN is refused
  // outright.
  if (size_t zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  IP ip;
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.v4 = true;
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(&ip.b[12], &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(ip.b.data(), &v6, 16);
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  ip.v4 = std::memcmp(ip.b.data(), kMapped, 12) == 0;
  return ip;
}

struct Prefix {
  std::array<uint8_t, 16> net;
  int bits;  // over the 16 bytes (an IPv4 prefix counts 96 more)
};

bool inPrefix(const IP& ip, const Prefix& p) {
  for (int i = 0; i < p.bits; ++i) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((ip.b[i / 8] & mask) != (p.net[i / 8] & mask)) return false;
  }
  return true;
}

constexpr Prefix v4Prefix(uint8_t a, uint8_t b, int bits) {
  // The 96 extra bits cover the ten zero bytes and the two 0xff bytes of the mapped form.
  return Prefix{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, 0, 0}, 96 + bits};
}
constexpr Prefix v6Prefix(uint8_t a, uint8_t b, int bits) {
  return Prefix{{a, b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, bits};
}

constexpr Prefix kAllowedV4[] = {v4Prefix(127, 0, 8),    v4Prefix(10, 0, 8),     v4Prefix(172, 16, 12),
                                 v4Prefix(192, 168, 16), v4Prefix(100, 64, 10), v4Prefix(169, 254, 16)};
constexpr Prefix kLoopbackV6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128};
// ::1, fc00::/7 (unique-local) and fe80::/10 (link-local).
constexpr Prefix kAllowedV6[] = {kLoopbackV6, v6Prefix(0xfc, 0, 7), v6Prefix(0xfe, 0x80, 10)};

// Used only to keep such addresses out of the URL list; WebUIAllowedSource still admits them as
// callers.
bool loopbackOrLinkLocal(const IP& ip) {
  if (ip.v4) return inPrefix(ip, v4Prefix(127, 0, 8)) || inPrefix(ip, v4Prefix(169, 254, 16));
  return inPrefix(ip, kLoopbackV6) || inPrefix(ip, v6Prefix(0xfe, 0x80, 10));
}

// Container bridges, VM taps and the core's own TUN device: the web UI is
// not reached through them.
bool skippedInterface(std::string_view name) {
  // utun must match the whole name; the others match as name prefixes, so docker0 and br-1234 are
  // both skipped.
  if (name == "utun") return true;
  for (std::string_view prefix : {"docker", "br-", "veth", "virbr", "cni", "podman", "flannel", "cali", "vnet", "lxc",
                                  "lxd", "vmnet", "vboxnet"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// Zero, negative and out-of-range ports all mean the default web UI port.
int effectiveWebPort(int port) { return port >= 1 && port <= 65535 ? port : store::kDefaultWebUIPort; }

}  // namespace

bool WebUIAllowedSource(std::string_view text) {
  auto ip = parseIP(text);
  if (!ip) return false;
  if (ip->v4) {
    for (const auto& p : kAllowedV4) {
      if (inPrefix(*ip, p)) return true;
    }
    return false;
  }
  for (const auto& p : kAllowedV6) {
    if (inPrefix(*ip, p)) return true;
  }
  return false;
}

std::vector<std::string> webUIURLsFrom(const std::vector<IfaceAddr>& addrs, int port) {
  std::vector<std::string> v4, v6;
  for (const auto& a : addrs) {
    if (!a.up || a.loopback || skippedInterface(a.iface)) continue;
    auto ip = parseIP(a.ip);
    if (!ip || loopbackOrLinkLocal(*ip) || !WebUIAllowedSource(a.ip)) continue;
    if (ip->v4) {
      char buf[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &ip->b[12], buf, sizeof buf);
      v4.push_back(fmt::format("http://{}:{}/", buf, port));
    } else {
      // IPv6 goes inside brackets, with any zone removed.
      v6.push_back(fmt::format("http://[{}]:{}/", a.ip.substr(0, a.ip.find('%')), port));
    }
  }
  // IPv4 URLs come first, then IPv6, each group in interface order.
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

std::vector<std::string> WebUIURLs(int port) {
  std::vector<IfaceAddr> addrs;
  ifaddrs* list = nullptr;
  // A failed interface walk yields no URLs.
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    IfaceAddr a;
    a.iface = it->ifa_name;
    a.up = (it->ifa_flags & IFF_UP) != 0;
    a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    char buf[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      // Addresses of other families, such as link-layer entries, are skipped.
      continue;
    }
    a.ip = buf;
    addrs.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return webUIURLsFrom(addrs, port);
}

store::WebUI Manager::WebUIConfig() const {
  std::lock_guard lock(webMu_);
  return web_;
}

manager::WebUIStatus Manager::WebUIStatus() const {
  manager::WebUIStatus w;
  {
    std::lock_guard lock(webMu_);
    w.enabled = web_.Enabled;
    w.port = web_.EffectivePort();
    w.password_set = !web_.Hash.empty();
    w.listening = webUp_;
    w.error = webErr_;
  }
  // The interface walk runs outside the lock.
  if (w.listening) w.urls = WebUIURLs(w.port);
  return w;
}

void Manager::SetWebUIState(bool up, std::string err) {
  std::lock_guard lock(webMu_);
  webUp_ = up;
  webErr_ = std::move(err);
}

Result<void> Manager::CheckWebUI(bool enabled, int port, const std::string& hash, bool oldEnabled, int oldPort,
                                 const std::string&) const {
  // Only ports above 65535 are refused; zero or a negative port falls back to the default port
  // through effectiveWebPort.
  if (port > 65535) return Fail("端口 {} 无效（1-65535）", port);
  const int effective = effectiveWebPort(port);
  const bool switchingOn = enabled && !oldEnabled;
  // Port clashes are checked only when the UI is switched on or its effective port changes, so an
  // unchanged enabled setting is never refused for a clash.
  if (switchingOn || effective != effectiveWebPort(oldPort)) {
    const store::Settings s = snapSettings();
    if (effective == EffectiveMixedPort(s)) return Fail("端口 {} 是代理端口，网页界面请换一个", effective);
    if (effective == s.ControllerPort) return Fail("端口 {} 已被内核控制接口占用，请换一个", effective);
  }
  // A password hash is required only at the moment the UI is switched on.
  if (switchingOn && hash.empty()) return Fail("请先设置网页密码（quorlan set webui-password），再开启网页界面");
  return {};
}

Result<void> Manager::SaveWebUI(bool enabled, int port, const std::string& hash) {
  // opMu_ is held for the whole read, check and save, so two saves cannot both check against the
  // same old record.
  std::lock_guard lock(opMu_);
  const store::WebUI current = WebUIConfig();
  if (auto ok = CheckWebUI(enabled, port, hash, current.Enabled, current.Port, current.Hash); !ok) return ok;
  // Memory is updated only after the file save succeeds, so a failed save leaves web_ as it was.
  if (auto saved = st_.SaveWebUI(enabled, port, hash); !saved) return saved;
  std::lock_guard webLock(webMu_);
  web_ = store::WebUI{enabled, port, hash};
  return {};
}

}  // namespace quorlan::manager
