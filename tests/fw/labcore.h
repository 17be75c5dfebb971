// The stand-in core on the lab's router, and the LAN client's ways of asking
// its mixed port for a connection (HTTP CONNECT and SOCKS5), for the tests
// that send real traffic through it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "netns.h"
#include "support/tempdir.h"

namespace quorlan::fwtest {

// Send and receive limits of 5 s on a socket.
void LimitTime(int fd);
// Connects within those limits.
bool Dial(int fd, const char* ip, uint16_t port);
bool SendText(int fd, const std::string& text);
// Reads until `stop` appears, the peer closes, or 5 s pass.
std::string ReadUntil(int fd, const std::string& stop = "");

// The core's controller on the router, as the configurations here name it.
inline constexpr uint16_t kLabControllerPort = 9090;
inline constexpr uint16_t kLabMixedPort = 7890;

class LabCore {
 public:
  explicit LabCore(const NetNs& router) : router_(router) {}
  ~LabCore() { Stop(); }
  LabCore(const LabCore&) = delete;
  LabCore& operator=(const LabCore&) = delete;

  // Runs the stand-in on the router with `config` (its controller at
  // 127.0.0.1:9090, no secret) and waits for the controller. With `hosts`,
  // the core reads that text as /etc/hosts (in a mount namespace of its
  // own; the host's file stays as it is). "" when it runs.
  std::string Start(const std::string& config, const std::string& hosts = "");
  void Stop();

  // What the core saw (its /standin/seen record).
  std::string Seen() const;
  // PATCH /configs {"mode": mode}; true when the controller took it.
  bool SetMode(const std::string& mode) const;

 private:
  const NetNs& router_;
  quorlan::testing::TempDir dir_;
  pid_t pid_ = -1;
};

// The LAN client asks the mixed port on the router's LAN address for a
// tunnel to `target` ("host:port", "[v6]:port"): the proxy's status line,
// or why there was none ("dial failed", "closed"). `fd` is the client's
// socket afterwards (-1 when the dial failed); the caller closes it.
std::string ConnectThrough(const NetNs& client, const std::string& target, int* fd = nullptr);

// SOCKS5 CONNECT without authentication. `address` is the request's
// address type and bytes: "\x01" + 4 bytes, "\x04" + 16 bytes, or "\x03" +
// length byte + name. The reply code (0 = connected), or -1 when there was
// no reply.
int Socks5Through(const NetNs& client, const std::string& address, uint16_t port);

}  // namespace quorlan::fwtest
