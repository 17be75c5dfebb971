#include "standin_net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "standin_servers.h"

namespace standin {

std::string AddrText(const sockaddr* sa, int* port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    *port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    }
    *port = ntohs(in6->sin6_port);
  } else {
    *port = 0;
  }
  return buf;
}

std::string Endpoint(const sockaddr_storage& ss) {
  int port = 0;
  std::string host = AddrText(reinterpret_cast<const sockaddr*>(&ss), &port);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

// Each lambda fills a fresh zeroed Addr and appends it only when inet_pton accepts the text,
// returning whether it did. The last branch therefore tries IPv6 only when the text is not IPv4. A
// host name other than "localhost" parses as neither, gives an empty list, and nothing is bound.
std::vector<Addr> BindAddrs(const std::string& host, int port) {
  std::vector<Addr> out;
  auto v4 = [&](const char* text) {
    Addr a;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, text, &in->sin_addr) != 1) return false;
    a.len = sizeof(sockaddr_in);
    out.push_back(a);
    return true;
  };
  auto v6 = [&](const char* text) {
    Addr a;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, text, &in6->sin6_addr) != 1) return false;
    a.len = sizeof(sockaddr_in6);
    out.push_back(a);
    return true;
  };
  if (host.empty()) {
    v4("0.0.0.0");
    v6("::");
  } else if (host == "localhost") {
    v4("127.0.0.1");
  } else if (!v4(host.c_str())) {
    v6(host.c_str());
  }
  return out;
}

int BindSocket(const Addr& a, int type, bool transparent, const char* what) {
  int fd = ::socket(a.ss.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (a.ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (transparent) {
    if (a.ss.ss_family == AF_INET) {
      setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one);
      // For datagram sockets the kernel then attaches each packet's original destination as
      // ancillary data, which the TPROXY UDP loop reads.
      if (type == SOCK_DGRAM) setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof one);
    } else {
      setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one);
      if (type == SOCK_DGRAM) setsockopt(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, &one, sizeof one);
    }
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a.ss), a.len) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 128) != 0)) {
    // errno is saved first because AddrText and the log call may change it.
    int err = errno;
    int port = 0;
    std::string host = AddrText(reinterpret_cast<const sockaddr*>(&a.ss), &port);
    // An IPv6 wildcard on a host without IPv6 is not worth a word.
    if (!(a.ss.ss_family == AF_INET6 && (err == EAFNOSUPPORT || err == EADDRNOTAVAIL))) {
      Say(std::string("level=error msg=\"") + what + " listen " + host + ":" + std::to_string(port) +
              " error: " + std::strerror(err) + "\"",
          true);
    }
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may write only part of the data, so it loops from the offset. MSG_NOSIGNAL makes a closed
// peer an error return instead of a SIGPIPE. On false, an unknown prefix may already have been
// sent.
bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// A peer that ends before n bytes arrive gives false, the same as an error; n of 0 returns true
// without reading.
bool RecvExact(int fd, char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

void SetMark(int fd, int mark) {
  // Needs CAP_NET_ADMIN; without it the core's traffic simply carries no mark.
  if (mark != 0) setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
}

namespace {
// Local ports of sockets DialTCP bound and CloseDialed has not yet released; guarded because dials
// run on many connection threads at once.
std::mutex gDialedMu;
std::set<int> gDialedPorts;

// 0 when getsockname fails.
int localPort(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  int port = 0;
  AddrText(reinterpret_cast<sockaddr*>(&local), &port);
  return port;
}
}  // namespace

// Only an address of this host can be bound without IP_TRANSPARENT.
bool isLocalAddress(const sockaddr_storage& addr) {
  int fd = ::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The port is zeroed so that only the address decides; a port already in use cannot make the
  // probe fail.
  sockaddr_storage probe = addr;
  socklen_t len = sizeof(sockaddr_in);
  if (probe.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&probe)->sin6_port = 0;
    len = sizeof(sockaddr_in6);
  } else {
    reinterpret_cast<sockaddr_in*>(&probe)->sin_port = 0;
  }
  bool local = ::bind(fd, reinterpret_cast<sockaddr*>(&probe), len) == 0;
  ::close(fd);
  return local;
}

// A matching port alone is not enough, since a remote client may use the same source port; the
// address must also belong to this host. The lock is released before the probe socket is made.
bool DialedFrom(const sockaddr_storage& peer) {
  int port = 0;
  AddrText(reinterpret_cast<const sockaddr*>(&peer), &port);
  {
    std::lock_guard lock(gDialedMu);
    if (gDialedPorts.count(port) == 0) return false;
  }
  return isLocalAddress(peer);
}

// The port must be read while the socket is still open, hence erase before close.
void CloseDialed(int fd) {
  {
    std::lock_guard lock(gDialedMu);
    gDialedPorts.erase(localPort(fd));
  }
  ::close(fd);
}

// Each resolved address is tried in order. err starts as ECONNREFUSED so that it is the result
// when no socket could be made; otherwise it holds the last failed connect's errno. A failed
// lookup reports EHOSTUNREACH.
int DialTCP(const std::string& host, int port, int mark, int* err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || !list) {
    *err = EHOSTUNREACH;
    return -1;
  }
  int fd = -1;
  *err = ECONNREFUSED;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    SetMark(fd, mark);
    timeval limit{10, 0}, none{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);  // bounds connect too
    // The local port is known before the first packet leaves.
    Addr any;
    // A zeroed address means wildcard address and port 0, so the kernel picks the port now and it
    // is recorded before connect. If bind fails nothing is recorded, connect chooses the port
    // itself, and DialedFrom will not know that connection.
    any.ss.ss_family = static_cast<sa_family_t>(ai->ai_family);
    any.len = ai->ai_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any.ss), any.len) == 0) {
      std::lock_guard lock(gDialedMu);
      gDialedPorts.insert(localPort(fd));
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      // Once connected, the send limit is cleared so relayed writes may block as long as needed.
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
      break;
    }
    *err = errno;
    // Also removes the port recorded for this attempt.
    CloseDialed(fd);
    fd = -1;
  }
  ::freeaddrinfo(list);
  return fd;
}

