// The WAN guard with real traffic: the lab's router runs listeners on the
// core's proxy port 7890 and DNS port 1053 (TCP and UDP), and a host on the
// WAN side tries to reach them. With either backend and in every capture
// mode, the guard drops what comes in from the WAN, while DNS that the
// hijack redirected to 1053 still gets through.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fw/fw.h"
#include "fw/listing.h"
#include "logwatch.h"
#include "netns.h"

namespace quorlan::fw {
namespace {

using namespace std::chrono_literals;
using fwtest::Addr4;
using fwtest::BindTo;
using fwtest::Fd;
using fwtest::Lab;
using fwtest::LogWatch;
using fwtest::NetNs;
using fwtest::NsRunner;
using fwtest::WaitReadable;

constexpr auto kDropWait = 400ms;  // a dropped probe gets no answer within this
constexpr const char* kRouterWAN = "203.0.113.1";
// A WAN-side neighbour with a private address, as behind a drop-in gateway.
constexpr const char* kRouterPrivateWAN = "10.99.0.1";
constexpr const char* kNeighbour = "10.99.0.2";

// True when a TCP handshake from `ns` (source `from`, if given) to ip:port
// completes.
bool tcpReaches(const NetNs& ns, const char* ip, uint16_t port, const char* from = nullptr) {
  Fd fd(fwtest::SocketIn(ns, AF_INET, SOCK_STREAM));
  if (fd < 0 || (from && !BindTo(fd, from, 0))) return false;
  fcntl(fd, F_SETFL, O_NONBLOCK);
  sockaddr_in a = Addr4(ip, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(kDropWait.count())) <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

// True when a datagram (a DNS-shaped query) from `ns` to ip:port is answered.
bool udpAnswered(const NetNs& ns, const char* ip, uint16_t port, const char* from = nullptr) {
  Fd fd(fwtest::SocketIn(ns, AF_INET, SOCK_DGRAM));
  if (fd < 0 || (from && !BindTo(fd, from, 0))) return false;
  std::string query("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x01x\x00\x00\x01\x00\x01", 19);
  sockaddr_in a = Addr4(ip, port);
  if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) return false;
  if (!WaitReadable(fd, kDropWait * 2)) return false;
  char buf[512];
  return ::recv(fd, buf, sizeof buf, 0) >= 12;
}

// One capture mode of the agent.
struct Mode {
  const char* name;
  Flags flags;
};

std::vector<Mode> modes() {
  Flags tun;
  tun.DataPlane = "tun";
  tun.DNSRedirect = true;
  Flags redirect = tun;
  redirect.DataPlane = "redirect";
  Flags port = tun;
  port.PortOnly = true;
  port.DNSRedirect = false;  // the agent never hijacks DNS in port-only mode
  return {{"tun", tun}, {"redirect", redirect}, {"port-only", port}};
}

class WANGuardTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (auto why = fwtest::RootSkipReason(); !why.empty()) GTEST_SKIP() << why;
    if (!nft() && fwtest::Which("iptables").empty()) GTEST_SKIP() << "needs iptables";
    if (nft() && !fwtest::Features().fib) GTEST_SKIP() << "kernel lacks nft fib expressions";
    lab_ = std::make_unique<Lab>();
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    lab_->router.Must({"ip", "addr", "add", std::string(kRouterPrivateWAN) + "/24", "dev", "wan0"});
    lab_->upstream.Must({"ip", "addr", "add", std::string(kNeighbour) + "/24", "dev", "u0"});
    ASSERT_EQ(lab_->router.failures() + lab_->upstream.failures(), "");
    runner_ = std::make_unique<NsRunner>(lab_->router.name());
  }

  bool nft() const { return GetParam() == "nft"; }

  // The router's firewall with an OpenWrt-like WAN zone for wan0.
  void buildFirewall(bool wanZone = true) {
    if (nft()) {
      ASSERT_TRUE(fwtest::BuildFw4(lab_->router));
      if (wanZone) {
        ASSERT_TRUE(fwtest::AddFw4WANZone(lab_->router, "wan0"));
      }
    } else {
      std::cout << "iptables here: " << fwtest::IptablesVersion() << "\n";
      ASSERT_TRUE(fwtest::BuildIptablesFirewall(lab_->router, "wan0"));
      if (!wanZone) {
        for (const char* tool : {"iptables", "ip6tables"}) {
          lab_->router.Must({tool, "-D", "INPUT", "-i", "wan0", "-j", "zone_wan_input"});
          lab_->router.Must({tool, "-X", "zone_wan_input"});
        }
      }
    }
  }

