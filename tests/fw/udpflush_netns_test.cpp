// The un-NATed UDP flush against the real connection tracking of a
// namespace: a few hundred records of every kind, of which only the
// untranslated UDP ones go; and a LAN UDP flow the capture plane carried,
// cut off after the capture rules are removed until the flush clears its
// record.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fw/fw.h"
#include "fw/udpflush.h"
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

std::string skipReason() {
  if (auto why = fwtest::RootSkipReason(); !why.empty()) return why;
  if (fwtest::Which("conntrack").empty()) return "needs the conntrack tool";
  return "";
}

// The kind of a record, as the test made it.
std::string kindOf(const ctTuple& t) {
  if (t.proto == "tcp") return "tcp";
  if (t.dst.starts_with("198.18.")) return "fake-ip";
  if (t.dst == "224.0.0.251") return "multicast";
  if (t.dst == "192.168.1.255") return "broadcast";
  if (t.src == "192.168.1.1") return "own";
  if (t.rdst == "203.0.113.1") return "nated";
  return "plain";
}

std::map<std::string, int> census(const NetNs& ns) {
  std::map<std::string, int> out;
  // Standard output alone: the summary on standard error could land inside
  // a record line.
  std::string listing = ns.Run({"sh", "-c", "conntrack -L 2>/dev/null"}).out;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    if (auto t = parseConntrackLine(std::string_view(listing).substr(start, end - start))) ++out[kindOf(*t)];
    start = end + 1;
  }
  return out;
}

// One `conntrack -I` line per record, run by one shell in the namespace.
std::string insertScript(int plain) {
  std::string s;
  auto udp = [&](const std::string& src, const std::string& dst, int sport, int dport, const std::string& reply = "") {
    s += fmt::format("conntrack -I -p udp -s {} -d {} --sport {} --dport {} {} --timeout 300 2>/dev/null\n", src, dst,
                     sport, dport, reply);
  };
  for (int i = 0; i < plain; ++i) udp(fmt::format("192.168.1.{}", 20 + i), "203.0.113.50", 4000 + i, 443);
  for (int i = 0; i < 100; ++i) {
    udp(fmt::format("192.168.1.{}", 20 + i), "203.0.113.51", 5000 + i, 443,
        fmt::format("-r 203.0.113.51 -q 203.0.113.1 --reply-port-src 443 --reply-port-dst {}", 30000 + i));
  }
  for (int i = 0; i < 80; ++i) {
    s += fmt::format("conntrack -I -p tcp -s 192.168.1.{} -d 203.0.113.52 --sport {} --dport 443 --state ESTABLISHED "
                     "--status ASSURED --timeout 300 2>/dev/null\n",
                     20 + i, 6000 + i);
  }
  for (int i = 0; i < 30; ++i) udp(fmt::format("192.168.1.{}", 20 + i), fmt::format("198.18.0.{}", 1 + i), 7000 + i, 443);
  for (int i = 0; i < 30; ++i) udp(fmt::format("192.168.1.{}", 20 + i), "224.0.0.251", 5353, 5353);
  for (int i = 0; i < 10; ++i) udp(fmt::format("192.168.1.{}", 20 + i), "192.168.1.255", 8000 + i, 8000);
  for (int i = 0; i < 10; ++i) udp("192.168.1.1", "203.0.113.53", 9000 + i, 443);
  return s;
}

