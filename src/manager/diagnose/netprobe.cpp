// The report's network probes: direct TCP connections, the system
// resolver, a plain DNS exchange with the core's resolver, and the
// connectivity check.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/random.h"
#include "httpclient/lookup.h"
#include "logx/log.h"
#include "manager/diagnose/diagnose.h"

namespace quorlan::manager::diag {

using namespace std::chrono_literals;

namespace {

constexpr auto kDialLimit = 3s;
constexpr auto kSlice = 100ms;  // how often a wait looks at the caller's context

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// "1.2.3.4:443" or "[::1]:443" as a socket address.
bool socketAddress(const std::string& target, sockaddr_storage& ss, socklen_t& len) {
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = target.substr(0, colon);
  const int port = std::atoi(target.c_str() + colon + 1);
  if (port < 1 || port > 65535) return false;
  std::memset(&ss, 0, sizeof ss);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
    return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &sa->sin6_addr) == 1;
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(static_cast<uint16_t>(port));
  len = sizeof(sockaddr_in);
  return ::inet_pton(AF_INET, host.c_str(), &sa->sin_addr) == 1;
}

// Waits for `events` on `fd` until `deadline`, in slices that look at `ctx`.
// 1: ready, 0: deadline passed, -1: the context ended.
int waitFd(const ContextPtr& ctx, int fd, short events, Clock::time_point deadline) {
  while (true) {
    if (ctx->Done()) return -1;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto slice = std::min<Clock::duration>(left, kSlice);
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (n > 0) return 1;
    if (n < 0 && errno != EINTR) return 1;  // let the caller's read or getsockopt report it
  }
}

std::string dialOnce(const ContextPtr& ctx, const std::string& target) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!socketAddress(target, ss, len)) return fmt::format("dial tcp {}: bad address", target);
  Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fmt::format("dial tcp {}: socket: {}", target, std::strerror(errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return {};
  if (errno != EINPROGRESS) return fmt::format("dial tcp {}: connect: {}", target, std::strerror(errno));
  const int ready = waitFd(ctx, fd.get(), POLLOUT, Clock::now() + kDialLimit);
  if (ready < 0) return fmt::format("dial tcp {}: operation was canceled", target);
  if (ready == 0) return fmt::format("dial tcp {}: i/o timeout", target);
  int soerr = 0;
  socklen_t soLen = sizeof soerr;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &soLen);
  if (soerr != 0) return fmt::format("dial tcp {}: connect: {}", target, std::strerror(soerr));
  return {};
}

// ---- a minimal DNS client: one question per message, answers of type A and AAAA

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;

std::string dnsQuery(uint16_t id, const std::string& host, uint16_t type) {
  std::string q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xff);
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // recursion desired, one question
  size_t start = 0;
  while (start < host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string::npos) dot = host.size();
    const size_t n = std::min<size_t>(dot - start, 63);
    q += static_cast<char>(n);
    q.append(host, start, n);
    start = dot + 1;
  }
  q += '\0';
  q += static_cast<char>(type >> 8);
  q += static_cast<char>(type & 0xff);
  q += std::string("\x00\x01", 2);  // class IN
  return q;
}

// Skips a possibly compressed name; false when it runs past the message.
bool skipName(std::string_view m, size_t& pos) {
  while (pos < m.size()) {
    const auto len = static_cast<uint8_t>(m[pos]);
    if (len == 0) {
      ++pos;
      return true;
    }
    if ((len & 0xc0) == 0xc0) {
      pos += 2;
      return pos <= m.size();
    }
    pos += 1 + len;
  }
  return false;
}

uint16_t u16(std::string_view m, size_t pos) {
  return static_cast<uint16_t>(static_cast<uint8_t>(m[pos]) << 8 | static_cast<uint8_t>(m[pos + 1]));
}

struct DNSReply {
  uint16_t id = 0;
  int rcode = 0;
  std::vector<std::string> addrs;
};

