// The NAS's gateway base in a namespace of its own (the NAS), with a
// firewall of iptables alone: kernel settings, the four chains read back
// from the kernel, DNS ownership, LAN interface discovery and its changes,
// and the gateway's forms of the capture rules. The firewall manager reads
// the namespace's routes and sockets through /proc/thread-self/net, run
// from a thread inside the namespace.
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "fw/fw.h"
#include "fw/listing.h"
#include "logwatch.h"
#include "netns.h"

namespace quorlan::fw {
namespace {

using fwtest::BindTo;
using fwtest::Fd;
using fwtest::LogWatch;
using fwtest::NetNs;
using fwtest::NsRunner;

std::vector<std::string> appends(const std::string& listing) {
  std::vector<std::string> out;
  for (auto line : Lines(listing)) {
    if (line.starts_with("-A ")) out.emplace_back(line);
  }
  return out;
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = fwtest::RootSkipReason(); !why.empty()) GTEST_SKIP() << why;
    if (fwtest::Which("iptables").empty()) GTEST_SKIP() << "needs iptables";
    nas_ = std::make_unique<NetNs>("nas");
    ASSERT_TRUE(nas_->ok()) << nas_->error();
    addLink("lan0", {"169.254.3.4/16", "192.168.1.20/24"});
    ASSERT_TRUE(fwtest::BuildIptablesFirewall(*nas_));
    runner_ = std::make_unique<NsRunner>(nas_->name());
    resolv_ = fmt::format("/tmp/quorlan-gw-resolv-{}", ::getpid());
    std::ofstream(resolv_) << "nameserver 127.0.0.53\nnameserver 192.168.1.20\nnameserver 192.168.1.53\n";
  }
  void TearDown() override {
    if (!resolv_.empty()) std::filesystem::remove(resolv_);
  }

  void addLink(const std::string& dev, const std::vector<std::string>& addrs) {
    nas_->Must({"ip", "link", "add", dev, "type", "veth", "peer", "name", dev + "-peer"});
    for (const auto& a : addrs) nas_->Must({"ip", "addr", "add", a, "dev", dev});
    nas_->Must({"ip", "link", "set", dev + "-peer", "up"});
    nas_->Must({"ip", "link", "set", dev, "up"});
    ASSERT_EQ(nas_->failures(), "");
  }

  std::unique_ptr<Manager> makeManager(Flags f = {}) {
    Tools tools;
    tools.runner = runner_.get();
    tools.procNet = "/proc/thread-self/net";
    tools.resolvConf = resolv_;
    auto m = std::make_unique<Manager>(kDevice, kDNSPort, kTunTable, tools);
    f.Gateway = true;
    if (f.DataPlane.empty()) f.DataPlane = "tun";
    m->SetFlags(f);
    return m;
  }

  // Runs `fn` on a thread inside the NAS namespace, as the daemon runs there.
  template <class F>
  auto inside(F&& fn) {
    return nas_->Within(std::forward<F>(fn));
  }

  std::vector<std::string> rules(const std::string& tool, const std::string& table, const std::string& chain) {
    return appends(nas_->Run({tool, "-t", table, "-S", chain}).out);
  }
  std::string sysctl(const std::string& key) {
    return std::string(Trim(nas_->Run({"sysctl", "-n", key}).out));
  }

  std::unique_ptr<NetNs> nas_;
  std::unique_ptr<NsRunner> runner_;
  std::string resolv_;
};

