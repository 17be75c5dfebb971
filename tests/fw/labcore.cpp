#include "labcore.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "base/process.h"
#include "standin.h"

namespace quorlan::fwtest {

using namespace std::chrono_literals;

void LimitTime(int fd) {
  // Both limits make a silent peer end recv or send with an error instead of blocking the test;
  // ReadUntil's loop depends on this to finish.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool Dial(int fd, const char* ip, uint16_t port) {
  LimitTime(fd);
  sockaddr_in a = Addr4(ip, port);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool SendText(int fd, const std::string& text) {
  // A short send counts as failure. MSG_NOSIGNAL turns a write to a closed peer into an error
  // return rather than a SIGPIPE that would end the test process.
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::string ReadUntil(int fd, const std::string& stop) {
  std::string out;
  char buf[4096];
  // An empty stop reads until close or timeout. The whole buffer is searched on each pass, so a
  // stop string split across two reads is still found.
  while (stop.empty() || out.find(stop) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 is an orderly close and negative is an error or the 5 s timeout; either way the text read
    // so far is returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string LabCore::Start(const std::string& config, const std::string& hosts) {
  // Any earlier core is ended first, so one LabCore can be started repeatedly.
  Stop();
  const std::string file = dir_ / "config.yaml";
  // The temporary stream flushes and closes at the end of this statement, before the core is
  // spawned and reads the file.
  std::ofstream(file) << config;
  SpawnSpec spec;
  spec.argv = {Which("ip"), "netns", "exec", router_.name(), standin::Bin(), "-d", dir_.path(), "-f", file};
  // unshare gives the core its own mount namespace. sh receives the hosts path as $0 and the
  // original argv as $@, bind-mounts the file over /etc/hosts, then execs the rest.
  if (!hosts.empty()) {
    std::ofstream(dir_ / "hosts") << hosts;
    // Every command execs the next, so the process started is the core.
    spec.argv.insert(spec.argv.begin(), {Which("unshare"), "--mount", "--propagation", "private", "sh", "-c",
                                         "mount --bind \"$0\" /etc/hosts && exec \"$@\"", dir_ / "hosts"});
  }
  spec.captureOutput = false;
  auto child = Spawn(spec);
  // A spawn failure leaves pid_ at -1, so Stop does nothing.
  if (!child) return child.error().what();
  pid_ = child->pid;
  const std::string version = "http://127.0.0.1:" + std::to_string(kLabControllerPort) + "/version";
  // Up to 100 tries 50 ms apart (about 5 s plus curl time). curl runs in the router namespace
  // because the controller listens on that namespace's loopback.
  for (int i = 0; i < 100; i++) {
    if (router_.Run({"curl", "-s", "-o", "/dev/null", version}).Success()) return "";
    // WNOHANG reaps a core that already died, so a crash is reported at once. pid_ is cleared so
    // Stop never signals a reaped pid.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return "the core ended at start";
    }
    std::this_thread::sleep_for(50ms);
  }
  return "the core's controller did not come up";
}

void LabCore::Stop() {
  // A pid_ of -1 covers never started, failed start and already stopped, so repeated calls are
  // harmless.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string LabCore::Seen() const {
  return router_.Run({"curl", "-s", "http://127.0.0.1:" + std::to_string(kLabControllerPort) + "/standin/seen"}).out;
}

bool LabCore::SetMode(const std::string& mode) const {
  // -o discards the body and -w prints only the status code, so o.out is e.g. "204". mode is
  // placed in the JSON as is, so it must not contain quotes.
  Outcome o = router_.Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PATCH", "-d",
                           "{\"mode\":\"" + mode + "\"}",
                           "http://127.0.0.1:" + std::to_string(kLabControllerPort) + "/configs"});
  // Any 2xx passes; a 4xx, or curl's 000 when nothing answered, fails.
  return o.Success() && o.out.starts_with("2");
}

std::string ConnectThrough(const NetNs& client, const std::string& target, int* out) {
  // Preset so a failed dial never leaves a stale descriptor in *out.
  if (out) *out = -1;
  int fd = SocketIn(client, AF_INET, SOCK_STREAM);
  if (fd < 0 || !Dial(fd, Lab::kRouterLAN, kLabMixedPort)) {
    if (fd >= 0) ::close(fd);
    return "dial failed";
  }
  // Example: target "example.com:443" sends CONNECT example.com:443 HTTP/1.1 with the same Host.
  SendText(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  std::string reply = ReadUntil(fd, "\r\n\r\n");
  // With out, the socket stays open for tunnel traffic and the caller owns it.
  if (out) {
    *out = fd;
  } else {
    ::close(fd);
  }
  if (reply.empty()) return "closed";
  // Only the first line, e.g. "HTTP/1.1 200 ..."; with no CRLF, find gives npos and the whole
  // reply comes back.
  return reply.substr(0, reply.find("\r\n"));
}

int Socks5Through(const NetNs& client, const std::string& address, uint16_t port) {
  Fd fd(SocketIn(client, AF_INET, SOCK_STREAM));
  if (fd < 0 || !Dial(fd, Lab::kRouterLAN, kLabMixedPort)) return -1;
  char hello[2];
  // The greeting offers only the no-authentication method. MSG_WAITALL waits for both reply bytes,
  // and a chosen method other than 0 ends the attempt.
  if (!SendText(fd, std::string("\x05\x01\x00", 3)) || ::recv(fd, hello, 2, MSG_WAITALL) != 2 || hello[1] != 0) {
    return -1;
  }
  std::string request = std::string("\x05\x01\x00", 3) + address;
  // Port in network byte order: 443 becomes 0x01 then 0xBB.
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  char reply[2];
  // Only the first two reply bytes are read; the bound address that follows is left unread.
  if (!SendText(fd, request) || ::recv(fd, reply, 2, MSG_WAITALL) != 2) return -1;
  // The unsigned cast keeps codes above 127 positive, so they cannot be mistaken for -1.
  return static_cast<unsigned char>(reply[1]);
}

}  // namespace quorlan::fwtest
