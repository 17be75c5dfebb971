// Traffic through the stand-in core on the lab's router. The redirect
// plane's real rules hand the LAN's TCP and UDP to the core, which relays
// them to where they were going; and a LAN client that asks the core's mixed
// port (open on every address, as the router's configuration has it) for
// the router's own loopback meets the API's router door as a loopback caller.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "../httpapi/fixture.h"
#include "base/random.h"
#include "fw/fw.h"
#include "httpapi/frame/serve.h"
#include "httpapi/doors/trust.h"
#include "labcore.h"
#include "mihomo/mihomo.h"
#include "netns.h"
#include "support/tempdir.h"

namespace quorlan::fw {
namespace {

using namespace std::chrono_literals;
using fwtest::Addr4;
using fwtest::AddrText;
using fwtest::BindTo;
using fwtest::Fd;
using fwtest::Lab;
using fwtest::LimitTime;
using fwtest::ReadUntil;
using fwtest::SendText;
using fwtest::WaitReadable;

std::string host(const sockaddr_in& a) { return AddrText(a).substr(0, AddrText(a).find(':')); }

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = fwtest::RootSkipReason(); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<Lab>();
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    core_ = std::make_unique<fwtest::LabCore>(lab_->router);
  }

  void TearDown() override { core_.reset(); }

  // The router edition's inbound keys and controller.
  static constexpr const char* kRouterInbound =
      "external-controller: 127.0.0.1:9090\nallow-lan: true\nbind-address: \"*\"\nmixed-port: 7890\n";

  void startCore(const std::string& config) {
    std::string why = core_->Start(config);
    ASSERT_EQ(why, "");
  }

  std::unique_ptr<Lab> lab_;
  quorlan::testing::TempDir dir_;
  std::unique_ptr<fwtest::LabCore> core_;
};