TEST_F(GatewayTest, BaseChainsAndKernelSettings) {
  nas_->Must({"ip", "route", "add", "default", "via", "192.168.1.1", "dev", "lan0"});
  nas_->Must({"sysctl", "-qw", "net.ipv4.ip_forward=0"});
  nas_->Must({"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=1"});
  nas_->Must({"sysctl", "-qw", "net.ipv4.conf.default.rp_filter=0"});
  nas_->Must({"sysctl", "-qw", "net.ipv4.conf.lan0.rp_filter=1"});
  ASSERT_EQ(nas_->failures(), "");
  const std::string before = fwtest::IptSnapshot(*nas_);
  auto m = makeManager();
  m->EnableBase();
  LogWatch log;
  ASSERT_TRUE(inside([&] { return m->EnsureBase().has_value(); })) << m->InspectGateway().Error;

  EXPECT_EQ(rules("iptables", "filter", "QUORLAN_GW"), std::vector<std::string>{"-A QUORLAN_GW -i lan0 -o lan0 -j ACCEPT"});
  EXPECT_EQ(appends(nas_->Run({"iptables", "-S", "FORWARD"}).out).back(), "-A FORWARD -j QUORLAN_GW") << "appended";
  EXPECT_EQ(rules("iptables", "nat", "QUORLAN_POST"),
            std::vector<std::string>{
                "-A QUORLAN_POST -s 192.168.1.0/24 -o lan0 -m addrtype ! --src-type LOCAL -j MASQUERADE"})
      << "the network of the address on the gateway's subnet, not the link-local one";
  EXPECT_TRUE(firstIptAppendIs(nas_->Run({"iptables", "-t", "nat", "-S", "POSTROUTING"}).out, "-j QUORLAN_POST"));
  EXPECT_EQ(rules("iptables", "nat", "QUORLAN_GWDNS"),
            (std::vector<std::string>{
                "-A QUORLAN_GWDNS -d 192.168.1.20/32 -i lan0 -p udp -m udp --dport 53 -j DNAT --to-destination 192.168.1.1",
                "-A QUORLAN_GWDNS -d 192.168.1.20/32 -i lan0 -p tcp -m tcp --dport 53 -j DNAT --to-destination 192.168.1.1"}));
  std::vector<std::string> gin4 = {"-A QUORLAN_GIN -i lo -j RETURN"};
  for (const char* net : {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "169.254.0.0/16"}) {
    gin4.push_back(fmt::format("-A QUORLAN_GIN -s {} -j RETURN", net));
  }
  gin4.push_back("-A QUORLAN_GIN -p udp -m multiport --dports 1053,7890 -j DROP");
  gin4.push_back("-A QUORLAN_GIN -p tcp -m multiport --dports 1053,7890 -j DROP");
  EXPECT_EQ(rules("iptables", "filter", "QUORLAN_GIN"), gin4);
  EXPECT_EQ(rules("ip6tables", "filter", "QUORLAN_GIN"),
            (std::vector<std::string>{"-A QUORLAN_GIN -i lo -j RETURN", "-A QUORLAN_GIN -s ::1/128 -j RETURN",
                                      "-A QUORLAN_GIN -s fc00::/7 -j RETURN", "-A QUORLAN_GIN -s fe80::/10 -j RETURN",
                                      "-A QUORLAN_GIN -p udp -m multiport --dports 1053,7890 -j DROP",
                                      "-A QUORLAN_GIN -p tcp -m multiport --dports 1053,7890 -j DROP"}));
  for (const char* tool : {"iptables", "ip6tables"}) {
    EXPECT_TRUE(firstIptAppendIs(nas_->Run({tool, "-S", "INPUT"}).out, "-j QUORLAN_GIN")) << tool;
  }

  EXPECT_EQ(sysctl("net.ipv4.ip_forward"), "1");
  EXPECT_EQ(sysctl("net.ipv4.conf.all.send_redirects"), "0");
  EXPECT_EQ(sysctl("net.ipv4.conf.lan0.send_redirects"), "0");
  EXPECT_EQ(sysctl("net.ipv4.conf.all.rp_filter"), "2");
  EXPECT_EQ(sysctl("net.ipv4.conf.lan0.rp_filter"), "2");
  EXPECT_EQ(sysctl("net.ipv4.conf.default.rp_filter"), "0") << "only strict is loosened";
  EXPECT_EQ(log.Count("[INFO] firewall: sysctl net.ipv4.conf.all.rp_filter 1 -> 2"), 1);
  EXPECT_EQ(log.Count("[INFO] firewall: sysctl net.ipv4.ip_forward 0 -> 1"), 1);
  EXPECT_EQ(log.Count("[INFO] firewall: side-gateway forwarding active on lan0 via iptables"), 1);

  GatewayInspection ins = inside([&] { return m->InspectGateway(); });
  EXPECT_EQ(ins.LANDev, "lan0");
  EXPECT_EQ(ins.IPForward, "1");
  EXPECT_EQ(ins.ForwardPolicy, "-P FORWARD ACCEPT");
  EXPECT_TRUE(ins.Applied);
  EXPECT_FALSE(ins.DNSOwned);

  // A second pass changes nothing and logs nothing.
  const std::string intact = fwtest::IptSnapshot(*nas_);
  log.Reset();
  ASSERT_TRUE(inside([&] { return m->EnsureBase().has_value(); }));
  EXPECT_EQ(fwtest::IptSnapshot(*nas_), intact);
  EXPECT_EQ(log.Since(), std::vector<std::string>{});

  m->RemoveBase();
  EXPECT_EQ(log.Count("[INFO] firewall: side-gateway forwarding removed"), 1);
  EXPECT_EQ(fwtest::IptSnapshot(*nas_), before);
  EXPECT_EQ(sysctl("net.ipv4.ip_forward"), "1") << "kernel settings stay";
}

