#include "standin_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "standin_net.h"
#include "standin_record.h"
#include "standin_relay.h"
#include "standin_rules.h"
#include "standin_streams.h"
#include "support/http_head.h"

// Passed to posix_spawnp so that the ip tool runs with this process's environment.
extern char** environ;

namespace standin {

using Json = nlohmann::ordered_json;

namespace {

// Serializes Say so concurrent lines do not interleave. gQuiet is set once in StartServers, before
// any thread starts.
std::mutex gOutMu;
bool gQuiet = false;

// ---------------------------------------------------------------- DNS

struct DNS {
  bool fakeIP;
  uint32_t base, mask;
  uint32_t fixedAnswer = 0;  // when set, every A answer (a core whose DNS hands out real addresses)
  std::mutex mu;
  std::map<std::string, uint32_t> assigned;
  // This is the offset inside the pool, not a full address; base | next gives the address.
  uint32_t next = 3;  // .1 is the gateway, .2 the DNS address of the TUN

  // A name keeps the address it was first given. With ~mask as the pool size (65535 for a /16
  // mask), offsets run from 3 to 65534 and then restart at 3, so later names reuse addresses while
  // older names keep their entries.
  uint32_t fakeFor(const std::string& name) {
    std::lock_guard lock(mu);
    auto it = assigned.find(name);
    if (it != assigned.end()) return it->second;
    uint32_t size = ~mask;
    if (next >= size) next = 3;
    uint32_t ip = base | next++;
    assigned[name] = ip;
    return ip;
  }

  // The reply to one query; empty when the query is not worth one.
  std::string Answer(const std::string& q) {
    // Only the first question is read, and its labels are lower-cased into name. A label length
    // above 63, which includes a compression pointer, or a name that runs past the end of the
    // packet gives FORMERR. Only a packet shorter than the 12-byte header gets no reply at all.
    if (q.size() < 12) return {};
    // The reply starts with the query's 2-byte ID.
    std::string r = q.substr(0, 2);
    bool rd = (static_cast<uint8_t>(q[2]) & 0x01) != 0;
    size_t pos = 12;
    std::string name;
    // A QDCOUNT of zero skips parsing and falls into FORMERR.
    bool ok = (static_cast<uint8_t>(q[4]) << 8 | static_cast<uint8_t>(q[5])) >= 1;
    while (ok) {
      if (pos >= q.size()) {
        ok = false;
        break;
      }
      uint8_t len = static_cast<uint8_t>(q[pos]);
      if (len == 0) {
        ++pos;
        break;
      }
      if (len > 63 || pos + 1 + len > q.size()) {
        ok = false;
        break;
      }
      if (!name.empty()) name += '.';
      for (size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(static_cast<unsigned char>(q[pos + 1 + i])));
      pos += 1 + len;
    }
    // QTYPE and QCLASS need 4 more bytes after the name.
    if (ok && pos + 4 > q.size()) ok = false;
    if (!ok) {
      // FORMERR, header only.
      r += static_cast<char>(0x80 | (rd ? 1 : 0));
      // 0x81 sets RA with rcode 1 (FORMERR). All four counts are zero.
      r += static_cast<char>(0x81);
      r.append(8, '\0');
      return r;
    }
    uint16_t qtype = static_cast<uint16_t>(static_cast<uint8_t>(q[pos]) << 8 | static_cast<uint8_t>(q[pos + 1]));
    std::string question = q.substr(12, pos + 4 - 12);
    // Only type A (1) gets an answer. Every other type gets NOERROR with no records.
    bool answerA = qtype == 1;
    r += static_cast<char>(0x80 | (rd ? 1 : 0));
    // RA set and rcode 0. The NS and AR counts that follow are zero.
    r += static_cast<char>(0x80);
    r += std::string("\x00\x01", 2);                        // one question
    r += std::string(answerA ? "\x00\x01" : "\x00\x00", 2);  // answers
    r.append(4, '\0');
    r += question;
    if (answerA) {
      // A fixed answer takes precedence, then the fake-IP pool, and otherwise 127.0.0.1.
      uint32_t ip = fixedAnswer != 0 ? fixedAnswer : fakeIP ? fakeFor(name) : 0x7f000001u;
      // The name is a pointer to offset 12 (0xc00c), followed by type A, class IN, a TTL of 1
      // second and a 4-byte rdata length. The address is then written big-endian from the
      // host-order value.
      r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x01\x00\x04", 12);
      for (int shift = 24; shift >= 0; shift -= 8) r += static_cast<char>((ip >> shift) & 0xff);
    }
    return r;
  }
};

void dnsUDPLoop(int fd, DNS* dns) {
  char buf[4096];
  for (;;) {
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &plen);
    if (n < 0) {
      // Errors other than EINTR pause for 20 ms so a failing socket does not spin the loop.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    std::string reply = dns->Answer(std::string(buf, static_cast<size_t>(n)));
    if (!reply.empty()) ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), plen);
  }
}

