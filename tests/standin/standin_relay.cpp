#include "standin_relay.h"

#include <arpa/inet.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "standin_net.h"
#include "standin_record.h"
#include "standin_rules.h"
#include "standin_servers.h"
#include "support/http_head.h"

namespace standin {

namespace {

using namespace std::chrono_literals;

// Largest request head read before answering 431.
constexpr size_t kMaxHead = 64 * 1024;
// Receive limit for the mixed port's handshake; relay clears it.
constexpr int kHandshakeSeconds = 10;

// What every connection of one listener needs to know.
struct Listener {
  // Built once per StartInbound call and only read afterwards by all of that listener's threads.
  Inbound kind;
  int port;
  int mark;
  std::vector<std::string> users;  // "user:pass"
  Prefixes skipAuth;
  Rules rules;
};

struct Peer {
  int fd;
  sockaddr_storage addr;
  std::string text;  // "ip:port"
};

const char* typeName(Inbound k) {
  switch (k) {
    case Inbound::Mixed: return "Mixed";
    case Inbound::Redir: return "Redir";
    case Inbound::TProxy: return "TProxy";
  }
  return "";
}

// Authentication applies only when users are configured; Contains lets an IPv4-mapped peer match
// IPv4 skip prefixes.
bool needsAuth(const Listener& l, const Peer& p) {
  return !l.users.empty() && !l.skipAuth.Contains(reinterpret_cast<const sockaddr*>(&p.addr));
}

bool knownUser(const Listener& l, const std::string& userPass) {
  for (const auto& u : l.users) {
    if (u == userPass) return true;
  }
  return false;
}

// Standard base64 with padding: three bytes give four characters; two leftover bytes give three
// characters and "="; one leftover byte gives two characters and "==". It builds the expected
// Proxy-Authorization value.
std::string base64(const std::string& in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                 static_cast<uint8_t>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += table[(v >> s) & 63];
  }
  if (i < in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Copies both ways until both directions have ended, counting the bytes;
// one side's end is passed on as a half close.
void pipeBoth(int client, int upstream, Tracked& track) {
  // A direction that reached its end gets fd -1, which poll ignores, so the loop waits only on
  // open directions. POLLHUP and POLLERR also lead to recv, so the end or error is read instead of
  // polled again.
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  bool open[2] = {true, true};
  char buf[16384];
  while (open[0] || open[1]) {
    for (int i = 0; i < 2; i++) fds[i].fd = open[i] ? (i == 0 ? client : upstream) : -1;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; i++) {
      if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? client : upstream, to = i == 0 ? upstream : client;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;  // a reset ends both ways
      if (n == 0) {
        open[i] = false;
        ::shutdown(to, SHUT_WR);
        continue;
      }
      if (!SendAll(to, std::string(buf, static_cast<size_t>(n)))) return;
      // Bytes are counted only after they were fully sent.
      i == 0 ? track.Upload(n) : track.Download(n);
    }
  }
}

// Relays an accepted connection to `destination` ("host:port" for the
// record) over a socket already connected there.
void relay(const Peer& p, int upstream, const std::string& type, const std::string& destination,
           const std::string& early = "") {
  // The handshake's time limit ends with it; a relayed connection may idle.
  timeval none{0, 0};
  setsockopt(p.fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  RecordSeen(type, "tcp", p.text, destination);
  Note("level=info msg=\"[TCP] " + p.text + " --> " + destination + " (" + type + ")\"");
  // Its destructor removes the entry from /connections when relay returns.
  Tracked track(p.fd, upstream, type, p.text, destination);
  // early holds bytes that arrived with the handshake after the request head; they go upstream
  // first and count as upload.
  if (!early.empty()) {
    if (!SendAll(upstream, early)) return;
    track.Upload(static_cast<int64_t>(early.size()));
  }
  pipeBoth(p.fd, upstream, track);
}

// A connection with nowhere to go (made straight to a capture port): kept
// on record, read and discarded until it ends or is closed.
void sink(const Peer& p, const std::string& type, const std::string& destination) {
  RecordSeen(type, "tcp", p.text, destination);
  Note("level=info msg=\"[TCP] " + p.text + " --> " + destination + " (" + type + ")\"");
  // No upstream, so a close from the controller shuts down only the client.
  Tracked track(p.fd, -1, type, p.text, destination);
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    track.Upload(n);
  }
}

// Whether the rules refuse a connection; a refused one is recorded too.
bool refused(const Listener& l, const Peer& p, const std::string& type, const std::string& host, int port,
             const std::string& destination) {
  // FirstMatch names the rule that refused, for the log line.
  if (!l.rules.Rejects(host, port)) return false;
  RecordSeen(type, "tcp", p.text, destination);
  Note("level=info msg=\"[TCP] " + p.text + " --> " + destination + " match " + l.rules.FirstMatch(host, port) + "\"");
  return true;
}

// "host:port", "[v6]:port" -> host and port; false when malformed.
bool splitHostPort(const std::string& text, int defaultPort, std::string& host, int& port) {
  std::string rest = text;
  port = defaultPort;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) rest = rest.substr(1);
  } else {
    size_t colon = rest.rfind(':');
    host = rest.substr(0, colon);
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
  }
  if (!rest.empty()) {
    char* end = nullptr;
    long p = std::strtol(rest.c_str(), &end, 10);
    if (*end != '\0' || p <= 0 || p > 65535) return false;
    port = static_cast<int>(p);
  }
  return !host.empty() && port > 0;
}