std::optional<DNSReply> parseReply(std::string_view m) {
  if (m.size() < 12) return std::nullopt;
  DNSReply r;
  r.id = u16(m, 0);
  r.rcode = static_cast<uint8_t>(m[3]) & 0x0f;
  const uint16_t questions = u16(m, 4);
  const uint16_t answers = u16(m, 6);
  size_t pos = 12;
  for (uint16_t i = 0; i < questions; ++i) {
    if (!skipName(m, pos) || pos + 4 > m.size()) return std::nullopt;
    pos += 4;
  }
  for (uint16_t i = 0; i < answers; ++i) {
    if (!skipName(m, pos) || pos + 10 > m.size()) return r;
    const uint16_t type = u16(m, pos);
    const uint16_t rdlen = u16(m, pos + 8);
    pos += 10;
    if (pos + rdlen > m.size()) return r;
    char text[INET6_ADDRSTRLEN] = {};
    if (type == kTypeA && rdlen == 4 && ::inet_ntop(AF_INET, m.data() + pos, text, sizeof text)) {
      r.addrs.emplace_back(text);
    } else if (type == kTypeAAAA && rdlen == 16 && ::inet_ntop(AF_INET6, m.data() + pos, text, sizeof text)) {
      r.addrs.emplace_back(text);
    }
    pos += rdlen;
  }
  return r;
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

WanProbe probeTCP(const ContextPtr& ctx, const std::vector<std::string>& targets) {
  WanProbe probe;
  for (const auto& target : targets) {
    if (ctx->Done()) break;
    std::string err = dialOnce(ctx, target);
    if (err.empty()) return {true, ""};
    probe.error = logx::Redact(err);
  }
  return probe;
}

Result<std::vector<std::string>> resolveSystem(const ContextPtr& ctx, const std::string& host, Clock::duration limit) {
  if (isIPLiteral(host)) return std::vector<std::string>{host};
  boost::asio::io_context ioc;
  httpclient::Watch watch{ctx, nullptr, nullptr};
  httpclient::Loop loop(watch);
  auto found = httpclient::LookupHost(
      loop, ioc, host, 0, Clock::now() + limit, [&] { return Error(fmt::format("lookup {}: i/o timeout", host)); },
      [](std::string text) { return Error(std::move(text)); });
  if (!found) return Fail(found.error());
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& ep : *found) {
    std::string addr = ep.address().to_string();
    if (seen.insert(addr).second) out.push_back(std::move(addr));
  }
  return out;
}

Result<std::vector<std::string>> resolveVia(const ContextPtr& ctx, const std::string& host, const std::string& server,
                                            int port, Clock::duration limit) {
  if (isIPLiteral(host)) return std::vector<std::string>{host};
  const std::string where = fmt::format("lookup {} on {}:{}", host, server, port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, server.c_str(), &addr.sin_addr) != 1) return Fail("{}: bad server address", where);
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fail("{}: socket: {}", where, std::strerror(errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail("{}: connect: {}", where, std::strerror(errno));
  }
  uint16_t base = 0;
  (void)RandomBytes(&base, sizeof base);
  const uint16_t ids[2] = {base, static_cast<uint16_t>(base + 1)};
  for (int i = 0; i < 2; ++i) {
    std::string q = dnsQuery(ids[i], host, i == 0 ? kTypeA : kTypeAAAA);
    if (::send(fd.get(), q.data(), q.size(), 0) < 0) return Fail("{}: write: {}", where, std::strerror(errno));
  }
  const auto deadline = Clock::now() + limit;
  bool answered[2] = {false, false};
  std::vector<std::string> addrs;
  while (!(answered[0] && answered[1])) {
    const int ready = waitFd(ctx, fd.get(), POLLIN, deadline);
    if (ready < 0) return Fail("{}: operation was canceled", where);
    if (ready == 0) break;
    char buf[1500];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Fail("{}: read: {}", where, std::strerror(errno));
    }
    auto reply = parseReply(std::string_view(buf, static_cast<size_t>(n)));
    if (!reply) continue;
    for (int i = 0; i < 2; ++i) {
      if (reply->id != ids[i] || answered[i]) continue;
      answered[i] = true;
      addrs.insert(addrs.end(), reply->addrs.begin(), reply->addrs.end());
    }
  }
  if (!addrs.empty()) return addrs;
  if (!answered[0] && !answered[1]) return Fail("{}: i/o timeout", where);
  return Fail("{}: no such host", where);
}

bool isFakeIP(std::string_view addr) { return addr.starts_with("198.18.") || addr.starts_with("198.19."); }

WanProbe probeConnectivity(const ContextPtr& ctx, const std::string& url, const std::string& proxy) {
  auto client = newClient(proxy, proxy.empty());
  apiclient::Response r = get(ctx, *client, url);
  if (r.error && !r.truncated) return {false, requestError(r)};
  return {r.status > 0 && r.status < 400, ""};
}

}  // namespace quorlan::manager::diag
