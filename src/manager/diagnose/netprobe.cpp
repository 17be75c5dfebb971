// The report's network probes: direct TCP connections, the system
// resolver and the connectivity check.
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

#include "httpclient/lookup.h"
#include "logx/log.h"
#include "manager/diagnose/diagnose.h"
#include "manager/diagnose/sockets.h"

namespace quorlan::manager::diag {

using namespace std::chrono_literals;

namespace {

constexpr auto kDialLimit = 3s;

// "1.2.3.4:443" or "[::1]:443" as a socket address.
bool socketAddress(const std::string& target, sockaddr_storage& ss, socklen_t& len) {
  // rfind takes the last colon, so the colons inside a bracketed IPv6 host stay in the host. For
  // example, "[::1]:443" splits into host "[::1]" and port 443.
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = target.substr(0, colon);
  const int port = std::atoi(target.c_str() + colon + 1);
  if (port < 1 || port > 65535) return false;
  std::memset(&ss, 0, sizeof ss);
  // Only a bracketed host is read as IPv6, and its brackets are stripped before inet_pton. Any
  // other host must be a dotted IPv4 literal, so a host name fails here.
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

std::string dialOnce(const ContextPtr& ctx, const std::string& target) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!socketAddress(target, ss, len)) return fmt::format("dial tcp {}: bad address", target);
  Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fmt::format("dial tcp {}: socket: {}", target, std::strerror(errno));
  // The socket is non-blocking, so connect usually returns EINPROGRESS. An immediate 0 already
  // means the connection is made.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return {};
  if (errno != EINPROGRESS) return fmt::format("dial tcp {}: connect: {}", target, std::strerror(errno));
  // waitFd gives -1 when ctx ends and 0 at the deadline. Writability only says the attempt
  // finished; SO_ERROR then tells whether it succeeded.
  const int ready = waitFd(ctx, fd.get(), POLLOUT, Clock::now() + kDialLimit);
  if (ready < 0) return fmt::format("dial tcp {}: operation was canceled", target);
  if (ready == 0) return fmt::format("dial tcp {}: i/o timeout", target);
  int soerr = 0;
  socklen_t soLen = sizeof soerr;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &soLen);
  if (soerr != 0) return fmt::format("dial tcp {}: connect: {}", target, std::strerror(soerr));
  return {};
}

}  // namespace

// Targets are tried in order, and the first successful dial returns ok at once. Otherwise the
// redacted error of the last target tried is kept. An ended context stops before the next target,
// and an empty list gives ok=false with no error.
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

// IP literals come back as they are, without a lookup. Resolved addresses are deduplicated by
// their text in resolver order, so [a, b, a] gives [a, b].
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

bool isFakeIP(std::string_view addr) { return addr.starts_with("198.18.") || addr.starts_with("198.19."); }

WanProbe probeConnectivity(const ContextPtr& ctx, const std::string& url, const std::string& proxy) {
  // Only a direct request keeps connections alive; through a proxy, each request opens a new
  // connection.
  auto client = newClient(proxy, proxy.empty());
  apiclient::Response r = get(ctx, *client, url);
  // An error that comes with a truncated answer still counts as a response, so its status decides.
  // A status from 1 to 399 passes.
  if (r.error && !r.truncated) return {false, requestError(r)};
  return {r.status > 0 && r.status < 400, ""};
}

}  // namespace quorlan::manager::diag