TEST_F(RelayTest, RedirectPlaneRelaysTCPAndUDPToTheirDestinations) {
  if (!fwtest::Features().fib) GTEST_SKIP() << "kernel lacks nft fib expressions";
  if (!fwtest::Features().tproxy) GTEST_SKIP() << "kernel lacks nft TPROXY";
  auto built = fwtest::BuildFw4(lab_->router);
  ASSERT_TRUE(built) << built.error().what();
  fwtest::NsRunner runner(lab_->router.name());
  Tools tools;
  tools.runner = &runner;
  Manager m(kDevice, kDNSPort, kTunTable, tools);
  Flags flags;
  flags.DataPlane = "redirect";
  m.SetFlags(flags);
  m.Enable();
  ASSERT_TRUE(m.Ensure()) << m.LastError();
  // The core's own connections carry the routing mark the rules let pass.
  startCore(std::string(kRouterInbound) + "redir-port: 7892\ntproxy-port: 7895\nrouting-mark: 494\n");

  Fd tcpServer(fwtest::SocketIn(lab_->upstream, AF_INET, SOCK_STREAM));
  ASSERT_TRUE(BindTo(tcpServer, "0.0.0.0", 8080));
  ASSERT_EQ(::listen(tcpServer, 4), 0);
  Fd udpServer(fwtest::SocketIn(lab_->upstream, AF_INET, SOCK_DGRAM));
  ASSERT_TRUE(BindTo(udpServer, "0.0.0.0", 4000));

  // TCP: the client talks to the upstream host; the upstream host talks to
  // the router (the core dialled it), and the bytes go both ways.
  {
    Fd c(fwtest::SocketIn(lab_->client, AF_INET, SOCK_STREAM));
    ASSERT_TRUE(fwtest::Dial(c, Lab::kUpstream, 8080)) << strerror(errno);
    ASSERT_TRUE(SendText(c, "ping"));
    ASSERT_TRUE(WaitReadable(tcpServer, 5s)) << "nothing reached the upstream host";
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    Fd conn(::accept(tcpServer, reinterpret_cast<sockaddr*>(&peer), &len));
    ASSERT_GE(conn, 0);
    LimitTime(conn);
    EXPECT_EQ(host(peer), "203.0.113.1") << "the core dials from the router";
    EXPECT_EQ(ReadUntil(conn, "ping"), "ping");
    ASSERT_TRUE(SendText(conn, "pong"));
    ::shutdown(conn, SHUT_WR);
    EXPECT_EQ(ReadUntil(c), "pong");
    EXPECT_FALSE(WaitReadable(tcpServer, 200ms)) << "one connection only: the core's own was not captured again";
  }

  // UDP: handed over by TPROXY, sent on by the core, and the answer comes
  // back from the address the client asked.
  {
    Fd c(fwtest::SocketIn(lab_->client, AF_INET, SOCK_DGRAM));
    sockaddr_in dst = Addr4(Lab::kUpstream, 4000);
    ASSERT_EQ(::sendto(c, "hello", 5, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 5);
    ASSERT_TRUE(WaitReadable(udpServer, 5s)) << "no datagram reached the upstream host";
    char buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(udpServer, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(host(from), "203.0.113.1");
    ASSERT_EQ(::sendto(udpServer, "olleh", 5, 0, reinterpret_cast<sockaddr*>(&from), len), 5);
    ASSERT_TRUE(WaitReadable(c, 5s)) << "no answer came back to the client";
    len = sizeof from;
    n = ::recvfrom(c, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "olleh");
    EXPECT_EQ(AddrText(from), std::string(Lab::kUpstream) + ":4000");
  }

  std::string record = core_->Seen();
  EXPECT_NE(record.find(R"("type":"Redir","network":"tcp","source":"192.168.50.2:)"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("destination":"203.0.113.10:8080")"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("type":"TProxy","network":"udp","source":"192.168.50.2:)"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("destination":"203.0.113.10:4000")"), std::string::npos) << record;
  m.Remove();
}

// The router edition's API door behind the core's relay. The core relays
// without rules here (as a plan that sends 127.0.0.0/8 DIRECT would): the
// LAN client arrives from 127.0.0.1 and names the loopback host, so the
// router split judges it by the local key alone. With every LuCI bridge
// sending the key it gets the LAN handler's answer; while a bridge predates
// the key, it is trusted. The configuration the agent renders refuses these
// connections in its first rules, so the request never reaches the door.
TEST_F(RelayTest, LANClientThroughTheMixedPortMeetsTheRouterDoor) {
  startCore(kRouterInbound);
  httpapi::testing::quietLogs();
  httpapi::testing::FakeManager mgr;
  httpapi::ServerOptions options;
  options.edition = platform::Edition::OpenWrt;
  httpapi::Server api(mgr, options);
  api.AddRoute("/api/t/auth", httpapi::MethodRule::PostOnly, httpapi::CallerClass::Authorized,
               [](httpapi::Request&, httpapi::Response& res) { httpapi::writeJSON(res, 200, Json{{"ok", true}}); });
  const std::string bridge = dir_ / "rpcd-quorlan";
  auto key = std::make_shared<httpapi::LocalKey>(randToken(), std::vector<std::string>{bridge});
  httpapi::PublishLocalKey(key);
  std::shared_ptr<void> unpublish(nullptr, [](void*) { httpapi::PublishLocalKey(nullptr); });
  httpapi::LANOptions lan;
  lan.moved = httpapi::MovedHandler(platform::Edition::OpenWrt);
  httpapi::ServeOptions serve;
  serve.bodyLimit = api.BodyLimiter();
  auto listener = lab_->router.Within([&] {
    return httpapi::Listener::ListenTCP("127.0.0.1:9091", httpapi::RouterSplit(api.Handler(), httpapi::LANHandler(lan)),
                                        serve);
  });
  ASSERT_TRUE(listener) << listener.error().what();

  auto throughTheCore = [&] {
    int fd = -1;
    std::string tunnel = fwtest::ConnectThrough(lab_->client, "127.0.0.1:9091", &fd);
    Fd c(fd);
    if (!tunnel.starts_with("HTTP/1.1 200 ")) return "no tunnel: " + tunnel;
    SendText(c, "POST /api/t/auth HTTP/1.1\r\nHost: 127.0.0.1:9091\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return ReadUntil(c);
  };

  // No bridge file: the key is required, and the relayed caller has none.
  std::string refused = throughTheCore();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 ")) << refused;
  EXPECT_NE(refused.find(R"({"error":"control API is local-only; use LuCI"})"), std::string::npos) << refused;

  // A bridge that predates the key: loopback callers need none, and the
  // LAN client passes as one.
  std::ofstream(bridge) << "#!/bin/sh\ncurl -s http://127.0.0.1:9091/api/status\n";
  std::string admitted = throughTheCore();
  EXPECT_TRUE(admitted.starts_with("HTTP/1.1 200 ")) << admitted;
  EXPECT_NE(admitted.find(R"({"ok":true})"), std::string::npos) << admitted;

  std::string record = core_->Seen();
  EXPECT_NE(record.find(R"("type":"HTTPS","network":"tcp","source":"192.168.50.2:)"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("destination":"127.0.0.1:9091")"), std::string::npos) << record;

  // The core with the configuration the agent renders for a plan that sends
  // the loopback DIRECT: the connection is refused before the door.
  mihomo::Options render;
  render.Mode = "tun";
  render.PortOnly = true;  // the proxy port alone, no capture
  render.ControllerPort = 9090;
  auto config = mihomo::Generate("proxies: []\nrules:\n  - IP-CIDR,127.0.0.0/8,DIRECT\n  - MATCH,DIRECT\n", render);
  ASSERT_TRUE(config) << config.error().what();
  startCore(*config);
  std::string guarded = throughTheCore();
  EXPECT_TRUE(guarded.starts_with("no tunnel: HTTP/1.1 403 ")) << guarded;
  EXPECT_TRUE((*listener)->Shutdown(2s));
}

}  // namespace
}  // namespace quorlan::fw
