// A TCP port that is free right now on every address.
//
// The port is drawn below the kernel's ephemeral range (32768 and up by
// default): a port handed out by the kernel for bind(0) is also what the
// client connections of tests running beside this one get as their local
// ports, and such a connection makes a later bind of the number fail.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace quorlan::testing {

// Whether a listener on the wildcard address (both families where IPv6 is
// there) could take `port` now.
inline bool TCPPortFree(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  int one = 1, zero = 0;
  int rc = -1;
  if (fd >= 0) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6);
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
  }
  if (fd >= 0) ::close(fd);
  return rc == 0;
}

inline int FreeTCPPort() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int tries = 0; tries < 1000; ++tries) {
    const int port = pick(rng);
    if (TCPPortFree(port)) return port;
  }
  return 0;
}

}  // namespace quorlan::testing
