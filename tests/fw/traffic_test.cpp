// Real traffic through the rules: a LAN client, the router running the
// firewall manager, and an upstream host with a documentation address, each
// in its own namespace. Nothing leaves the namespaces. Every test runs with
// both backends: the nftables table `inet fw4`, and a firewall of iptables
// alone, once with Debian's `iptables` (nf_tables underneath; the run prints
// it) and once with the legacy iptables.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>

#include <gtest/gtest.h>

#include "fw/fw.h"
#include "netns.h"

namespace quorlan::fw {
namespace {

using namespace std::chrono_literals;
using fwtest::Addr4;
using fwtest::AddrText;
using fwtest::BindTo;
using fwtest::Fd;
using fwtest::Lab;
using fwtest::NsRunner;
using fwtest::WaitReadable;

bool sendTo(int fd, const char* ip, uint16_t port, std::string_view payload) {
  sockaddr_in a = Addr4(ip, port);
  return ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(payload.size());
}

// A DNS answerer on the router: reads one query, answers with its id.
bool answerOne(int fd, std::string* from = nullptr) {
  if (!WaitReadable(fd, 3s)) return false;
  char buf[512];
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
  if (n < 12) return false;
  if (from) *from = AddrText(peer);
  buf[2] = static_cast<char>(0x81);  // a response
  return ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), len) == n;
}

class TrafficTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (auto why = fwtest::RootSkipReason(); !why.empty()) GTEST_SKIP() << why;
    if (nft() && !fwtest::Features().fib) GTEST_SKIP() << "kernel lacks nft fib expressions";
    if (!nft() && fwtest::Which("iptables").empty()) GTEST_SKIP() << "needs iptables";
    lab_ = std::make_unique<Lab>();
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    if (nft()) {
      auto built = fwtest::BuildFw4(lab_->router);
      ASSERT_TRUE(built) << built.error().what();
    }
    runner_ = std::make_unique<NsRunner>(lab_->router.name());
    if (!nft()) {
      if (GetParam() == "iptables-legacy") {
        if (!legacy_.ok()) GTEST_SKIP() << "no iptables-legacy here";
        lab_->router.PrependPath(legacy_.path());
        runner_->PrependPath(legacy_.path());
      }
      std::cout << "iptables here: " << fwtest::IptablesVersion(&lab_->router) << "\n";
      auto built = fwtest::BuildIptablesFirewall(lab_->router);
      ASSERT_TRUE(built) << built.error().what();
    }
  }

  bool nft() const { return GetParam() == "nft"; }
  bool tproxyWorks() const { return nft() ? fwtest::Features().tproxy : fwtest::Features().iptTproxy; }

  std::unique_ptr<Manager> makeManager(const std::string& plane) {
    Tools tools;
    tools.runner = runner_.get();
    auto m = std::make_unique<Manager>(kDevice, kDNSPort, kTunTable, tools);
    Flags f;
    f.DataPlane = plane;
    f.DNSRedirect = true;
    f.SideRouter = "auto";
    m->SetFlags(f);
    m->Enable();
    return m;
  }

  // Sends a DNS query from a fresh client socket to the upstream host's
  // port 53; true when an answer comes back. `answerer` is the socket that
  // should receive it.
  bool dnsRoundTrip(int answerer, std::string* seenFrom) {
    Fd c(fwtest::SocketIn(lab_->client, AF_INET, SOCK_DGRAM));
    std::string query("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x01x\x00\x00\x01\x00\x01", 19);
    if (c < 0 || !sendTo(c, Lab::kUpstream, 53, query)) return false;
    if (!answerOne(answerer, seenFrom)) return false;
    if (!WaitReadable(c, 3s)) return false;
    char buf[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(c, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // The answer appears to come from the address the client asked.
    return n >= 12 && buf[0] == 0x12 && buf[1] == 0x34 && AddrText(from) == std::string(Lab::kUpstream) + ":53";
  }

  std::unique_ptr<Lab> lab_;
  std::unique_ptr<NsRunner> runner_;
  fwtest::LegacyIptables legacy_;
};

TEST_P(TrafficTest, RedirectPlaneCapturesTCPUDPAndDNS) {
  if (!tproxyWorks()) GTEST_SKIP() << "no TPROXY with this backend here";
  auto& router = lab_->router;
  Fd redir(fwtest::SocketIn(router, AF_INET, SOCK_STREAM));
  ASSERT_TRUE(BindTo(redir, "0.0.0.0", kRedirPort));
  ASSERT_EQ(::listen(redir, 4), 0);
  Fd tproxy(fwtest::SocketIn(router, AF_INET, SOCK_DGRAM));
  int one = 1;
  ASSERT_EQ(setsockopt(tproxy, SOL_IP, IP_TRANSPARENT, &one, sizeof one), 0) << strerror(errno);
  ASSERT_EQ(setsockopt(tproxy, SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof one), 0);
  ASSERT_TRUE(BindTo(tproxy, "0.0.0.0", kTProxyPort));
  Fd dns(fwtest::SocketIn(router, AF_INET, SOCK_DGRAM));
  ASSERT_TRUE(BindTo(dns, "0.0.0.0", kDNSPort));
  Fd upstreamDNS(fwtest::SocketIn(lab_->upstream, AF_INET, SOCK_DGRAM));
  ASSERT_TRUE(BindTo(upstreamDNS, "0.0.0.0", 53));

  auto m = makeManager("redirect");
  ASSERT_TRUE(m->Ensure()) << m->LastError();
  ASSERT_EQ(m->Backend(), nft() ? "nft" : "iptables");

  // TCP to the upstream address lands on the redirect port, which still
  // sees where the client wanted to go.
  {
    Fd c(fwtest::SocketIn(lab_->client, AF_INET, SOCK_STREAM));
    fcntl(c, F_SETFL, O_NONBLOCK);
    sockaddr_in dst = Addr4(Lab::kUpstream, 443);
    ::connect(c, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    ASSERT_TRUE(WaitReadable(redir, 3s)) << "no connection reached the redirect port";
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    Fd conn(::accept(redir, reinterpret_cast<sockaddr*>(&peer), &len));
    ASSERT_GE(conn, 0);
    EXPECT_EQ(AddrText(peer).substr(0, AddrText(peer).find(':')), Lab::kClient);
    sockaddr_in orig{};
    len = sizeof orig;
    ASSERT_EQ(getsockopt(conn, SOL_IP, SO_ORIGINAL_DST, &orig, &len), 0) << strerror(errno);
    EXPECT_EQ(AddrText(orig), std::string(Lab::kUpstream) + ":443");
  }

  // UDP is marked and handed to the TPROXY port with its destination intact.
  {
    Fd c(fwtest::SocketIn(lab_->client, AF_INET, SOCK_DGRAM));
    ASSERT_TRUE(sendTo(c, Lab::kUpstream, 4000, "hello"));
    ASSERT_TRUE(WaitReadable(tproxy, 3s)) << "no datagram reached the TPROXY port";
    char buf[64];
    char control[256];
    sockaddr_in from{};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(tproxy, &msg, 0);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(AddrText(from).substr(0, AddrText(from).find(':')), Lab::kClient);
    std::string origDst;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_IP && cm->cmsg_type == IP_ORIGDSTADDR) {
        sockaddr_in d{};
        std::memcpy(&d, CMSG_DATA(cm), sizeof d);
        origDst = AddrText(d);
      }
    }
    EXPECT_EQ(origDst, std::string(Lab::kUpstream) + ":4000");
  }

  // DNS to any address reaches the core's port while the hijack is on ...
  std::string seen;
  EXPECT_TRUE(dnsRoundTrip(dns, &seen));
  EXPECT_EQ(seen.substr(0, seen.find(':')), Lab::kClient);
  EXPECT_GT(m->Inspect().DNSPackets, 0u);

  // ... and goes to the host it was meant for once the hijack is off.
  Flags off = m->CurrentFlags();
  off.DNSRedirect = false;
  m->SetFlags(off);
  ASSERT_TRUE(m->Ensure());
  EXPECT_TRUE(dnsRoundTrip(upstreamDNS, &seen));

  m->Remove();
}