void dnsTCPConn(int fd, DNS* dns) {
  // Each message is framed by a 2-byte big-endian length, and one connection may carry several
  // queries. The 10-second receive timeout bounds how long a read waits on a silent client.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    unsigned char len[2];
    if (!RecvExact(fd, reinterpret_cast<char*>(len), 2)) break;
    std::string q(static_cast<size_t>(len[0] << 8 | len[1]), '\0');
    if (!RecvExact(fd, q.data(), q.size())) break;
    std::string reply = dns->Answer(q);
    // A query shorter than a header closes the connection.
    if (reply.empty()) break;
    std::string framed;
    framed += static_cast<char>(reply.size() >> 8);
    framed += static_cast<char>(reply.size() & 0xff);
    if (!SendAll(fd, framed + reply)) break;
  }
  ::close(fd);
}

void dnsTCPLoop(int lfd, DNS* dns) {
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    std::thread(dnsTCPConn, fd, dns).detach();
  }
}

void startDNS(const Config& c, const std::string& fixedAnswer) {
  if (!c.dnsEnable) return;
  // Aggregate order is fakeIP, base, mask, fixedAnswer, mu, assigned, next.
  auto* dns = new DNS{c.fakeIP, c.fakeBase, c.fakeMask, 0, {}, {}, 3};  // lives for the process
  in_addr fixed{};
  // An unparsable or empty fixedAnswer leaves 0, which means no fixed answer. ntohl stores the
  // address in host order, as Answer shifts it out.
  if (!fixedAnswer.empty() && ::inet_pton(AF_INET, fixedAnswer.c_str(), &fixed) == 1) dns->fixedAnswer = ntohl(fixed.s_addr);
  // Each bound address gets both a UDP socket and a TCP socket, and all of them share the one DNS
  // object and its fake-IP map.
  for (const Addr& a : BindAddrs(c.dnsListen.host, c.dnsListen.port)) {
    int u = BindSocket(a, SOCK_DGRAM, false, "DNS");
    if (u >= 0) std::thread(dnsUDPLoop, u, dns).detach();
    int t = BindSocket(a, SOCK_STREAM, false, "DNS");
    if (t >= 0) std::thread(dnsTCPLoop, t, dns).detach();
  }
  Note("level=info msg=\"DNS server listening at: " + c.dnsListen.host + ":" + std::to_string(c.dnsListen.port) + "\"");
}

// ---------------------------------------------------------------- TUN

