// Socket helpers of the stand-in core's servers.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

namespace standin {

struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// "1.2.3.4" (an IPv4-mapped IPv6 address as IPv4) and its port in `*port`.
std::string AddrText(const sockaddr* sa, int* port);
// "1.2.3.4:80", "[::1]:80".
std::string Endpoint(const sockaddr_storage& ss);

// The addresses to bind for a host ("" = every IPv4 and IPv6 address).
std::vector<Addr> BindAddrs(const std::string& host, int port);

// Binds (and for streams listens on) a socket; -1 with a line on stderr
// when that fails. `transparent`: may bind and receive foreign addresses.
int BindSocket(const Addr& a, int type, bool transparent, const char* what);

bool SendAll(int fd, const std::string& data);
bool RecvExact(int fd, char* out, size_t n);

// Connects to host:port (a name is resolved), giving up after 10 s. The
// socket carries `mark` (SO_MARK) when it is not 0, so that capture rules
// let the core's own traffic pass. -1 and `*err` set on failure. Close it
// with CloseDialed.
int DialTCP(const std::string& host, int port, int mark, int* err);
void CloseDialed(int fd);
// Whether a peer is a connection DialTCP made: capture rules that catch the
// core's own traffic bring it back to the core.
bool DialedFrom(const sockaddr_storage& peer);

// Socket that sends the core's own traffic: SO_MARK when `mark` is not 0.
void SetMark(int fd, int mark);

// A list of "address/bits" prefixes ("127.0.0.0/8", "::1/128").
class Prefixes {
 public:
  explicit Prefixes(const std::vector<std::string>& texts = {});
  // A peer's address; an IPv4-mapped IPv6 address counts as its IPv4 one.
  bool Contains(const sockaddr* sa) const;
  // An address as a client wrote it: a mapped IPv6 address stays IPv6, as
  // the core's address rules take it.
  bool ContainsAsWritten(const sockaddr* sa) const;
  bool empty() const { return list_.empty(); }

 private:
  bool contains(int family, const unsigned char* bytes) const;

  struct Prefix {
    int family;
    unsigned char bytes[16];
    int bits;
  };
  std::vector<Prefix> list_;
};

}  // namespace standin
