/*
 * Bounded blocking socket helpers for the core relays. dialTCP waits on a non-blocking connect
 * with poll, then returns the socket in blocking mode. sendAll and relay bound every wait with
 * poll and use MSG_DONTWAIT on the actual send and recv, so no single call blocks past its poll.
 * OwnedFd closes the socket on every early return, and release hands it to the caller on success.
 */
#include "httpapi/coreproxy/sockio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorlan::httpapi::coreproxy {

namespace {

constexpr size_t kRelayChunk = 16 * 1024;

// poll takes an int of milliseconds. Clamping to one day (86,400,000 ms) keeps larger limits from
// overflowing that int.
int pollMillis(std::chrono::milliseconds limit) {
  return static_cast<int>(std::min<long long>(limit.count(), 24LL * 3600 * 1000));
}

}  // namespace

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

int OwnedFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<int> dialTCP(const std::string& host, int port, std::chrono::milliseconds limit) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return Fail(Error("bad upstream address " + host));
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fail(Error("socket: " + ErrnoText(errno)));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A non-blocking connect reports EINPROGRESS. Writability under poll ends the wait, and
    // SO_ERROR then gives the connect's real outcome. An EINTR restarts the wait with the full
    // limit.
    if (errno != EINPROGRESS) return Fail(Error("connect: " + ErrnoText(errno)));
    pollfd p{fd.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, pollMillis(limit));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return Fail(Error("connect: timed out"));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (ready < 0 || err != 0) return Fail(Error("connect: " + ErrnoText(ready < 0 ? errno : err)));
  }
  setBlocking(fd.get());
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Released so the OwnedFd destructor does not close the connected socket.
  return fd.release();
}

void setBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// The limit bounds each wait for progress, not the whole write. A peer taking a few bytes per
// interval keeps the loop going. MSG_NOSIGNAL turns a closed peer into a failed send instead of
// SIGPIPE.
bool sendAll(int fd, std::string_view data, std::chrono::milliseconds limit) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, pollMillis(limit));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void relay(int client, int upstream, std::string pending, std::chrono::milliseconds writeLimit,
           std::chrono::milliseconds idleLimit) {
  // The client's leftover bytes reach the upstream before any relaying. The buffer is then freed
  // because the tunnel may live for minutes.
  if (!pending.empty() && !sendAll(upstream, pending, writeLimit)) return;
  pending.clear();
  pending.shrink_to_fit();
  char buf[kRelayChunk];
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  for (;;) {
    // Any byte either way wakes the poll, so its time limit is the time
    // since the last one.
    int ready = ::poll(fds, 2, pollMillis(idleLimit));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      // Index 0 is the client, so 1 - i forwards client bytes to the upstream and upstream bytes
      // to the client. A hang-up with no data reads 0 and ends the tunnel.
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      // Either side ending ends the tunnel: the core closing a stream or the
      // client going away leaves nothing for the other direction to do.
      if (n <= 0) return;
      if (!sendAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)), writeLimit)) return;
    }
  }
}

}  // namespace quorlan::httpapi::coreproxy