int runTool(std::vector<std::string> argv) {
  // Returns the exit status, or -1 when the spawn fails or the child does not exit normally.
  // waitpid is retried on EINTR.
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void tunReadLoop(int fd) {
  // With IFF_NO_PI each read is one bare IP packet. Packets are only recorded, never answered or
  // forwarded.
  unsigned char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (n < 20) continue;
    int version = buf[0] >> 4;
    char src[INET6_ADDRSTRLEN] = {0}, dst[INET6_ADDRSTRLEN] = {0};
    int proto = 0;
    size_t hdr = 0;
    if (version == 4) {
      inet_ntop(AF_INET, buf + 12, src, sizeof src);
      inet_ntop(AF_INET, buf + 16, dst, sizeof dst);
      proto = buf[9];
      // The IPv4 header length is IHL times 4, so an IHL of 5 gives 20 bytes. IPv6 uses the fixed
      // 40-byte header and does not walk extension headers.
      hdr = static_cast<size_t>(buf[0] & 0x0f) * 4;
    } else if (version == 6 && n >= 40) {
      inet_ntop(AF_INET6, buf + 8, src, sizeof src);
      inet_ntop(AF_INET6, buf + 24, dst, sizeof dst);
      proto = buf[6];
      hdr = 40;
    } else {
      continue;
    }
    int sport = 0, dport = 0;
    // Ports are the first four bytes of the TCP or UDP header. Other protocols, and packets too
    // short to hold those bytes, are recorded with port 0.
    if ((proto == 6 || proto == 17) && static_cast<size_t>(n) >= hdr + 4) {
      sport = buf[hdr] << 8 | buf[hdr + 1];
      dport = buf[hdr + 2] << 8 | buf[hdr + 3];
    }
    const char* network = proto == 6 ? "tcp" : proto == 17 ? "udp" : proto == 1 || proto == 58 ? "icmp" : "ip";
    RecordSeen("Tun", network, std::string(src) + ":" + std::to_string(sport),
               std::string(dst) + ":" + std::to_string(dport));
  }
}

void startTUN(const Config& c) {
  if (!c.tunEnable) return;
  // Without root, an error is printed to stderr and no TUN is started. The other servers still
  // start.
  if (geteuid() != 0) {
    Say("level=error msg=\"Start TUN listening error: operation not permitted (not root)\"", true);
    return;
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    Say(std::string("level=error msg=\"Start TUN listening error: open /dev/net/tun: ") + std::strerror(errno) + "\"",
        true);
    return;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The device name is cut to IFNAMSIZ-1 bytes.
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", c.tunDevice.c_str());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    Say(std::string("level=error msg=\"Start TUN listening error: ") + std::strerror(errno) + "\"", true);
    ::close(fd);
    return;
  }
  const std::string table = std::to_string(c.tunTable);
  // Only a failure of the route command is reported. The results of bringing the link up and
  // adding the address are ignored.
  runTool({"ip", "link", "set", "dev", c.tunDevice, "up"});
  runTool({"ip", "addr", "add", "198.18.0.1/30", "dev", c.tunDevice});
  if (runTool({"ip", "route", "replace", "default", "dev", c.tunDevice, "table", table}) != 0) {
    Say("level=error msg=\"tun: adding the default route to table " + table + " failed\"", true);
  }
  std::thread(tunReadLoop, fd).detach();
  Note("level=info msg=\"[TUN] Tun adapter listening at: " + c.tunDevice + "(198.18.0.1/30), table " + table + "\"");
}

// ---------------------------------------------------------------- controller

struct Request {
  std::string method, path, query, body;
  // The names are lower case, so lookups such as "authorization" and "content-length" use lower
  // case.
  std::map<std::string, std::string> headers;  // lower-case names
};

struct Response {
  int status = 200;
  std::string body;  // JSON text or plain
  bool json = true;
};