TEST_F(GatewayTest, DNSOwnershipAndUpstream) {
  Flags f;
  f.DNSRedirect = true;
  auto m = makeManager(f);
  m->EnableBase();
  // No default route: the upstream comes from resolv.conf, skipping loopback
  // and the NAS's own address.
  nas_->Must({"ip", "route", "add", "default", "dev", "lan0"});
  ASSERT_TRUE(inside([&] { return m->EnsureBase().has_value(); })) << m->InspectGateway().Error;
  EXPECT_NE(rules("iptables", "nat", "QUORLAN_GWDNS").at(0).find("--to-destination 192.168.1.53"), std::string::npos);

  // A DNS server on UDP port 53 of all addresses: DNS sent to the NAS is
  // its business.
  Fd dns(fwtest::SocketIn(*nas_, AF_INET, SOCK_DGRAM));
  ASSERT_TRUE(BindTo(dns, "0.0.0.0", 53));
  LogWatch log;
  ASSERT_TRUE(inside([&] { return m->EnsureBase().has_value(); }));
  EXPECT_TRUE(m->DNSOwned());
  EXPECT_FALSE(nas_->Run({"iptables", "-t", "nat", "-S", "QUORLAN_GWDNS"}).Success());
  EXPECT_EQ(log.Count("[WARN] firewall: another DNS service answers :53 on this NAS"), 1);

  // The capture's DNS rules on the gateway: only from the LAN device, and
  // not for DNS addressed to the NAS itself.
  m->SetDNSLive(true);
  m->Enable();
  ASSERT_TRUE(inside([&] { return m->Ensure().has_value(); })) << m->LastError();
  auto dnsRules = rules("iptables", "nat", "QUORLAN_DNS");
  ASSERT_EQ(dnsRules.size(), 6u);
  EXPECT_EQ(dnsRules[0],
            "-A QUORLAN_DNS -s 10.0.0.0/8 -i lan0 -p udp -m addrtype ! --dst-type LOCAL -m udp --dport 53 -j REDIRECT "
            "--to-ports 1053");
  EXPECT_EQ(rules("iptables", "mangle", "QUORLAN_MARK").at(0), "-A QUORLAN_MARK ! -i lan0 -j RETURN");
  EXPECT_NE(nas_->Run({"ip", "rule", "show"}).out.find("1891:\tfrom all to 198.18.0.0/16 lookup 493"), std::string::npos);
  EXPECT_FALSE(m->WANGuardOn()) << "no WAN guard on the gateway";

  // The DNS server goes away.
  ::close(dns.fd);
  dns.fd = -1;
  ASSERT_TRUE(inside([&] { return m->EnsureBase().has_value(); }));
  EXPECT_FALSE(m->DNSOwned());
  EXPECT_EQ(log.Count("[INFO] firewall: no other DNS service on :53; DNS sent to the NAS is captured"), 1);
  EXPECT_TRUE(nas_->Run({"iptables", "-t", "nat", "-S", "QUORLAN_GWDNS"}).Success());
  m->Remove();
  m->RemoveBase();
  EXPECT_FALSE(nas_->Run({"iptables", "-t", "nat", "-S", "QUORLAN_POST"}).Success());
}