std::string joinHostPort(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// ---------------------------------------------------------------- HTTP proxy

bool replyHTTP(int fd, const std::string& status, const std::string& extra = "") {
  // Every reply has no body and closes the connection.
  return SendAll(fd, "HTTP/1.1 " + status + "\r\n" + extra + "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

// The request head without the hop-by-hop fields a proxy consumes, with
// its target in origin form and the connection closed after one exchange.
std::string forwardedHead(const std::string& head, const std::string& method, const std::string& path) {
  std::string out = method + " " + path + " HTTP/1.1\r\n";
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t start = pos + 2, end = head.find("\r\n", start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string name = line.substr(0, line.find(':'));
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name != "proxy-authorization" && name != "proxy-connection" && name != "connection" && name != "keep-alive") {
      out += line + "\r\n";
    }
    pos = end;
  }
  return out + "Connection: close\r\n\r\n";
}

void serveHTTP(const Listener& l, const Peer& p) {
  std::string buf;
  size_t end;
  // The size check comes before each read, so the head may exceed kMaxHead by up to one chunk
  // before 431 is sent.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead) return (void)replyHTTP(p.fd, "431 Request Header Fields Too Large");
    char chunk[4096];
    ssize_t n = ::recv(p.fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::string head = buf.substr(0, end), early = buf.substr(end + 4);
  quorlan::testing::RequestHead req;
  if (!quorlan::testing::ParseRequestHead(head, req)) return (void)replyHTTP(p.fd, "400 Bad Request");
  if (needsAuth(l, p)) {
    auto it = req.headers.find("proxy-authorization");
    std::string given = it == req.headers.end() ? "" : it->second;
    bool ok = false;
    // The header must equal "Basic " plus the base64 of a configured "user:pass" exactly.
    for (const auto& u : l.users) ok = ok || given == "Basic " + base64(u);
    if (!ok) {
      Note("level=warning msg=\"[HTTP] " + p.text + " authentication failed\"");
      return (void)replyHTTP(p.fd, "407 Proxy Authentication Required",
                             "Proxy-Authenticate: Basic realm=\"mihomo\"\r\n");
    }
  }
  std::string host, path = "/";
  int port = 0;
  bool tunnel = req.method == "CONNECT";
  if (tunnel) {
    if (!splitHostPort(req.target, 0, host, port)) return (void)replyHTTP(p.fd, "400 Bad Request");
  } else {
    if (!req.target.starts_with("http://")) return (void)replyHTTP(p.fd, "400 Bad Request");
    std::string rest = req.target.substr(7);
    size_t slash = rest.find('/');
    if (slash != std::string::npos) path = rest.substr(slash);
    if (!splitHostPort(rest.substr(0, slash), 80, host, port)) return (void)replyHTTP(p.fd, "400 Bad Request");
  }
  std::string destination = joinHostPort(host, port);
  if (refused(l, p, tunnel ? "HTTPS" : "HTTP", host, port, destination)) return (void)replyHTTP(p.fd, "403 Forbidden");
  int err = 0;
  int up = DialTCP(host, port, l.mark, &err);
  if (up < 0) return (void)replyHTTP(p.fd, "502 Bad Gateway");
  if (tunnel) {
    if (SendAll(p.fd, "HTTP/1.1 200 Connection established\r\n\r\n")) relay(p, up, "HTTPS", destination, early);
  } else {
    if (SendAll(up, forwardedHead(head, req.method, path))) relay(p, up, "HTTP", destination, early);
  }
  // The client socket is closed by serveConnection after this returns.
  CloseDialed(up);
}

// ---------------------------------------------------------------- SOCKS5

void serveSOCKS5(const Listener& l, const Peer& p) {
  unsigned char hello[2];
  // Only the method count is used; a greeting offering no methods is dropped.
  if (!RecvExact(p.fd, reinterpret_cast<char*>(hello), 2) || hello[1] == 0) return;
  std::string methods(hello[1], '\0');
  if (!RecvExact(p.fd, methods.data(), methods.size())) return;
  // Picks username/password when authentication is needed, else no authentication; if the client
  // did not offer it, the 0xff reply refuses all methods.
  const char wanted = needsAuth(l, p) ? '\x02' : '\x00';
  if (methods.find(wanted) == std::string::npos) return (void)SendAll(p.fd, std::string("\x05\xff", 2));
  if (!SendAll(p.fd, std::string("\x05", 1) + wanted)) return;
  if (wanted == '\x02') {
    // Username and password, each after a length byte.
    unsigned char ver[2];
    if (!RecvExact(p.fd, reinterpret_cast<char*>(ver), 2)) return;
    // The second byte is the username length; the password length follows the username.
    std::string user(ver[1], '\0');
    unsigned char plen;
    if (!RecvExact(p.fd, user.data(), user.size()) || !RecvExact(p.fd, reinterpret_cast<char*>(&plen), 1)) return;
    std::string pass(plen, '\0');
    if (!RecvExact(p.fd, pass.data(), pass.size())) return;
    if (!knownUser(l, user + ":" + pass)) {
      Note("level=warning msg=\"[Socks5] " + p.text + " authentication failed\"");
      return (void)SendAll(p.fd, std::string("\x01\x01", 2));
    }
    if (!SendAll(p.fd, std::string("\x01\x00", 2))) return;
  }
  unsigned char req[4];
  if (!RecvExact(p.fd, reinterpret_cast<char*>(req), 4) || req[0] != 5) return;
  // Every failure reply carries a zeroed IPv4 bound address, ten bytes in all.
  auto fail = [&](char code) { SendAll(p.fd, std::string("\x05", 1) + code + std::string("\x00\x01\0\0\0\0\0\0", 8)); };
  std::string host;
  // Address types 1 and 4 are raw IPv4 and IPv6 bytes; 3 is a length byte and a name.
  if (req[3] == 1 || req[3] == 4) {
    unsigned char raw[16];
    size_t len = req[3] == 1 ? 4 : 16;
    if (!RecvExact(p.fd, reinterpret_cast<char*>(raw), len)) return;
    char text[INET6_ADDRSTRLEN];
    inet_ntop(req[3] == 1 ? AF_INET : AF_INET6, raw, text, sizeof text);
    host = text;
  } else if (req[3] == 3) {
    unsigned char len;
    if (!RecvExact(p.fd, reinterpret_cast<char*>(&len), 1)) return;
    host.assign(len, '\0');
    if (!RecvExact(p.fd, host.data(), host.size())) return;
  } else {
    return fail('\x08');  // address type not supported
  }
  unsigned char portBytes[2];
  if (!RecvExact(p.fd, reinterpret_cast<char*>(portBytes), 2)) return;
  int port = portBytes[0] << 8 | portBytes[1];
  // The command is checked only after the whole request is read.
  if (req[1] != 1) return fail('\x07');  // only CONNECT
  if (refused(l, p, "Socks5", host, port, joinHostPort(host, port))) return fail('\x02');  // not allowed by the rules
  int err = 0;
  int up = DialTCP(host, port, l.mark, &err);
  // Refused maps to 5, network unreachable to 3, and any other failure, a failed lookup included,
  // to 4.
  if (up < 0) return fail(err == ECONNREFUSED ? '\x05' : err == ENETUNREACH ? '\x03' : '\x04');
  if (SendAll(p.fd, std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10))) relay(p, up, "Socks5", joinHostPort(host, port));
  CloseDialed(up);
}

// ---------------------------------------------------------------- captured connections

// Where a captured connection was going; empty when it came straight to the
// capture port (nothing to relay to).
std::string originalDestination(const Listener& l, int fd) {
  // For a REDIRECT capture the kernel keeps the original destination apart from the socket
  // address; its getsockopt level follows the socket's family.
  sockaddr_storage local{}, orig{};
  socklen_t llen = sizeof local, olen = sizeof orig;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
  if (l.kind == Inbound::TProxy) {
    // TPROXY keeps the destination as the socket's own address.
    int port = 0;
    AddrText(reinterpret_cast<sockaddr*>(&local), &port);
    // The socket address equals the listener's port when the client connected to the capture port
    // itself.
    return port == l.port ? "" : Endpoint(local);
  }
  int level = local.ss_family == AF_INET6 ? SOL_IPV6 : SOL_IP;
  if (::getsockopt(fd, level, SO_ORIGINAL_DST, &orig, &olen) != 0) return "";
  // An original destination equal to the local address means the connection was addressed to the
  // listener directly.
  return Endpoint(orig) == Endpoint(local) ? "" : Endpoint(orig);
}

void serveCaptured(const Listener& l, const Peer& p) {
  std::string destination = originalDestination(l, p.fd);
  // Checked first: a connection DialTCP made and capture rules brought back is only sunk, whatever
  // its destination.
  if (DialedFrom(p.addr)) {
    // Our own outbound connection came back: relaying it would loop.
    Note("level=warning msg=\"[TCP] " + p.text + " is the core's own connection; not relayed again\"");
    return sink(p, typeName(l.kind), destination);
  }
  if (destination.empty()) {
    sockaddr_storage local{};
    socklen_t llen = sizeof local;
    ::getsockname(p.fd, reinterpret_cast<sockaddr*>(&local), &llen);
    // Recorded under the listener's own address instead of an empty destination.
    return sink(p, typeName(l.kind), Endpoint(local));
  }
  std::string host;
  int port = 0;
  splitHostPort(destination, 0, host, port);
  if (refused(l, p, typeName(l.kind), host, port, destination)) return;
  int err = 0;
  int up = DialTCP(host, port, l.mark, &err);
  // A failed dial is still recorded on /standin/seen.
  if (up < 0) {
    RecordSeen(typeName(l.kind), "tcp", p.text, destination);
    Note("level=warning msg=\"[TCP] dial " + destination + " failed: " + std::strerror(err) + "\"");
    return;
  }
  relay(p, up, typeName(l.kind), destination);
  CloseDialed(up);
}

// MSG_PEEK leaves the byte in place, so the chosen handler reads the stream from its start. 5 is
// the SOCKS version; any other byte is taken as HTTP; an end or timeout before one byte serves
// nothing.
void serveConnection(const Listener* l, Peer p) {
  if (l->kind == Inbound::Mixed) {
    timeval handshake{kHandshakeSeconds, 0};
    setsockopt(p.fd, SOL_SOCKET, SO_RCVTIMEO, &handshake, sizeof handshake);
    unsigned char first = 0;
    ssize_t n;
    while ((n = ::recv(p.fd, &first, 1, MSG_PEEK)) < 0 && errno == EINTR) {
    }
    if (n == 1 && first == 5) {
      serveSOCKS5(*l, p);
    } else if (n == 1) {
      serveHTTP(*l, p);
    }
  } else {
    serveCaptured(*l, p);
  }
  ::close(p.fd);
}

// EINTR and ECONNABORTED retry at once; other accept errors pause 50 ms so the loop does not spin.
void acceptLoop(int lfd, const Listener* l) {
  for (;;) {
    Peer p{};
    socklen_t plen = sizeof p.addr;
    p.fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&p.addr), &plen, SOCK_CLOEXEC);
    if (p.fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::this_thread::sleep_for(50ms);
      continue;
    }
    p.text = Endpoint(p.addr);
    // Each connection owns its Peer; the Listener pointer is shared and never freed.
    std::thread(serveConnection, l, std::move(p)).detach();
  }
}

