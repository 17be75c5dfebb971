// The controller relay behind the LAN port: the refused operations, the
// bearer token, the WebSocket test, and end to end through a real listener
// to the stand-in core, which records what reached it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "httpapi/coreproxy/coreproxy.h"
#include "httpapi/doors/trust.h"
#include "httpapi/frame/serve.h"
#include "standin.h"
#include "store/store.h"
#include "support/ports.h"
#include "support/tempdir.h"

namespace quorlan::httpapi {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using quorlan::testing::TempDir;

constexpr const char* kDashToken = "d1a5b0a2d1a5b0a2d1a5b0a2d1a5b0a2";
constexpr const char* kControllerSecret = "core-secret-9";

Request makeRequest(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string body = "", std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  for (auto& [n, v] : headers) r.headers.Add(n, v);
  r.body = std::move(body);
  return r;
}

TEST(CoreDenied, Rules) {
  const std::string update = "该操作由 Quorlan 管理，请在 Quorlan 页面中更新";
  const std::string managed = "该操作由 Quorlan 管理";
  const std::string settings = "该设置请在 Quorlan 设置页中修改";
  struct Case {
    std::string method, path, body, want;
  };
  const std::vector<Case> cases = {
      {"POST", "/upgrade/ui", "", update},
      {"POST", "/upgrade", "", update},
      {"GET", "/upgradex", "", update},
      {"POST", "/restart", "", update},
      {"POST", "/restart/now", "", update},
      {"GET", "/restarted", "", ""},
      {"PUT", "/configs/geo", "", update},
      {"POST", "/configs/geoip", "", update},
      {"post", "//proxies/../upgrade", "", update},  // cleaned path, any case of method
      {"PUT", "/configs", "{}", managed},
      {"put", "/configs/", "{}", managed},
      {"GET", "/configs", "", ""},
      {"PATCH", "/configs", R"({"mode":"global"})", ""},
      {"PATCH", "/configs", R"({"mode":"rule","log-level":"debug"})", ""},
      {"PATCH", "/configs", R"({})", ""},
      {"PATCH", "/configs", R"({"mode":"rule","allow-lan":true})", settings},
      {"PATCH", "/configs", R"([{"mode":"rule"}])", "bad request"},
      {"PATCH", "/configs", R"({"mode":)", "bad request"},
      {"PATCH", "/configs", "", "bad request"},
      {"PUT", "/proxies/Proxy", R"({"name":"a"})", ""},
      {"DELETE", "/connections", "", ""},
  };
  for (const auto& c : cases) {
    Request r = makeRequest(c.method, c.path, {}, c.body);
    EXPECT_EQ(coreDenied(r), c.want) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.body) << "the body stays for forwarding";
  }
  Request big = makeRequest("PATCH", "/configs");
  big.bodyTooLarge = true;
  EXPECT_EQ(coreDenied(big), "bad request");
}