  std::unique_ptr<Manager> makeManager(const Flags& flags) {
    Tools tools;
    tools.runner = runner_.get();
    auto m = std::make_unique<Manager>(kDevice, kDNSPort, kTunTable, tools);
    m->SetFlags(flags);
    m->Enable();
    return m;
  }

  // What the WAN side reaches of the core's ports, as "tcp/7890 udp/7890 ...".
  std::string reachedFromWAN() {
    std::string out;
    for (uint16_t port : {7890, 1053}) {
      if (tcpReaches(lab_->upstream, kRouterWAN, port)) out += fmt::format("tcp/{} ", port);
      if (udpAnswered(lab_->upstream, kRouterWAN, port)) out += fmt::format("udp/{} ", port);
    }
    if (udpAnswered(lab_->upstream, kRouterPrivateWAN, 1053, kNeighbour)) out += "neighbour-udp/1053 ";
    return out;
  }

  std::string listing(const std::string& chain) {
    if (nft()) return lab_->router.Run({"nft", "list", "chain", "inet", "fw4", chain}).out;
    return lab_->router.Run({"iptables", "-S", chain}).out;
  }

  std::unique_ptr<Lab> lab_;
  std::unique_ptr<NsRunner> runner_;
};

TEST_P(WANGuardTest, DropsTheCorePortsFromTheWANInEveryMode) {
  buildFirewall();
  Fd tcp7890(fwtest::SocketIn(lab_->router, AF_INET, SOCK_STREAM));
  Fd tcp1053(fwtest::SocketIn(lab_->router, AF_INET, SOCK_STREAM));
  ASSERT_TRUE(BindTo(tcp7890, "0.0.0.0", 7890) && ::listen(tcp7890, 16) == 0);
  ASSERT_TRUE(BindTo(tcp1053, "0.0.0.0", 1053) && ::listen(tcp1053, 16) == 0);
  fwtest::UDPEcho echo(lab_->router, {7890, 1053});
  ASSERT_TRUE(echo.ok());
  const std::string open = "tcp/7890 udp/7890 tcp/1053 udp/1053 neighbour-udp/1053 ";
  ASSERT_EQ(reachedFromWAN(), open) << "without the guard the WAN reaches the core's ports";

  for (const Mode& mode : modes()) {
    SCOPED_TRACE(mode.name);
    auto m = makeManager(mode.flags);
    ASSERT_TRUE(m->Ensure()) << m->LastError();
    EXPECT_EQ(m->Backend(), GetParam());
    EXPECT_TRUE(m->WANGuardOn());
    EXPECT_TRUE(m->Inspect().WANGuard);
    EXPECT_EQ(m->LastError(), "");
    EXPECT_EQ(reachedFromWAN(), "");
    if (mode.flags.DNSRedirect) {
      // DNS the hijack redirected to 1053 is let through: from the LAN, and
      // from a WAN-side neighbour with a private address.
      EXPECT_TRUE(udpAnswered(lab_->client, Lab::kUpstream, 53)) << "LAN DNS through the hijack";
      EXPECT_TRUE(udpAnswered(lab_->upstream, kRouterPrivateWAN, 53, kNeighbour)) << "redirected WAN-side DNS";
    }
    std::string hook = listing(nft() ? "input_wan" : "zone_wan_input");
    EXPECT_TRUE(nft() ? firstNftRuleIs(hook, "jump quorlan_wan") : firstIptAppendIs(hook, "-j QUORLAN_WAN")) << hook;
    m->Remove();
    EXPECT_FALSE(m->WANGuardOn());
    EXPECT_EQ(reachedFromWAN(), open) << "Remove takes the guard away";
  }
}

TEST_P(WANGuardTest, WithoutAWANZoneTheGuardWaitsForOne) {
  buildFirewall(false);
  Flags f = modes()[0].flags;
  auto m = makeManager(f);
  LogWatch log;
  ASSERT_TRUE(m->Ensure()) << m->LastError();
  ASSERT_TRUE(m->Ensure());
  EXPECT_FALSE(m->WANGuardOn());
  EXPECT_FALSE(m->Inspect().WANGuard);
  EXPECT_EQ(log.Count("[WARN] firewall: no \"wan\" firewall zone here; the proxy/DNS ports rely on the firmware's own "
                      "WAN input policy"),
            1);
  EXPECT_EQ(log.Count("[INFO] firewall: WAN-ingress scoping is off by default"), 1) << "once, not per pass";

  // The WAN zone appears (the firewall was reloaded with it): the next pass
  // guards it.
  if (nft()) {
    ASSERT_TRUE(fwtest::AddFw4WANZone(lab_->router, "wan0"));
  } else {
    for (const char* tool : {"iptables", "ip6tables"}) {
      lab_->router.Must({tool, "-N", "zone_wan_input"});
      lab_->router.Must({tool, "-A", "INPUT", "-i", "wan0", "-j", "zone_wan_input"});
    }
  }
  ASSERT_TRUE(m->Ensure());
  EXPECT_TRUE(m->WANGuardOn());
  EXPECT_EQ(log.Count("[WARN]"), 1) << "nothing more to warn about";
  m->Remove();
}