// ---------------------------------------------------------------- TPROXY UDP

// One client's exchange with one original destination: the core's socket
// towards the destination and the transparent socket that answers the
// client from the destination's address.
struct UDPSession {
  int upstream = -1, answer = -1;
  UDPSession() = default;
  UDPSession(const UDPSession&) = delete;
  UDPSession& operator=(const UDPSession&) = delete;
  // Closed with the last holder, never under a sender's feet.
  ~UDPSession() {
    if (upstream >= 0) ::close(upstream);
    if (answer >= 0) ::close(answer);
  }
};

// A new session beyond this count is not made and its datagram is dropped.
constexpr size_t kMaxUDPSessions = 256;
// A session ends after this long without a reply from the destination; outgoing datagrams do not
// extend it.
constexpr int kUDPIdleMs = 30000;

std::mutex gUDPMu;
// Keyed by "client destination" endpoints. The map, the session's answerLoop and any relayDatagram
// call in progress each hold a reference.
std::map<std::string, std::shared_ptr<UDPSession>> gUDPSessions;

// Binds to the original destination's address and port, so replies reach the client from the
// address it wrote to; SO_REUSEADDR lets sessions of different clients bind the same destination.
int answerSocket(const sockaddr_storage& from) {
  int fd = ::socket(from.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, from.ss_family == AF_INET6 ? SOL_IPV6 : SOL_IP,
             from.ss_family == AF_INET6 ? IPV6_TRANSPARENT : IP_TRANSPARENT, &one, sizeof one);
  socklen_t len = from.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Carries replies back until the session has idled for a while.
void answerLoop(std::string key, std::shared_ptr<UDPSession> s, sockaddr_storage client) {
  char buf[65536];
  socklen_t clen = client.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  for (;;) {
    pollfd pfd{s->upstream, POLLIN, 0};
    int r = ::poll(&pfd, 1, kUDPIdleMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(s->upstream, buf, sizeof buf, 0);
    if (n < 0) continue;  // e.g. a refused port's error
    ::sendto(s->answer, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client), clen);
  }
  // Drops the map's reference; the sockets close when the last holder lets go.
  std::lock_guard lock(gUDPMu);
  gUDPSessions.erase(key);
}

void relayDatagram(const Listener& l, const sockaddr_storage& client, const sockaddr_storage& dst, const char* data,
                   size_t size) {
  std::string key = Endpoint(client) + " " + Endpoint(dst);
  std::shared_ptr<UDPSession> s;
  {
    std::lock_guard lock(gUDPMu);
    if (auto it = gUDPSessions.find(key); it != gUDPSessions.end()) s = it->second;
    // Lookup and cap are done under the lock, which is released while sockets are created.
    if (!s && gUDPSessions.size() >= kMaxUDPSessions) return;
  }
  if (!s) {
    auto fresh = std::make_shared<UDPSession>();
    // Connecting the upstream socket lets send omit the address and lets recv return only the
    // destination's datagrams.
    fresh->upstream = ::socket(dst.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    SetMark(fresh->upstream, l.mark);
    socklen_t dlen = dst.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    fresh->answer = answerSocket(dst);
    if (fresh->upstream < 0 || fresh->answer < 0 ||
        ::connect(fresh->upstream, reinterpret_cast<const sockaddr*>(&dst), dlen) != 0) {
      // fresh goes out of scope here, and its destructor closes whichever socket was opened.
      Note("level=warning msg=\"[UDP] " + key + ": " + std::strerror(errno) + "\"");
      return;
    }
    s = fresh;
    std::lock_guard lock(gUDPMu);
    gUDPSessions[key] = s;
    std::thread(answerLoop, key, s, client).detach();
  }
  ::send(s->upstream, data, size, 0);
}

// recvmsg is used so the original destination arrives as ancillary data beside each datagram.
void tproxyUDPLoop(int fd, const Listener* l) {
  char buf[65536];
  char control[256];
  for (;;) {
    sockaddr_storage peer{};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &peer;
    msg.msg_namelen = sizeof peer;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(50ms);
      continue;
    }
    sockaddr_storage dst{};
    bool haveDst = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) ||
          (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR)) {
        // The copy is clamped to sockaddr_storage.
        std::memcpy(&dst, CMSG_DATA(c), std::min<size_t>(c->cmsg_len - CMSG_LEN(0), sizeof dst));
        haveDst = true;
      }
    }
    // ":0" is recorded when the kernel gave no original destination.
    RecordSeen("TProxy", "udp", Endpoint(peer), haveDst ? Endpoint(dst) : ":0");
    int dstPort = 0;
    if (haveDst) AddrText(reinterpret_cast<sockaddr*>(&dst), &dstPort);
    // A datagram sent straight to the port has nowhere else to go.
    if (haveDst && dstPort != l->port) relayDatagram(*l, peer, dst, buf, static_cast<size_t>(n));
  }
}

}  // namespace