TEST_F(GatewayTest, NoRouteFirstThenAnInterfaceChange) {
  auto m = makeManager();
  m->EnableBase();
  LogWatch log;
  for (int i = 0; i < 2; ++i) {
    auto r = inside([&] { return m->EnsureBase(); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "no IPv4 default route yet (LAN interface unknown)");
  }
  EXPECT_EQ(log.Count("[ERROR] firewall (gateway base): no IPv4 default route yet (LAN interface unknown) (devices "
                      "using this NAS as gateway may be offline)"),
            1);
  m->Enable();
  EXPECT_FALSE(inside([&] { return m->Ensure().has_value(); })) << "capture needs the LAN interface too";

  nas_->Must({"ip", "route", "add", "default", "via", "192.168.1.1", "dev", "lan0"});
  ASSERT_TRUE(inside([&] { return m->EnsureBase().has_value(); }));
  EXPECT_EQ(m->InspectGateway().Error, "");
  EXPECT_EQ(m->LANDev(), "lan0");

  // The default route moves to another bridge: followed on the next pass.
  addLink("lan1", {"10.1.0.5/24"});
  nas_->Must({"ip", "route", "replace", "default", "via", "10.1.0.1", "dev", "lan1", "metric", "0"});
  nas_->Must({"ip", "route", "add", "default", "via", "192.168.1.1", "dev", "lan0", "metric", "100"});
  ASSERT_TRUE(inside([&] { return m->EnsureBase().has_value(); }));
  EXPECT_EQ(log.Count("[INFO] firewall: LAN interface changed lan0 -> lan1"), 1);
  EXPECT_EQ(rules("iptables", "filter", "QUORLAN_GW"), std::vector<std::string>{"-A QUORLAN_GW -i lan1 -o lan1 -j ACCEPT"});
  m->Remove();
  m->RemoveBase();
}

// A LAN client whose default gateway is the NAS reaches a host behind the
// LAN's router while the proxy is not connected: the base alone forwards
// and masquerades. The client, the NAS and the router share one LAN (a
// bridge in the router's namespace).
TEST_F(GatewayTest, BaseForwardsTheLANWithoutTheProxy) {
  NetNs router("gwr"), client("gwc");
  ASSERT_TRUE(router.ok() && client.ok());
  router.Must({"ip", "link", "add", "br0", "type", "bridge"});
  router.Must({"ip", "addr", "add", "192.168.1.1/24", "dev", "br0"});
  router.Must({"ip", "addr", "add", "203.0.113.1/32", "dev", "lo"});  // the host beyond the router
  router.Must({"ip", "link", "set", "br0", "up"});
  nas_->Must({"ip", "link", "set", "lan0-peer", "netns", router.name()});
  router.Must({"ip", "link", "set", "lan0-peer", "master", "br0", "up"});
  router.Must({"ip", "link", "add", "cport", "type", "veth", "peer", "name", "c0", "netns", client.name()});
  router.Must({"ip", "link", "set", "cport", "master", "br0", "up"});
  client.Must({"ip", "addr", "add", "192.168.1.30/24", "dev", "c0"});
  client.Must({"ip", "link", "set", "c0", "up"});
  client.Must({"ip", "route", "add", "default", "via", "192.168.1.20"});
  nas_->Must({"ip", "route", "add", "default", "via", "192.168.1.1", "dev", "lan0"});
  nas_->Must({"sysctl", "-qw", "net.ipv4.ip_forward=0"});
  ASSERT_EQ(router.failures() + client.failures() + nas_->failures(), "");
  fwtest::UDPEcho echo(router, {5000}, "203.0.113.1");
  ASSERT_TRUE(echo.ok());
  auto echoed = [&] {
    Fd c(fwtest::SocketIn(client, AF_INET, SOCK_DGRAM));
    sockaddr_in to = fwtest::Addr4("203.0.113.1", 5000);
    if (::sendto(c, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != 4) return false;
    char buf[16];
    return fwtest::WaitReadable(c, std::chrono::milliseconds(800)) && ::recv(c, buf, sizeof buf, 0) == 4;
  };
  ASSERT_FALSE(echoed()) << "the NAS does not forward yet";

  auto m = makeManager();
  m->EnableBase();
  ASSERT_TRUE(inside([&] { return m->EnsureBase().has_value(); })) << m->InspectGateway().Error;
  // A busy machine may lose the first datagram while the NAS resolves the
  // router's address: a few tries, each from a fresh socket.
  bool forwarded = false;
  for (int attempt = 0; attempt < 4 && !forwarded; ++attempt) forwarded = echoed();
  EXPECT_TRUE(forwarded);
  // The router saw the NAS, not the client: the flow is masqueraded.
  std::string flows = nas_->Run({"sh", "-c", "conntrack -L -p udp --dport 5000 2>/dev/null"}).out;
  EXPECT_NE(flows.find("src=192.168.1.30 dst=203.0.113.1"), std::string::npos) << flows;
  EXPECT_NE(flows.find("src=203.0.113.1 dst=192.168.1.20"), std::string::npos) << flows;
  m->RemoveBase();
  // Moved back before the namespaces go, so the NAS's veth goes with it.
  router.Run({"ip", "link", "set", "lan0-peer", "netns", nas_->name()});
}

TEST_F(GatewayTest, NothingWithoutTheGatewayFlag) {
  nas_->Must({"ip", "route", "add", "default", "via", "192.168.1.1", "dev", "lan0"});
  Flags f;
  auto m = makeManager(f);
  m->SetFlags(Flags{});  // a router
  m->EnableBase();
  runner_->Clear();
  ASSERT_TRUE(inside([&] { return m->EnsureBase().has_value(); }));
  EXPECT_EQ(runner_->Lines(), std::vector<std::string>{});
  EXPECT_FALSE(nas_->Run({"iptables", "-S", "QUORLAN_GW"}).Success());
}

}  // namespace
}  // namespace quorlan::fw