TEST_P(TrafficTest, TunPlaneMarksAndSteersForwardedPackets) {
  if (!fwtest::Features().tun) GTEST_SKIP() << "no /dev/net/tun";
  auto& router = lab_->router;
  // Like the core: the TUN device and a default route in table 493.
  Fd tun(fwtest::OpenTun(router, kDevice));
  ASSERT_GE(tun, 0) << "cannot create utun";
  router.Must({"ip", "link", "set", "utun", "up"});
  router.Must({"ip", "route", "add", "default", "dev", "utun", "table", "493"});
  ASSERT_EQ(router.failures(), "");
  Fd dns(fwtest::SocketIn(router, AF_INET, SOCK_DGRAM));
  ASSERT_TRUE(BindTo(dns, "0.0.0.0", kDNSPort));

  auto m = makeManager("tun");
  ASSERT_TRUE(m->Ensure()) << m->LastError();
  ASSERT_EQ(m->Backend(), nft() ? "nft" : "iptables");
  // Counters may already hold the veths' own IPv6 chatter.
  Inspection before = m->Inspect();

  Fd c(fwtest::SocketIn(lab_->client, AF_INET, SOCK_DGRAM));
  ASSERT_TRUE(sendTo(c, Lab::kUpstream, 4000, "to-the-core"));
  // The forwarded packet comes out of utun, as the core would read it.
  bool seen = false;
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!seen && std::chrono::steady_clock::now() < deadline && WaitReadable(tun, 1s)) {
    unsigned char pkt[2048];
    ssize_t n = ::read(tun, pkt, sizeof pkt);
    if (n < static_cast<ssize_t>(sizeof(iphdr)) || (pkt[0] >> 4) != 4) continue;  // e.g. IPv6 router solicitations
    iphdr ip{};
    std::memcpy(&ip, pkt, sizeof ip);
    sockaddr_in s{}, d{};
    s.sin_addr.s_addr = ip.saddr;
    d.sin_addr.s_addr = ip.daddr;
    seen = AddrText(s) == std::string(Lab::kClient) + ":0" && AddrText(d) == std::string(Lab::kUpstream) + ":0";
  }
  EXPECT_TRUE(seen) << "the client's packet did not reach utun";

  Inspection after = m->Inspect();
  EXPECT_GT(after.ForwardPackets, before.ForwardPackets);
  EXPECT_GT(after.MarkPackets, before.MarkPackets);
  EXPECT_GT(after.SteeredPackets, before.SteeredPackets);
  EXPECT_TRUE(after.BeforeFlowOffload);

  // DNS from the client is hijacked to the core's port in this plane too.
  std::string from;
  EXPECT_TRUE(dnsRoundTrip(dns, &from));
  EXPECT_GT(m->Inspect().DNSPackets, 0u);

  m->Remove();
}

INSTANTIATE_TEST_SUITE_P(Backends, TrafficTest, ::testing::Values("nft", "iptables", "iptables-legacy"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace quorlan::fw