void StartInbound(const Config& c, int port, Inbound kind) {
  // A port outside 1 to 65535 starts nothing.
  if (port <= 0 || port > 65535) return;
  // Without allow-lan only loopback is bound; "*" binds every address; anything else is bound as
  // written.
  std::string host = (!c.allowLan) ? "127.0.0.1" : (c.bindAddress == "*" ? "" : c.bindAddress);
  // Lives for the process, like the threads that read it.
  auto* l = new Listener{kind,
                         port,
                         c.routingMark,
                         kind == Inbound::Mixed ? c.authentication : std::vector<std::string>{},
                         Prefixes(c.skipAuthPrefixes),
                         Rules(c.rules)};
  bool transparent = kind == Inbound::TProxy;
  for (const Addr& a : BindAddrs(host, port)) {
    int fd = BindSocket(a, SOCK_STREAM, transparent, typeName(kind));
    if (fd >= 0) std::thread(acceptLoop, fd, l).detach();
    // A TPROXY port also gets a transparent UDP socket on each same address and port.
    if (transparent) {
      int ufd = BindSocket(a, SOCK_DGRAM, true, "TProxy UDP");
      if (ufd >= 0) std::thread(tproxyUDPLoop, ufd, l).detach();
    }
  }
}

}  // namespace standin