TEST(UDPFlushNetns, OnlyUnNATedUDPRecordsAreDeleted) {
  if (auto why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  NetNs ns("ct");
  ASSERT_TRUE(ns.ok()) << ns.error();
  ns.Must({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan0-peer"});
  ns.Must({"ip", "addr", "add", "192.168.1.1/24", "dev", "lan0"});
  ns.Must({"ip", "link", "set", "lan0", "up"});
  ASSERT_EQ(ns.failures(), "");
  NsRunner runner(ns.name());
  const std::map<std::string, int> others = {{"broadcast", 10}, {"fake-ip", 30}, {"multicast", 30},
                                             {"nated", 100},    {"own", 10},     {"tcp", 80}};

  struct Source {
    const char* name;
    bool procFile;  // read /proc/net/nf_conntrack (of the namespace), else `conntrack -L`
  };
  for (Source source : {Source{"conntrack -L", false}, Source{"/proc/net/nf_conntrack", true}}) {
    SCOPED_TRACE(source.name);
    ns.Run({"conntrack", "-F"});
    ns.Must({"sh", "-s"}, insertScript(40));
    auto before = census(ns);
    ASSERT_EQ(before["plain"], 40) << ns.failures();
    for (const auto& [kind, n] : others) ASSERT_EQ(before[kind], n) << kind;

    FlushOptions o;
    o.tools.runner = &runner;
    o.conntrackFile = source.procFile ? "/proc/thread-self/net/nf_conntrack" : "";
    UDPFlusher flusher(o);
    LogWatch log;
    // Inside the namespace, so the host's addresses and table are the
    // namespace's own.
    ns.Within([&] { flusher.Flush(12s); });
    EXPECT_EQ(log.Count("[INFO] firewall: cleared 40 UDP conntrack entries left without NAT by the capture plane"), 1)
        << fmt::format("{}", fmt::join(log.Since(), "\n"));
    auto after = census(ns);
    EXPECT_EQ(after["plain"], 0);
    for (const auto& [kind, n] : others) EXPECT_EQ(after[kind], n) << kind;
  }
}

bool answered(int fd, const char* ip, uint16_t port, std::chrono::milliseconds wait) {
  sockaddr_in a = Addr4(ip, port);
  if (::sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) != 4) return false;
  if (!WaitReadable(fd, wait)) return false;
  char buf[64];
  return ::recv(fd, buf, sizeof buf, 0) == 4;
}

// The LAN client's UDP flow to the WAN echo server, carried by the TUN plane
// (its record untranslated), then the capture rules removed as on
// disconnect. Without the flush the flow stays cut while it keeps sending;
// with it the echo answers at once.
TEST(UDPFlushNetns, FlushReconnectsAFlowTheCaptureCarried) {
  if (auto why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  if (!fwtest::Features().tun) GTEST_SKIP() << "no /dev/net/tun";
  Lab lab;
  ASSERT_TRUE(lab.ok()) << lab.error();
  ASSERT_TRUE(fwtest::BuildFw4(lab.router));
  ASSERT_TRUE(fwtest::AddFw4WANZone(lab.router, "wan0"));  // masquerading out of wan0
  // The WAN host knows no way back to the LAN: only masqueraded flows work.
  lab.upstream.Must({"ip", "route", "del", "default"});
  // Short UDP timeouts let the control run end.
  lab.router.Must({"sysctl", "-qw", "net.netfilter.nf_conntrack_udp_timeout=2"});
  lab.router.Must({"sysctl", "-qw", "net.netfilter.nf_conntrack_udp_timeout_stream=2"});
  Fd tun(fwtest::OpenTun(lab.router, kDevice));
  ASSERT_GE(tun, 0);
  lab.router.Must({"ip", "link", "set", "utun", "up"});
  lab.router.Must({"ip", "route", "add", "default", "dev", "utun", "table", "493"});
  ASSERT_EQ(lab.router.failures() + lab.upstream.failures(), "");
  fwtest::UDPEcho echo(lab.upstream, {5000});
  ASSERT_TRUE(echo.ok());

  NsRunner runner(lab.router.name());
  Tools tools;
  tools.runner = &runner;
  Manager m(kDevice, kDNSPort, kTunTable, tools);
  Flags f;
  f.DataPlane = "tun";
  m.SetFlags(f);
  FlushOptions o;
  o.tools = tools;
  o.conntrackFile = "";
  UDPFlusher flusher(o);

  for (bool flush : {false, true}) {
    SCOPED_TRACE(flush ? "with the flush" : "control run without the flush");
    Fd c(fwtest::SocketIn(lab.client, AF_INET, SOCK_DGRAM));
    ASSERT_TRUE(BindTo(c, "0.0.0.0", flush ? 40001 : 40000));
    ASSERT_TRUE(answered(c, Lab::kUpstream, 5000, 1s)) << "direct, before capture";
    lab.router.Run({"conntrack", "-F"});  // the flow starts inside the capture

    m.Enable();
    ASSERT_TRUE(m.Ensure()) << m.LastError();
    EXPECT_FALSE(answered(c, Lab::kUpstream, 5000, 300ms)) << "the flow goes to utun now";
    m.Remove();

    if (flush) {
      lab.router.Within([&] { flusher.Flush(12s); });
      EXPECT_TRUE(answered(c, Lab::kUpstream, 5000, 1s)) << "answered at once after the flush";
      continue;
    }
    // Sending on keeps the stale record alive: cut.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(answered(c, Lab::kUpstream, 5000, 250ms)) << i;
    // Idle past the UDP timeout, the record expires and the flow recovers.
    std::this_thread::sleep_for(3500ms);
    EXPECT_TRUE(answered(c, Lab::kUpstream, 5000, 1s)) << "after the record timed out";
  }
}

}  // namespace
}  // namespace quorlan::fw
