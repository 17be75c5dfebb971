// The guard of the router's control ports, with real traffic. A LAN client
// asks the stand-in core's mixed port for the API port and the core's
// controller port on the router's loopback, in every form a client may
// write it (addresses of 127.0.0.0/8, a mapped IPv6 address, ::1, names in
// capitals and names that resolve there, over HTTP CONNECT and SOCKS5). The
// core runs the configuration the agent renders; in global mode its rules
// do not apply and it relays every request, in rule mode its own rules
// catch only the forms they name. The firewall refuses the core's marked
// connections, for each backend and plane, while ordinary traffic through
// the core still reaches the WAN host: the core's mark changes no route.
// A reload of the system firewall takes the guard away; the next Ensure
// puts it back.
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fw/fw.h"
#include "fw/listing.h"
#include "labcore.h"
#include "mihomo/mihomo.h"
#include "netns.h"

namespace quorlan::fw {
namespace {

using namespace std::chrono_literals;
using fwtest::Fd;
using fwtest::Lab;
using fwtest::WaitReadable;

constexpr uint16_t kAPIPort = 9091;
constexpr uint16_t kWebPort = 8080;

// A plan that sends the loopback DIRECT, as plans commonly do.
constexpr const char* kPlan = "proxies: []\nrules:\n  - IP-CIDR,127.0.0.0/8,DIRECT\n  - MATCH,DIRECT\n";

// What the core reads as /etc/hosts: names of the loopback the
// configuration's rules do not name.
constexpr const char* kHosts =
    "127.0.0.1 localhost\n::1 localhost ip6-localhost\n127.0.0.1 api.router.test\n::1 api6.router.test\n";

struct Param {
  std::string backend;  // nft | iptables | iptables-legacy
  std::string plane;    // port | tun | redirect
};

std::string paramName(const ::testing::TestParamInfo<Param>& info) {
  std::string name = info.param.backend + "_" + info.param.plane;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

// A listening socket on every address of one family (IPv6 only for
// AF_INET6) inside the namespace; -1 on failure.
int listenAll(const fwtest::NetNs& ns, int family, uint16_t port) {
  int fd = fwtest::SocketIn(ns, family, SOCK_STREAM);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool bound = false;
  if (family == AF_INET6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else {
    bound = fwtest::BindTo(fd, "0.0.0.0", port);
  }
  if (!bound || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string socksName(const std::string& name) { return "\x03" + std::string(1, static_cast<char>(name.size())) + name; }

class ControlGuard : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (auto why = fwtest::RootSkipReason(); !why.empty()) GTEST_SKIP() << why;
    const Param& p = GetParam();
    const auto& f = fwtest::Features();
    if (p.plane == "tun" && !f.tun) GTEST_SKIP() << "no TUN devices in a namespace here";
    if (p.plane == "tun" && nft() && !f.fib) GTEST_SKIP() << "kernel lacks nft fib expressions";
    if (p.plane == "redirect") {
      if (nft() && (!f.tproxy || !f.fib)) GTEST_SKIP() << "kernel lacks nft TPROXY or fib";
      if (!nft() && !f.iptTproxy) GTEST_SKIP() << "kernel lacks the iptables TPROXY target";
    }
    if (!nft() && (fwtest::Which("iptables").empty() || fwtest::Which("ip6tables").empty())) {
      GTEST_SKIP() << "needs iptables";
    }
    lab_ = std::make_unique<Lab>();
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    runner_ = std::make_unique<fwtest::NsRunner>(lab_->router.name());
    if (p.backend == "iptables-legacy") {
      legacy_ = std::make_unique<fwtest::LegacyIptables>();
      if (!legacy_->ok()) GTEST_SKIP() << "no legacy iptables here";
      lab_->router.PrependPath(legacy_->path());
      runner_->PrependPath(legacy_->path());
    }
    buildFirewall();
    clean_ = snapshot();
    core_ = std::make_unique<fwtest::LabCore>(lab_->router);
  }

  void TearDown() override { core_.reset(); }

  bool nft() const { return GetParam().backend == "nft"; }

  void buildFirewall() {
    auto built = nft() ? fwtest::BuildFw4(lab_->router) : fwtest::BuildIptablesFirewall(lab_->router, "wan0");
    ASSERT_TRUE(built) << built.error().what();
  }

  // A reload of the system firewall: everything flushed, then built again.
  void reloadFirewall() {
    if (nft()) {
      lab_->router.Must({"nft", "delete", "table", "inet", "fw4"});
    } else {
      for (const char* tool : {"iptables", "ip6tables"}) {
        for (const char* table : {"filter", "nat", "mangle"}) {
          lab_->router.Must({tool, "-t", table, "-F"});
          lab_->router.Must({tool, "-t", table, "-X"});
        }
      }
    }
    buildFirewall();
  }

  std::string snapshot() const { return nft() ? lab_->router.Snapshot() : fwtest::IptSnapshot(lab_->router); }

  // The guard as the kernel lists it, for both families.
  std::string guardListing() const {
    if (nft()) return lab_->router.Run({"nft", "list", "chain", "inet", "fw4", "quorlan_guard"}).out;
    return lab_->router.Run({"iptables", "-S", "OUTPUT"}).out + lab_->router.Run({"iptables", "-S", "QUORLAN_GUARD"}).out +
           lab_->router.Run({"ip6tables", "-S", "OUTPUT"}).out + lab_->router.Run({"ip6tables", "-S", "QUORLAN_GUARD"}).out;
  }
  int guardRules() const { return countContaining(guardListing(), {nft() ? "reject with tcp reset" : "-j REJECT"}); }

  std::unique_ptr<Manager> makeManager() {
    Tools tools;
    tools.runner = runner_.get();
    auto m = std::make_unique<Manager>(kDevice, kDNSPort, kTunTable, tools);
    Flags flags;
    flags.DataPlane = GetParam().plane == "redirect" ? "redirect" : "tun";
    flags.PortOnly = GetParam().plane == "port";
    flags.SideRouter = "off";
    flags.APIPort = kAPIPort;
    flags.ControllerPort = fwtest::kLabControllerPort;
    m->SetFlags(flags);
    m->Enable();
    return m;
  }

  // The configuration the agent renders for this plane.
  std::string config() const {
    mihomo::Options o;
    o.Mode = GetParam().plane == "redirect" ? "redirect" : "tun";
    o.PortOnly = GetParam().plane == "port";
    o.APIPort = kAPIPort;
    o.ControllerPort = fwtest::kLabControllerPort;
    auto rendered = mihomo::Generate(kPlan, o);
    EXPECT_TRUE(rendered) << rendered.error().what();
    return rendered ? *rendered : "";
  }

  // Every way of asking the core for the control ports on the loopback:
  // what was not refused as it should be, "" when all were. In global mode
  // the core's rules do not apply, so each refusal must be the firewall's:
  // the core's dial was reset (502, SOCKS5 reply 5).
  std::string reachedThroughTheCore(bool global) const {
    std::string reached;
    for (std::string target : {"127.0.0.1:9091", "127.1.2.3:9091", "0.0.0.0:9091", "[::ffff:127.0.0.1]:9091",
                               "[::1]:9091", "[::]:9091", "LOCALHOST:9091", "localhost:9091", "api.router.test:9091",
                               "api6.router.test:9091", "127.0.0.1:9090", "LOCALHOST:9090", "[::ffff:127.0.0.1]:9090"}) {
      std::string status = fwtest::ConnectThrough(lab_->client, target);
      if (global ? !status.starts_with("HTTP/1.1 502") : status.starts_with("HTTP/1.1 200")) {
        reached += "CONNECT " + target + ": " + status + "; ";
      }
    }
    const std::string v4Loopback("\x01\x7f\x00\x00\x01", 5);
    const std::string v6Mapped = std::string("\x04", 1) + std::string(10, '\0') + "\xff\xff" + std::string("\x7f\0\0\x01", 4);
    const std::string v6Loopback = std::string("\x04", 1) + std::string(15, '\0') + "\x01";
    struct Socks {
      const char* name;
      std::string address;
      uint16_t port;
    } socks[] = {
        {"127.0.0.1", v4Loopback, kAPIPort},
        {"::ffff:127.0.0.1", v6Mapped, kAPIPort},
        {"::1", v6Loopback, kAPIPort},
        {"LOCALHOST", socksName("LOCALHOST"), kAPIPort},
        {"api.router.test", socksName("api.router.test"), kAPIPort},
        {"controller at 127.0.0.1", v4Loopback, fwtest::kLabControllerPort},
        {"controller at ::ffff:127.0.0.1", v6Mapped, fwtest::kLabControllerPort},
    };
    for (const auto& s : socks) {
      int reply = fwtest::Socks5Through(lab_->client, s.address, s.port);
      if (global ? reply != 5 : reply == 0) reached += fmt::format("SOCKS5 {}: {}; ", s.name, reply);
    }
    return reached;
  }

  // A CONNECT to the WAN host's web port through the core: the host sees
  // the router's WAN address, and the bytes go both ways.
  ::testing::AssertionResult ordinaryTrafficFlows(int web) const {
    int fd = -1;
    std::string status = fwtest::ConnectThrough(lab_->client, fmt::format("{}:{}", Lab::kUpstream, kWebPort), &fd);
    Fd client(fd);
    if (!status.starts_with("HTTP/1.1 200")) return ::testing::AssertionFailure() << "no tunnel: " << status;
    if (!fwtest::SendText(client, "ping") || !WaitReadable(web, 5s)) {
      return ::testing::AssertionFailure() << "nothing reached the WAN host";
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    Fd conn(::accept(web, reinterpret_cast<sockaddr*>(&peer), &len));
    fwtest::LimitTime(conn);
    if (fwtest::ReadUntil(conn, "ping") != "ping") return ::testing::AssertionFailure() << "the bytes got lost";
    // The core's connection carries its mark.
    std::string sockets = lab_->router.Run({"ss", "-tne", "dst", fmt::format("{}:{}", Lab::kUpstream, kWebPort)}).out;
    if (sockets.find("fwmark:0x1ee") == std::string::npos) {
      return ::testing::AssertionFailure() << "the core's socket has no mark: " << sockets;
    }
    if (!fwtest::SendText(conn, "pong")) return ::testing::AssertionFailure() << "no way back";
    ::shutdown(conn, SHUT_WR);
    if (fwtest::ReadUntil(client, "pong") != "pong") return ::testing::AssertionFailure() << "the answer got lost";
    if (fwtest::AddrText(peer).rfind("203.0.113.1:", 0) != 0) {
      return ::testing::AssertionFailure() << "the WAN host saw " << fwtest::AddrText(peer);
    }
    return ::testing::AssertionSuccess();
  }

  std::unique_ptr<Lab> lab_;
  std::unique_ptr<fwtest::NsRunner> runner_;
  std::unique_ptr<fwtest::LegacyIptables> legacy_;
  std::unique_ptr<fwtest::LabCore> core_;
  std::string clean_;
};

TEST_P(ControlGuard, RefusesTheCoresWayToTheControlPortsAndRestoresItAfterAReload) {
  auto m = makeManager();
  ASSERT_TRUE(m->Ensure()) << m->LastError();
  EXPECT_EQ(m->LastError().find("control ports"), std::string::npos) << m->LastError();
  EXPECT_EQ(guardRules(), 4) << guardListing();
  ASSERT_EQ(core_->Start(config(), kHosts), "");

  // The API's listeners, on every address as the router's API listens.
  Fd api4(listenAll(lab_->router, AF_INET, kAPIPort));
  Fd api6(listenAll(lab_->router, AF_INET6, kAPIPort));
  ASSERT_GE(api4, 0);
  ASSERT_GE(api6, 0);
  Fd web(fwtest::SocketIn(lab_->upstream, AF_INET, SOCK_STREAM));
  ASSERT_TRUE(fwtest::BindTo(web, Lab::kUpstream, kWebPort));
  ASSERT_EQ(::listen(web, 8), 0);
  auto apiReached = [&] { return WaitReadable(api4, 0ms) || WaitReadable(api6, 0ms); };

  for (const char* mode : {"global", "rule"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(core_->SetMode(mode));
    EXPECT_EQ(reachedThroughTheCore(mode == std::string("global")), "");
    EXPECT_FALSE(apiReached()) << "a connection reached the API port";
    EXPECT_TRUE(ordinaryTrafficFlows(web));
  }

  // A firewall reload takes the guard away, and the core reaches the API.
  ASSERT_TRUE(core_->SetMode("global"));
  reloadFirewall();
  EXPECT_EQ(guardRules(), 0) << guardListing();
  EXPECT_TRUE(fwtest::ConnectThrough(lab_->client, "127.0.0.1:9091").starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(WaitReadable(api4, 5s));
  Fd taken(::accept(api4, nullptr, nullptr));

  // The next firewall check puts it back.
  ASSERT_TRUE(m->Ensure()) << m->LastError();
  EXPECT_EQ(guardRules(), 4) << guardListing();
  EXPECT_EQ(reachedThroughTheCore(true), "");
  EXPECT_FALSE(apiReached()) << "a connection reached the API port after the repair";
  EXPECT_TRUE(ordinaryTrafficFlows(web));

  core_->Stop();  // its TUN device and route go with it
  m->Remove();
  EXPECT_EQ(snapshot(), clean_) << "the guard is removed with the rest";
  EXPECT_EQ(lab_->router.failures(), "");
}

std::vector<Param> allCases() {
  std::vector<Param> out;
  for (const char* backend : {"nft", "iptables", "iptables-legacy"}) {
    for (const char* plane : {"port", "tun", "redirect"}) out.push_back({backend, plane});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Planes, ControlGuard, ::testing::ValuesIn(allCases()), paramName);

}  // namespace
}  // namespace quorlan::fw