TEST_P(WANGuardTest, DamagedGuardIsRebuilt) {
  buildFirewall();
  auto m = makeManager(modes()[0].flags);
  ASSERT_TRUE(m->Ensure()) << m->LastError();
  const std::string chain = nft() ? "quorlan_wan" : "QUORLAN_WAN";
  const std::string intact = listing(chain);
  if (nft()) {
    // A drop rule ahead of the returns: DNAT'ed DNS would be dropped.
    lab_->router.Must({"nft", "insert", "rule", "inet", "fw4", "quorlan_wan", "udp", "dport", "{7890,1053}", "counter",
                       "drop"});
    lab_->router.Must({"nft", "add", "rule", "inet", "fw4", "input_wan", "counter", "jump", "quorlan_wan"});
  } else {
    lab_->router.Must({"iptables", "-I", "QUORLAN_WAN", "1", "-p", "udp", "--dport", "1053", "-j", "DROP"});
    lab_->router.Must({"iptables", "-A", "zone_wan_input", "-j", "QUORLAN_WAN"});
  }
  ASSERT_EQ(lab_->router.failures(), "");
  ASSERT_TRUE(m->Ensure());
  std::string repaired = listing(chain);
  if (nft()) {
    // Counters aside, the chain reads as before.
    EXPECT_EQ(countLines(repaired, "drop"), 2) << repaired;
    EXPECT_EQ(countLines(repaired, "return"), 4) << repaired;
    EXPECT_TRUE(firstNftRuleIs(repaired, "ct status dnat")) << repaired;
  } else {
    EXPECT_EQ(repaired, intact);
  }
  std::string hook = listing(nft() ? "input_wan" : "zone_wan_input");
  EXPECT_EQ(countLines(hook, nft() ? "jump quorlan_wan" : "-j QUORLAN_WAN"), 1) << hook;
  m->Remove();
}

TEST_P(WANGuardTest, PortOnlyKeepsTheGuardAndDropsCapture) {
  buildFirewall();
  auto m = makeManager(modes()[0].flags);
  ASSERT_TRUE(m->Ensure()) << m->LastError();
  m->SetFlags(modes()[2].flags);
  ASSERT_TRUE(m->Ensure());
  EXPECT_TRUE(m->WANGuardOn());
  EXPECT_EQ(m->LastError(), "");
  if (nft()) {
    EXPECT_FALSE(lab_->router.Run({"nft", "list", "chain", "inet", "fw4", "quorlan"}).Success());
    EXPECT_TRUE(lab_->router.Run({"nft", "list", "chain", "inet", "fw4", "quorlan_wan"}).Success());
  } else {
    EXPECT_FALSE(lab_->router.Run({"iptables", "-S", "QUORLAN"}).Success());
    EXPECT_FALSE(lab_->router.Run({"iptables", "-t", "mangle", "-S", "QUORLAN_MARK"}).Success());
    EXPECT_TRUE(lab_->router.Run({"iptables", "-S", "QUORLAN_WAN"}).Success());
  }
  m->Remove();
  EXPECT_FALSE(m->WANGuardOn());
}

TEST_P(WANGuardTest, GatewayHasNoGuard) {
  buildFirewall();
  Flags f = modes()[0].flags;
  f.Gateway = true;
  auto m = makeManager(f);
  ASSERT_TRUE(m->Ensure()) << m->LastError();
  EXPECT_FALSE(m->WANGuardOn());
  EXPECT_FALSE(lab_->router.Run(nft() ? std::vector<std::string>{"nft", "list", "chain", "inet", "fw4", "quorlan_wan"}
                                      : std::vector<std::string>{"iptables", "-S", "QUORLAN_WAN"})
                   .Success());
  m->Remove();
}

INSTANTIATE_TEST_SUITE_P(Backends, WANGuardTest, ::testing::Values("nft", "iptables"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quorlan::fw