// "%2F" becomes '/'. A '%' not followed by two hex digits is kept as is, and '+' is not changed.
std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> splitPath(const std::string& path) {
  // "/proxies/a%20b/delay/" gives "proxies", "a b", "delay". Decoding happens after splitting, so
  // an encoded slash stays inside its segment. Trailing empty segments are dropped, so "/" gives
  // none.
  std::vector<std::string> out;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(percentDecode(path.substr(start, slash - start)));
    start = slash + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

const char* statusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string nodeTypeName(const std::string& t) {
  static const std::map<std::string, std::string> names = {
      {"ss", "Shadowsocks"}, {"ssr", "ShadowsocksR"}, {"vmess", "Vmess"},     {"vless", "Vless"},
      {"trojan", "Trojan"},  {"hysteria", "Hysteria"}, {"hysteria2", "Hysteria2"}, {"tuic", "Tuic"},
      {"socks5", "Socks5"},  {"http", "Http"},          {"wireguard", "WireGuard"}, {"direct", "Direct"},
      {"snell", "Snell"},    {"select", "Selector"},    {"url-test", "URLTest"},    {"fallback", "Fallback"},
      {"load-balance", "LoadBalance"}, {"relay", "Relay"}};
  auto it = names.find(t);
  if (it != names.end()) return it->second;
  // Unknown types get their first letter upper-cased, so "foo" becomes "Foo".
  std::string out = t;
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

class Controller {
 public:
  Controller(const Config& c, const Behaviour& b) : config_(c), behaviour_(b), mode_(c.mode) {
    // Each group starts at its first member, or at "" when it has none. GLOBAL lists DIRECT,
    // REJECT, every group and then every proxy, and it starts at DIRECT.
    for (const auto& g : c.groups) now_[g.name] = g.members.empty() ? "" : g.members.front();
    std::vector<std::string> all = {"DIRECT", "REJECT"};
    for (const auto& g : c.groups) all.push_back(g.name);
    for (const auto& p : c.proxies) all.push_back(p.name);
    globalMembers_ = all;
    now_["GLOBAL"] = "DIRECT";
  }

  void Serve(int lfd) {
    for (;;) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      // Every connection thread shares this Controller, which is why route takes mu_ and record
      // takes recordMu_.
      std::thread([this, fd] { connection(fd); }).detach();
    }
  }

 private:
  void connection(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // buf outlives each request, so pipelined bytes already received carry over to the next
    // readRequest.
    std::string buf;
    for (;;) {
      Request req;
      if (!readRequest(fd, buf, req)) break;
      // A negative limit means no limit. served_ counts requests on every connection, unauthorized
      // ones included, so with a limit of 2 the third request anywhere gets no reply, and its
      // connection is drained until the peer closes it.
      if (behaviour_.controllerLimit >= 0 && served_.fetch_add(1) >= behaviour_.controllerLimit) {
        // Gone silent: hold the connection and never answer.
        char sink[4096];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        break;
      }
      // Reads of the record are not themselves recorded, so reading does not change what is read.
      // They still need authorization.
      const bool ownRecord = req.path == "/standin/requests";
      if (!ownRecord) record(req);
      if (!authorized(req)) {
        if (!respond(fd, {401, R"({"message":"Unauthorized"})"})) break;
        continue;
      }
      if (req.method == "GET" && (req.path == "/traffic" || req.path == "/logs")) {
        // A stream takes over the socket, so the connection ends when the stream does.
        stream(fd, req);
        break;
      }
      if (ownRecord) {
        if (!respond(fd, {200, recordedJson().dump()})) break;
        continue;
      }
      if (!respond(fd, route(req))) break;
    }
    ::close(fd);
  }

  static bool readRequest(int fd, std::string& buf, Request& req) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      // A head that grows past 64 KiB without its blank line fails the request.
      if (buf.size() > 65536) return false;
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    quorlan::testing::RequestHead parsed;
    if (!quorlan::testing::ParseRequestHead(head, parsed)) return false;
    req.method = std::move(parsed.method);
    size_t qm = parsed.target.find('?');
    req.path = parsed.target.substr(0, qm);
    if (qm != std::string::npos) req.query = parsed.target.substr(qm + 1);
    req.headers = std::move(parsed.headers);
    size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
    // Bodies over 1 MiB fail the request. Bytes past the body stay in buf for the next request.
    if (length > (1u << 20)) return false;
    while (buf.size() < length) {
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    return true;
  }

  bool authorized(const Request& req) const {
    // An empty secret lets every request through. Otherwise the header must equal "Bearer " plus
    // the secret exactly.
    if (config_.secret.empty()) return true;
    auto it = req.headers.find("authorization");
    return it != req.headers.end() && it->second == "Bearer " + config_.secret;
  }

  static bool respond(int fd, const Response& r) {
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + statusText(r.status) + "\r\n";
    out += std::string("Content-Type: ") + (r.json ? "application/json" : "text/plain; charset=utf-8") + "\r\n";
    // Content-Length is always sent, even 0 on a 204.
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
    out += r.body;
    return SendAll(fd, out);
  }

  // /traffic and /logs: one message per interval, endless.
  void stream(int fd, const Request& req) {
    const bool traffic = req.path == "/traffic";
    int64_t n = 0;
    ServeStream(fd, req.headers, std::chrono::milliseconds(behaviour_.streamIntervalMs), [&] {
      // n counts messages, so the first log payload ends in 1.
      ++n;
      if (traffic) return Json{{"up", behaviour_.trafficUp}, {"down", behaviour_.trafficDown}}.dump();
      return Json{{"type", "info"}, {"payload", "stand-in log line " + std::to_string(n)}}.dump();
    });
  }

  // What a controller request brought, for tests that check what reached
  // the core through a relay (the last 256).
  void record(const Request& req) {
    // A header that is absent is recorded as JSON null, not as "".
    auto field = [&](const char* name) {
      auto it = req.headers.find(name);
      return it == req.headers.end() ? Json() : Json(it->second);
    };
    Json entry = {{"method", req.method},        {"path", req.path},          {"query", req.query},
                  {"host", field("host")},       {"authorization", field("authorization")},
                  {"cookie", field("cookie")},   {"upgrade", field("upgrade")}, {"body", req.body}};
    std::lock_guard lock(recordMu_);
    recorded_.push_back(std::move(entry));
    // Only the newest 256 entries are kept; the oldest is dropped first.
    if (recorded_.size() > 256) recorded_.pop_front();
  }

  Json recordedJson() {
    std::lock_guard lock(recordMu_);
    Json out = Json::array();
    for (const auto& e : recorded_) out.push_back(e);
    return out;
  }

  static Response message(int status, const std::string& text) { return {status, Json{{"message", text}}.dump()}; }

  const ProxyDef* findProxy(const std::string& name) const {
    for (const auto& p : config_.proxies) {
      if (p.name == name) return &p;
    }
    return nullptr;
  }
  const GroupDef* findGroup(const std::string& name) const {
    for (const auto& g : config_.groups) {
      if (g.name == name) return &g;
    }
    return nullptr;
  }

  // The delay of a node, or -1 when its test fails.
  static int64_t delayOf(const ProxyDef& p) {
    // A configured delay is used as is, and a negative one means failure. Otherwise the FNV-1a
    // hash of the name is mapped into 40..299 ms, so a name always gets the same delay.
    if (p.delay) return *p.delay < 0 ? -1 : *p.delay;
    uint32_t h = 2166136261u;
    for (unsigned char ch : p.name) h = (h ^ ch) * 16777619u;
    return 40 + static_cast<int64_t>(h % 260);
  }

  void remember(const std::string& name, int64_t delay) {
    auto& h = history_[name];
    h.push_back({{"time", NowRFC3339()}, {"delay", delay}});
    // Each node keeps only its last 10 results.
    if (h.size() > 10) h.erase(h.begin());
  }

  Json proxyJson(const std::string& name) {
    Json j;
    j["name"] = name;
    if (const GroupDef* g = findGroup(name)) {
      j["type"] = nodeTypeName(g->type);
      j["now"] = now_[name];
      j["all"] = g->members;
    } else if (name == "GLOBAL") {
      j["type"] = "Selector";
      j["now"] = now_[name];
      j["all"] = globalMembers_;
    } else if (const ProxyDef* p = findProxy(name)) {
      j["type"] = nodeTypeName(p->type);
    } else {
      // Any other name is called Reject; route asks only for known names, where the only other one
      // is REJECT.
      j["type"] = name == "DIRECT" ? "Direct" : "Reject";
    }
    j["history"] = history_.count(name) ? history_[name] : Json::array();
    j["udp"] = true;
    return j;
  }

  Response route(const Request& req) {
    // Holding mu_ for the whole route keeps mode_, now_ and history_ consistent across concurrent
    // requests.
    std::lock_guard lock(mu_);
    auto seg = splitPath(req.path);
    const std::string& m = req.method;
    if (seg.size() == 1 && seg[0] == "version" && m == "GET") {
      return {200, Json{{"meta", true}, {"version", behaviour_.version}}.dump()};
    }
    if (seg.size() == 1 && seg[0] == "proxies" && m == "GET") {
      Json all = Json::object();
      for (const auto& name : globalMembers_) all[name] = proxyJson(name);
      all["GLOBAL"] = proxyJson("GLOBAL");
      return {200, Json{{"proxies", all}}.dump()};
    }
    if (seg.size() >= 2 && seg[0] == "proxies") {
      const std::string& name = seg[1];
      bool known = findProxy(name) || findGroup(name) || name == "GLOBAL" || name == "DIRECT" || name == "REJECT";
      if (!known) return message(404, "resource not found");
      if (seg.size() == 2 && m == "GET") return {200, proxyJson(name).dump()};
      if (seg.size() == 2 && m == "PUT") return selectMember(name, req.body);
      if (seg.size() == 3 && seg[2] == "delay" && m == "GET") {
        const ProxyDef* p = findProxy(name);
        // DIRECT reports 1 ms. REJECT, GLOBAL and a group with no current member fail. A group
        // with a current member takes that member's delay, and it fails when the member is itself
        // a group.
        int64_t d = p ? delayOf(*p) : (name == "DIRECT" ? 1 : -1);
        if (const GroupDef* g = findGroup(name); g && !now_[name].empty()) {
          const ProxyDef* sel = findProxy(now_[name]);
          d = sel ? delayOf(*sel) : -1;
        }
        if (d < 0) {
          // A failed test is still stored in the history, with delay 0.
          remember(name, 0);
          return message(503, "Timeout");
        }
        remember(name, d);
        return {200, Json{{"delay", d}}.dump()};
      }
    }
    if (seg.size() == 3 && seg[0] == "group" && seg[2] == "delay" && m == "GET") {
      const GroupDef* g = findGroup(seg[1]);
      if (!g) return message(404, "resource not found");
      Json out = Json::object();
      // Members that are not proxies are skipped. Failed members are stored with 0 and left out of
      // the result.
      for (const auto& member : g->members) {
        const ProxyDef* p = findProxy(member);
        if (!p) continue;
        int64_t d = delayOf(*p);
        remember(member, d < 0 ? 0 : d);
        if (d >= 0) out[member] = d;
      }
      // An empty group returns {}, but a group where no proxy member answered returns 503.
      if (out.empty() && !g->members.empty()) return message(503, "all proxies timeout");
      return {200, out.dump()};
    }
    if (seg.size() == 1 && seg[0] == "configs") {
      if (m == "GET") {
        // port is always 0.
        return {200, Json{{"port", 0},
                          {"mixed-port", config_.mixedPort},
                          {"redir-port", config_.redirPort},
                          {"tproxy-port", config_.tproxyPort},
                          {"allow-lan", config_.allowLan},
                          {"mode", mode_}}
                         .dump()};
      }
      if (m == "PATCH" || m == "PUT") {
        Json body = Json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) return message(400, "Body invalid");
        // Only "mode" is examined; any other key is accepted and ignored. mode_ feeds GET
        // /configs, and SetMode switches rule matching for every Rules object.
        if (body.contains("mode")) {
          if (!body["mode"].is_string()) return message(400, "Body invalid");
          std::string mode = body["mode"].get<std::string>();
          if (mode != "rule" && mode != "global" && mode != "direct") return message(400, "Body invalid");
          mode_ = mode;
          SetMode(mode);
          Note("level=info msg=\"mode set to " + mode + "\"");
        }
        return {204, ""};
      }
    }
    if (seg.size() >= 1 && seg[0] == "connections") {
      if (seg.size() == 1 && m == "GET") return {200, ConnectionsJson().dump()};
      if (m == "DELETE") {
        // With no id, "" is passed, which closes every connection.
        CloseConnections(seg.size() == 1 ? "" : seg[1]);
        return {204, ""};
      }
    }
    if (seg.size() == 2 && seg[0] == "standin" && seg[1] == "seen" && m == "GET") return {200, SeenJson().dump()};
    // Unknown routes get a plain-text 404 rather than JSON.
    return {404, "404 page not found\n", false};
  }

  Response selectMember(const std::string& group, const std::string& body) {
    const GroupDef* g = findGroup(group);
    // Only select groups and GLOBAL can be switched, and the new name must be one of their
    // members.
    bool selector = (g && g->type == "select") || group == "GLOBAL";
    if (!selector) return message(400, "Must be a Selector");
    Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("name") || !j["name"].is_string()) {
      return message(400, "Body invalid");
    }
    std::string name = j["name"].get<std::string>();
    const auto& members = g ? g->members : globalMembers_;
    if (std::find(members.begin(), members.end(), name) == members.end()) {
      return message(400, "Selector update error: Proxy does not exist");
    }
    now_[group] = name;
    Note("level=info msg=\"" + group + " selected " + name + "\"");
    return {204, ""};
  }

  // mu_ guards mode_, now_ and history_ inside route. recordMu_ guards recorded_, since record
  // runs outside route. served_ is shared by every connection thread.
  const Config config_;
  const Behaviour behaviour_;
  std::mutex mu_;
  std::mutex recordMu_;
  std::deque<Json> recorded_;
  std::string mode_;
  std::map<std::string, std::string> now_;
  std::map<std::string, Json> history_;
  std::vector<std::string> globalMembers_;
  std::atomic<int64_t> served_{0};
};