TEST(BearerToken, Sources) {
  struct Case {
    std::string authorization, query, want;
  };
  const std::vector<Case> cases = {
      {"Bearer abc", "", "abc"},
      {"bearer  abc ", "", "abc"},
      {"BEARER abc", "token=zzz", "abc"},
      {"Basic abc", "token=q1", "q1"},
      {"Bearerabc", "token=q1", "q1"},
      {"", "token=q1&token=q2", "q1"},
      {"", "token=a%20b", "a b"},
      {"", "x=1", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    Request r = makeRequest("GET", "/traffic", {}, "", c.query);
    if (!c.authorization.empty()) r.headers.Add("Authorization", c.authorization);
    EXPECT_EQ(bearerToken(r), c.want) << "[" << c.authorization << "] [" << c.query << "]";
  }
}

TEST(IsWebSocket, Headers) {
  struct Case {
    std::string upgrade, connection;
    bool want;
  };
  const std::vector<Case> cases = {
      {"websocket", "Upgrade", true},      {"WebSocket", "keep-alive, Upgrade", true},
      {"websocket", "upgrade", true},      {"websocket", "keep-alive", false},
      {"h2c", "Upgrade", false},           {"", "Upgrade", false},
      {"websocket", "", false},
  };
  for (const auto& c : cases) {
    Request r = makeRequest("GET", "/logs");
    if (!c.upgrade.empty()) r.headers.Add("Upgrade", c.upgrade);
    if (!c.connection.empty()) r.headers.Add("Connection", c.connection);
    EXPECT_EQ(isWebSocket(r), c.want) << c.upgrade << " / " << c.connection;
  }
}

TEST(UpstreamTarget, TokenRemovedRestEncoded) {
  struct Case {
    std::string path, query, want;
  };
  const std::vector<Case> cases = {
      {"/traffic", "token=abc", "/traffic"},
      {"/logs", "level=debug&token=abc", "/logs?level=debug"},
      {"/logs", "token=a&b=2&a=1&token=b", "/logs?a=1&b=2"},
      {"/proxies/香港 01", "", "/proxies/%E9%A6%99%E6%B8%AF%2001"},
      {"/proxies/a?b", "x=%2F y", "/proxies/a%3Fb?x=%2F+y"},
  };
  for (const auto& c : cases) {
    Request r = makeRequest("GET", c.path, {}, "", c.query);
    EXPECT_EQ(upstreamTarget(r), c.want) << c.path << "?" << c.query;
  }
}

// ------------------------------------------------------------ end to end

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendText(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Reads until `done` holds, the peer closes, or 10 s pass.
std::string readUntil(int fd, const std::function<bool(const std::string&)>& done) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done(got) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A whole reply: its header section and a body of its Content-Length (or
// up to the close when it gives none).
bool replyComplete(const std::string& got) {
  size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = got.substr(0, end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t field = head.find("\r\ncontent-length:");
  if (field == std::string::npos) return false;
  return got.size() - end - 4 >= std::stoul(head.substr(field + 17));
}

std::string readReply(int fd) { return readUntil(fd, replyComplete); }

int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// A stand-in core with its controller on a free loopback port, ended and
// reaped by the destructor.
class StandinCore {
 public:
  StandinCore() : port_(quorlan::testing::FreeTCPPort()) {
    config_ = dir_.path() + "/config.yaml";
    store::WriteFile(config_,
                     "external-controller: 127.0.0.1:" + std::to_string(port_) + "\nsecret: " + kControllerSecret +
                         "\nproxies:\n  - {name: 香港 01, type: ss, server: 203.0.113.7, port: 443}\n"
                         "proxy-groups:\n  - {name: Proxy, type: select, proxies: [香港 01]}\n",
                     0600);
  }
  ~StandinCore() { Stop(); }

  bool Start() {
    SpawnSpec spec;
    spec.argv = {standin::Bin(), "-d", dir_.path(), "-f", config_};
    spec.extraEnv = {"MIHOMO_STANDIN_QUIET=1", "MIHOMO_STANDIN_NO_TUN=1", "MIHOMO_STANDIN_STREAM_MS=100"};
    spec.captureOutput = false;
    auto child = Spawn(spec);
    if (!child) return false;
    pid_ = child->pid;
    for (int i = 0; i < 500; ++i) {
      if (int fd = dial(port_); fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    SignalGroup(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // What the core received, asked with the controller secret.
  Json Recorded() {
    int fd = dial(port_);
    if (fd < 0) return Json::array();
    sendText(fd, std::string("GET /standin/requests HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ") +
                     kControllerSecret + "\r\nConnection: close\r\n\r\n");
    std::string reply = readReply(fd);
    ::close(fd);
    size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? Json::array() : Json::parse(reply.substr(body + 4), nullptr, false);
  }

  int port() const { return port_; }

 private:
  TempDir dir_;
  std::string config_;
  int port_;
  pid_t pid_ = -1;
};

// The LAN port of a router or NAS, with the dashboard token kDashToken and
// the core's controller at `corePort`.
class CoreProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(core_.Start()); }

  void Listen(int corePort) {
    LANOptions lan;
    lan.moved = [](Request&, Response& res) { res.Write(200, "application/json; charset=utf-8", "{\"ui_moved\":true}\n"); };
    lan.checkDashSecret = [](const std::string& token) { return token == kDashToken; };
    lan.core = CoreHandler({.port = corePort, .secret = kControllerSecret});
    auto l = Listener::ListenTCP("127.0.0.1:0", LANHandler(lan), DoorOptions(LANBodyLimiter(lan)));
    ASSERT_TRUE(l) << l.error().what();
    listener_ = std::move(*l);
    port_ = portOf(listener_->Address());
  }

  void TearDown() override {
    if (listener_) (void)listener_->Shutdown(2s);
  }

  // One request on a fresh connection; the whole reply (the relay closes
  // after it).
  std::string Call(const std::string& head, const std::string& body = "") {
    int fd = dial(port_);
    if (fd < 0) return "";
    sendText(fd, head + body);
    std::string reply = readReply(fd);
    ::close(fd);
    return reply;
  }

  // The core's record of requests for `path`.
  std::vector<Json> Seen(const std::string& path) {
    std::vector<Json> out;
    for (const auto& e : core_.Recorded()) {
      if (e.value("path", "") == path) out.push_back(e);
    }
    return out;
  }

  StandinCore core_;
  std::unique_ptr<Listener> listener_;
  int port_ = 0;
};

TEST_F(CoreProxyTest, TokenInQueryWorksAndNeverReachesTheCore) {
  Listen(core_.port());
  std::string reply = Call(std::string("GET /configs?token=") + kDashToken +
                           " HTTP/1.1\r\nHost: 192.168.1.1:9091\r\nCookie: ql_sess=abc\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_NE(reply.find("\"mode\""), std::string::npos) << reply;

  reply = Call(std::string("GET /version HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer ") + kDashToken +
               "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;

  auto seen = Seen("/configs");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["authorization"], std::string("Bearer ") + kControllerSecret);
  EXPECT_EQ(seen[0]["query"], "");
  EXPECT_TRUE(seen[0]["cookie"].is_null());
  EXPECT_EQ(seen[0]["host"], "127.0.0.1:" + std::to_string(core_.port()));
  ASSERT_EQ(Seen("/version").size(), 1u);
  EXPECT_EQ(Seen("/version")[0]["authorization"], std::string("Bearer ") + kControllerSecret);
  EXPECT_EQ(core_.Recorded().dump().find(kDashToken), std::string::npos);
}

TEST_F(CoreProxyTest, WrongTokenIsRefusedBeforeTheCore) {
  Listen(core_.port());
  std::string reply = Call("GET /configs?token=nope HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 401")) << reply;
  EXPECT_NE(reply.find(R"({"message":"Unauthorized"})"), std::string::npos) << reply;
  EXPECT_TRUE(Seen("/configs").empty());
}

TEST_F(CoreProxyTest, ConfigPatchOnlyModeAndLogLevel) {
  Listen(core_.port());
  const std::string head = std::string("PATCH /configs?token=") + kDashToken +
                           " HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nConnection: close\r\n";
  const std::string allowed = R"({"mode":"global"})";
  std::string reply = Call(head + "Content-Length: " + std::to_string(allowed.size()) + "\r\n\r\n", allowed);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 204")) << reply;

  const std::string refused = R"({"mode":"rule","allow-lan":true})";
  reply = Call(head + "Content-Length: " + std::to_string(refused.size()) + "\r\n\r\n", refused);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 403")) << reply;
  EXPECT_NE(reply.find("Access-Control-Allow-Origin: *"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"({"message":"该设置请在 Quorlan 设置页中修改"})"), std::string::npos) << reply;

  reply = Call(std::string("POST /upgrade/ui?token=") + kDashToken + " HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 403")) << reply;

  auto seen = Seen("/configs");
  ASSERT_EQ(seen.size(), 1u) << "only the allowed patch reaches the core";
  EXPECT_EQ(seen[0]["body"], allowed);
  EXPECT_TRUE(Seen("/upgrade/ui").empty());
}

TEST_F(CoreProxyTest, ChunkedTrafficStreamIsPassedOnAsItArrives) {
  Listen(core_.port());
  int fd = dial(port_);
  ASSERT_GE(fd, 0);
  sendText(fd, std::string("GET /traffic?token=") + kDashToken + " HTTP/1.1\r\nHost: h\r\n\r\n");
  // Three lines of the endless stream arrive while it is still open.
  std::string got = readUntil(fd, [](const std::string& s) {
    size_t n = 0;
    for (size_t p = s.find("\"up\""); p != std::string::npos; p = s.find("\"up\"", p + 1)) ++n;
    return n >= 3;
  });
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n18\r\n{\"up\":1200,\"down\":3400}\n\r\n"), std::string::npos) << got;
}

TEST_F(CoreProxyTest, StoppedCoreIs502ForPlainAndWebSocket) {
  Listen(core_.port());
  core_.Stop();
  std::string reply = Call(std::string("GET /traffic?token=") + kDashToken +
                           " HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 502")) << reply;
  EXPECT_NE(reply.find(R"({"error":"core not running"})"), std::string::npos) << reply;
  reply = Call(std::string("GET /proxies?token=") + kDashToken + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 502")) << reply;
  EXPECT_NE(reply.find(R"({"error":"core not running"})"), std::string::npos) << reply;
}

// A real WebSocket client (python3-websockets) through the LAN port with the
// token only in the query, as dashboards send it.
TEST_F(CoreProxyTest, WebSocketClientThroughTheLANPort) {
  Listen(core_.port());
  const std::string script = R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], open_timeout=10) as ws:
        for _ in range(3):
            print(await asyncio.wait_for(ws.recv(), 10))
asyncio.run(main())
)";
  for (const std::string path : {"/traffic", "/logs"}) {
    SystemRunner runner;
    Command cmd;
    // Debian's interpreter, which sees python3-websockets whatever python3
    // comes first on the search path.
    cmd.argv = {"/usr/bin/python3", "-c", script, "ws://127.0.0.1:" + std::to_string(port_) + path + "?token=" + kDashToken};
    cmd.timeout = 30s;
    auto out = runner.Run(Context::Background(), cmd);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->Success()) << out->err;
    EXPECT_NE(out->out.find(path == "/traffic" ? R"("up":1200)" : "stand-in log line 3"), std::string::npos)
        << out->out;
    auto seen = Seen(path);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["upgrade"], "websocket");
    EXPECT_EQ(seen[0]["authorization"], std::string("Bearer ") + kControllerSecret);
    EXPECT_EQ(seen[0]["query"], "");
  }
  EXPECT_EQ(core_.Recorded().dump().find(kDashToken), std::string::npos);
}

TEST_F(CoreProxyTest, HundredTunnelsWhileStatusKeepsAnswering) {
  Listen(core_.port());
  std::vector<int> tunnels;
  for (int i = 0; i < 100; ++i) {
    int fd = dial(port_);
    ASSERT_GE(fd, 0);
    tunnels.push_back(fd);
    sendText(fd, std::string("GET /traffic?token=") + kDashToken +
                     " HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  }
  for (int fd : tunnels) {
    std::string got = readUntil(fd, [](const std::string& s) { return s.find("\"up\"") != std::string::npos; });
    EXPECT_TRUE(got.starts_with("HTTP/1.1 101")) << got;
  }
  for (int i = 0; i < 20; ++i) {
    std::string reply = Call("GET /api/status HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  }
  for (int fd : tunnels) ::close(fd);
}

}  // namespace
}  // namespace quorlan::httpapi
