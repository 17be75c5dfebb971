// The core's resolver asked directly: a minimal DNS client over UDP, one
// A and one AAAA question, answers of those two types.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

#include "base/random.h"
#include "manager/diagnose/diagnose.h"
#include "manager/diagnose/sockets.h"

namespace quorlan::manager::diag {

namespace {

// Standard DNS record type numbers, used both in the questions sent and to pick which answers are
// kept.
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;

// Builds a complete query: the id in two bytes, high byte first, then the fixed header, the name
// as length-prefixed labels, a zero byte, then type and class; for example "a.bc" becomes 1 'a' 2
// 'b' 'c' 0.
std::string dnsQuery(uint16_t id, const std::string& host, uint16_t type) {
  std::string q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xff);
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // recursion desired, one question
  size_t start = 0;
  while (start < host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string::npos) dot = host.size();
    // A label is capped at 63 bytes, the most a length byte with its two top bits clear can hold;
    // the rest of that label up to the next dot is dropped.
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
    // A byte with both top bits set starts a two-byte compression pointer that ends the name; the
    // pointer is never followed, so looping pointers cannot trap the parser.
    if ((len & 0xc0) == 0xc0) {
      pos += 2;
      return pos <= m.size();
    }
    pos += 1 + len;
  }
  return false;
}

// Reads a big-endian 16-bit value; the caller must already have checked that pos + 1 is inside the
// message.
uint16_t u16(std::string_view m, size_t pos) {
  return static_cast<uint16_t>(static_cast<uint8_t>(m[pos]) << 8 | static_cast<uint8_t>(m[pos + 1]));
}

struct DNSReply {
  uint16_t id = 0;
  int rcode = 0;
  std::vector<std::string> addrs;
};

// A reply with a short header or a broken question section is rejected whole, but a broken answer
// section keeps the addresses parsed before it; records other than 4-byte A or 16-byte AAAA, such
// as CNAMEs, are stepped over using their data length.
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
    // Each answer record has 10 fixed bytes after its name (type, class, TTL, data length); the
    // data length sits at offset 8.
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

}  // namespace

Result<std::vector<std::string>> resolveVia(const ContextPtr& ctx, const std::string& host, const std::string& server,
                                            int port, Clock::duration limit) {
  // An address literal is returned as-is, with no query sent; the server itself must be an IPv4
  // literal.
  if (isIPLiteral(host)) return std::vector<std::string>{host};
  const std::string where = fmt::format("lookup {} on {}:{}", host, server, port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, server.c_str(), &addr.sin_addr) != 1) return Fail("{}: bad server address", where);
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fail("{}: socket: {}", where, std::strerror(errno));
  // Connecting the UDP socket lets send work without an address and makes recv accept datagrams
  // only from that server.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail("{}: connect: {}", where, std::strerror(errno));
  }
  uint16_t base = 0;
  (void)RandomBytes(&base, sizeof base);
  // The two ids differ by one and wrap in 16 bits: base 65535 gives ids 65535 and 0.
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
    // A datagram longer than 1500 bytes is cut short, so parsing may stop early in the answer
    // section.
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Fail("{}: read: {}", where, std::strerror(errno));
    }
    auto reply = parseReply(std::string_view(buf, static_cast<size_t>(n)));
    // Unparseable replies, unknown ids and repeats of an id already answered are all ignored, and
    // the wait goes on until the deadline.
    if (!reply) continue;
    for (int i = 0; i < 2; ++i) {
      if (reply->id != ids[i] || answered[i]) continue;
      answered[i] = true;
      addrs.insert(addrs.end(), reply->addrs.begin(), reply->addrs.end());
    }
  }
  if (!addrs.empty()) return addrs;
  // No reply for either question means a timeout; a reply that held no usable address, whatever
  // its rcode, counts as no such host.
  if (!answered[0] && !answered[1]) return Fail("{}: i/o timeout", where);
  return Fail("{}: no such host", where);
}

}  // namespace quorlan::manager::diag