void startController(const Config& c, const Behaviour& b) {
  // Port 0 disables the controller. Every bound address gets its own Serve thread over the one
  // Controller.
  if (c.controller.port == 0) return;
  auto* controller = new Controller(c, b);  // lives for the process
  bool any = false;
  for (const Addr& a : BindAddrs(c.controller.host, c.controller.port)) {
    int fd = BindSocket(a, SOCK_STREAM, false, "External controller");
    if (fd < 0) continue;
    any = true;
    std::thread([controller, fd] { controller->Serve(fd); }).detach();
  }
  if (any) {
    Note("level=info msg=\"RESTful API listening at: " + c.controller.host + ":" + std::to_string(c.controller.port) +
        "\"");
  }
}

}  // namespace

void Note(const std::string& line) {
  // Quiet mode silences Note only. Errors written through Say still print.
  if (!gQuiet) Say(line);
}

void Say(const std::string& line, bool toStderr) {
  std::lock_guard lock(gOutMu);
  FILE* f = toStderr ? stderr : stdout;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

void StartServers(const Config& config, const Behaviour& behaviour) {
  gQuiet = behaviour.quiet;
  // SetMode runs before the inbound listeners start, so Rejects sees the configured mode from the
  // first connection. noTUN skips TUN even when the configuration enables it.
  SetMode(config.mode);
  if (!behaviour.noTUN) startTUN(config);
  startDNS(config, behaviour.dnsAnswer);
  StartInbound(config, config.mixedPort, Inbound::Mixed);
  StartInbound(config, config.redirPort, Inbound::Redir);
  StartInbound(config, config.tproxyPort, Inbound::TProxy);
  startController(config, behaviour);
}

}  // namespace standin