Prefixes::Prefixes(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    size_t slash = text.find('/');
    std::string host = text.substr(0, slash);
    Prefix p{};
    int maxBits;
    if (inet_pton(AF_INET, host.c_str(), p.bytes) == 1) {
      p.family = AF_INET;
      maxBits = 32;
    } else if (inet_pton(AF_INET6, host.c_str(), p.bytes) == 1) {
      p.family = AF_INET6;
      maxBits = 128;
    } else {
      continue;
    }
    p.bits = slash == std::string::npos ? maxBits : std::atoi(text.c_str() + slash + 1);
    if (p.bits < 0 || p.bits > maxBits) continue;
    list_.push_back(p);
  }
}

bool Prefixes::Contains(const sockaddr* sa) const {
  if (sa->sa_family == AF_INET6) {
    auto* a6 = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(a6)) return contains(AF_INET, a6->s6_addr + 12);
  }
  return ContainsAsWritten(sa);
}

bool Prefixes::ContainsAsWritten(const sockaddr* sa) const {
  if (sa->sa_family == AF_INET) {
    return contains(AF_INET, reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr));
  }
  if (sa->sa_family == AF_INET6) return contains(AF_INET6, reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr);
  return false;
}

bool Prefixes::contains(int family, const unsigned char* bytes) const {
  for (const auto& p : list_) {
    if (p.family != family) continue;
    int full = p.bits / 8, rest = p.bits % 8;
    if (std::memcmp(p.bytes, bytes, static_cast<size_t>(full)) != 0) continue;
    if (rest && ((p.bytes[full] ^ bytes[full]) & (0xff << (8 - rest)) & 0xff)) continue;
    return true;
  }
  return false;
}

}  // namespace standin
