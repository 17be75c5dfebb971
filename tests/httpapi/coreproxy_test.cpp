// The controller relay behind the LAN port: the refused operations, the
// bearer token, the WebSocket test, and end to end through a real listener
// to the stand-in core, which records what reached it.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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

// The dashboard token the LAN listener accepts. The end-to-end tests check that this value never
// reaches the core.
constexpr const char* kDashToken = "d1a5b0a2d1a5b0a2d1a5b0a2d1a5b0a2";
// The core's controller secret. The relay must send it to the core in place of the dashboard
// token.
constexpr const char* kControllerSecret = "core-secret-9";

// Headers are added in order, so a name given twice stays as two fields. The "two lengths" case
// relies on this.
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

// coreDenied returns "" for an allowed call and the message otherwise. Paths are cleaned first, so
// //proxies/../upgrade becomes /upgrade, and the method matches in any case. /upgradex is refused
// while /restarted passes. A PATCH of /configs must carry a JSON object whose keys are only mode
// and log-level. Other keys give the settings message, and a non-object, bad JSON or an empty body
// give "bad request".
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
    // coreDenied reads the body without consuming it, so the body can still be forwarded.
    EXPECT_EQ(r.body, c.body) << "the body stays for forwarding";
  }
  // A body too large to read is refused without being looked at.
  Request big = makeRequest("PATCH", "/configs");
  big.bodyTooLarge = true;
  EXPECT_EQ(coreDenied(big), "bad request");
}

// The Bearer scheme matches in any case and surrounding spaces are trimmed. A header with another
// scheme, or with no space after Bearer, falls back to the first `token` query value,
// percent-decoded.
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

// Upgrade must be websocket in any case, and Connection must list upgrade among its
// comma-separated tokens.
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

// Only the exact method "GET" passes, with no Content-Length or a single one of 0, and no
// Transfer-Encoding of any kind.
TEST(UpgradeWithoutBody, OnlyAGetThatAnnouncesNoBody) {
  struct Case {
    std::string what, method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool want;
  };
  const std::vector<Case> cases = {
      {"plain GET", "GET", {}, "", true},
      {"GET with an empty length", "GET", {{"Content-Length", "0"}}, "", true},
      {"PATCH", "PATCH", {}, "", false},
      {"POST without a body", "POST", {{"Content-Length", "0"}}, "", false},
      {"lower-case get", "get", {}, "", false},
      {"GET with a body", "GET", {{"Content-Length", "5"}}, "hello", false},
      {"GET announcing a body", "GET", {{"Content-Length", "64"}}, "", false},
      {"two lengths", "GET", {{"Content-Length", "0"}, {"Content-Length", "7"}}, "", false},
      {"chunked, empty", "GET", {{"Transfer-Encoding", "chunked"}}, "", false},
      {"any coding", "GET", {{"Transfer-Encoding", "identity"}}, "", false},
  };
  for (const auto& c : cases) {
    Request r = makeRequest(c.method, "/logs", c.headers, c.body);
    r.headers.Add("Upgrade", "websocket");
    r.headers.Add("Connection", "Upgrade");
    EXPECT_EQ(upgradeWithoutBody(r), c.want) << c.what;
  }
  Request big = makeRequest("GET", "/logs");
  big.bodyTooLarge = true;
  EXPECT_FALSE(upgradeWithoutBody(big)) << "a body too long to read";
}

// Every token parameter is dropped and the rest are sorted, so "b=2&a=1" becomes "a=1&b=2". The
// path is percent-encoded byte by byte, including a space as %20 and '?' as %3F. In the query, a
// space is encoded as '+'.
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
  // Returns -1 if the connect is refused, closing the socket first, so callers only check the
  // sign.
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
    // Partial sends are resumed from the offset. MSG_NOSIGNAL makes a closed peer return an error
    // instead of raising SIGPIPE, and any error simply ends the loop.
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
    // The 100 ms poll lets the deadline and `done` be checked again even when nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A close or an error by the peer ends the read and returns what arrived.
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
  // Header names are lower-cased so that Content-Length matches in any case. The 17 in the next
  // lines is the length of "\r\ncontent-length:".
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t field = head.find("\r\ncontent-length:");
  // With no Content-Length the reply is never complete, so readUntil waits for the close or for
  // its 10 s deadline.
  if (field == std::string::npos) return false;
  // std::stoul skips the space after the colon. With "content-length: 12", the reply is complete
  // once 12 bytes follow the blank line.
  return got.size() - end - 4 >= std::stoul(head.substr(field + 17));
}

std::string readReply(int fd) { return readUntil(fd, replyComplete); }

// Takes the digits after the last colon, so an IPv6 address with its colons still parses.
int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// A stand-in core with its controller on a free loopback port, ended and
// reaped by the destructor.
class StandinCore {
 public:
  StandinCore() : port_(quorlan::testing::FreeTCPPort()) {
    config_ = dir_.path() + "/config.yaml";
    // The config is written with mode 0600 and names the controller address, the secret, one proxy
    // and a select group that uses it.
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
    // Up to 500 connect attempts 10 ms apart give the core about 5 s to open its controller.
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
    // The whole process group is killed and the child reaped. pid_ is then reset, so the
    // destructor's Stop does nothing.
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
    // Parsing with exceptions off yields the library's discarded value on bad JSON instead of
    // throwing.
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
  // The core starts before each test, because Listen needs its port.
  void SetUp() override { ASSERT_TRUE(core_.Start()); }

  void Listen(int corePort) {
    LANOptions lan;
    lan.moved = [](Request&, Response& res) { res.Write(200, "application/json; charset=utf-8", "{\"ui_moved\":true}\n"); };
    lan.checkDashSecret = [](const std::string& token) { return token == kDashToken; };
    lan.core = CoreHandler({.port = corePort, .secret = kControllerSecret});
    // The listener binds port 0 on loopback, and the real port is read back from Address.
    auto l = Listener::ListenTCP("127.0.0.1:0", LANHandler(lan), DoorOptions(LANBodyLimiter(lan)));
    ASSERT_TRUE(l) << l.error().what();
    listener_ = std::move(*l);
    port_ = portOf(listener_->Address());
  }

  void TearDown() override {
    // Shutdown waits up to 2 s for open connections to end.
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

// The token is accepted from the query and from the Authorization header. The core sees the
// controller secret, an empty query, no cookie, and a Host rewritten to its own address.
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
  // The dump of everything the core recorded holds no trace of the dashboard token.
  EXPECT_EQ(core_.Recorded().dump().find(kDashToken), std::string::npos);
}

// A wrong token gets 401 and the core records nothing.
TEST_F(CoreProxyTest, WrongTokenIsRefusedBeforeTheCore) {
  Listen(core_.port());
  std::string reply = Call("GET /configs?token=nope HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 401")) << reply;
  EXPECT_NE(reply.find(R"({"message":"Unauthorized"})"), std::string::npos) << reply;
  EXPECT_TRUE(Seen("/configs").empty());
}

// The allowed patch is answered 204 by the core. The refused patch gets 403 with the CORS header,
// and /upgrade/ui is refused too.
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
  // Without Connection: close, the traffic stream never ends, so the read below stops after three
  // entries instead.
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
  // The chunk size 18 is hex for 24, the length of the JSON line plus its newline. So each line is
  // passed on as its own chunk.
  EXPECT_NE(got.find("\r\n18\r\n{\"up\":1200,\"down\":3400}\n\r\n"), std::string::npos) << got;
}

TEST_F(CoreProxyTest, StoppedCoreIs502ForPlainAndWebSocket) {
  Listen(core_.port());
  // The core is stopped after the listener is up. Both the upgrade and the plain call get 502 with
  // the JSON error.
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
  // Each path runs a fresh interpreter with a 30 s limit. The client reads three messages, and the
  // output must contain one of them.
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
  // The 100 upgrades are all sent before any is read, so all the tunnels are open at once.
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
  // /api/status keeps answering 200 while the 100 tunnels are held open.
  for (int i = 0; i < 20; ++i) {
    std::string reply = Call("GET /api/status HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  }
  for (int fd : tunnels) ::close(fd);
}

// ------------------------------------------------- against a recording core

// A core controller that keeps every byte each connection brought, as it
// came: it answers the first request head of a connection with `answer`,
// then reads on, silent, until the relay closes its side. One thread polls
// every connection and closes each at its end, so nothing of it stays
// behind a relay that ended.
class RecordingCore {
 public:
  // The socket binds to port 0 on loopback. A failure is recorded as a test failure without
  // aborting the constructor. The pipe lets the destructor wake the loop.
  explicit RecordingCore(std::string answer) : answer_(std::move(answer)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "recording core: cannot listen";
    }
    port_ = ntohs(a.sin_port);
    (void)::pipe2(wake_, O_CLOEXEC);
    thread_ = std::thread([this] { loop(); });
  }
  // Writing to the pipe makes poll return with fds[0] readable, so the loop returns. Connections
  // still open are closed only after the join, because open_ belongs to the loop thread.
  ~RecordingCore() {
    (void)::write(wake_[1], "x", 1);
    thread_.join();
    for (auto& c : open_) ::close(c.fd);
    for (int fd : {listen_, wake_[0], wake_[1]}) ::close(fd);
  }
  RecordingCore(const RecordingCore&) = delete;
  RecordingCore& operator=(const RecordingCore&) = delete;

  int port() const { return port_; }
  size_t Accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // The bytes of every connection the relay has closed, once `n` have (or
  // 10 s passed).
  std::vector<std::string> Closed(size_t n) {
    std::unique_lock lock(mu_);
    // Waits on the condition with a 10 s limit and returns whatever has closed by then, possibly
    // fewer than `n`.
    cv_.wait_for(lock, 10s, [&] { return closed_.size() >= n; });
    return closed_;
  }

 private:
  struct Open {
    int fd;
    std::string bytes;
    bool answered = false;
  };
  // At most 1 MiB is kept per connection; bytes beyond that are read and discarded.
  static constexpr size_t kKept = 1 << 20;

  void loop() {
    for (;;) {
      // fds[0] is the wake pipe and fds[1] the listener. fds[i] belongs to open_[i-2].
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (const auto& c : open_) fds.push_back({c.fd, POLLIN, 0});
      // A poll error, such as an interrupt, just retries.
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      // Ended connections leave the list back to front, so the indexes of
      // those still to look at stay valid.
      for (size_t i = fds.size(); i-- > 2;) {
        if (fds[i].revents != 0) take(i - 2);
      }
      // Accepting after the scan keeps a new connection out of this round's fds, so the index
      // mapping holds.
      if (fds[1].revents != 0) {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        open_.push_back({fd, "", false});
        std::lock_guard lock(mu_);
        ++accepted_;
      }
    }
  }

  void take(size_t i) {
    Open& c = open_[i];
    char buf[16384];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      // The append is capped at kKept. With 1048570 bytes kept and n = 100, only 6 are appended,
      // and a full buffer appends 0 while the read still drains the socket.
      c.bytes.append(buf, std::min(static_cast<size_t>(n), kKept - std::min(kKept, c.bytes.size())));
      // The answer is sent once, after the first complete request head.
      if (!c.answered && c.bytes.find("\r\n\r\n") != std::string::npos) {
        c.answered = true;
        sendText(c.fd, answer_);
      }
      return;
    }
    ::close(c.fd);
    // On close or error the bytes move to closed_ under mu_ and waiters in Closed are woken.
    std::lock_guard lock(mu_);
    closed_.push_back(std::move(c.bytes));
    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
    cv_.notify_all();
  }

  const std::string answer_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::vector<Open> open_;  // the loop's own
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t accepted_ = 0;
  std::vector<std::string> closed_;
  std::thread thread_;
};

// The answer the recording core sends to tunnels. kNoContent is its answer to plain calls.
constexpr const char* kSwitching = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
constexpr const char* kNoContent = "HTTP/1.1 204 No Content\r\n\r\n";

// The LAN port with the dashboard token kDashToken in front of `upstream`;
// `capLoopback` counts this test's loopback connections in the LAN caps as
// the router counts its LAN callers.
std::unique_ptr<Listener> listenLAN(Upstream upstream, bool capLoopback = false) {
  // The options match CoreProxyTest::Listen, but without the moved-UI handler.
  LANOptions lan;
  lan.checkDashSecret = [](const std::string& token) { return token == kDashToken; };
  lan.core = CoreHandler(std::move(upstream));
  ServeOptions options = DoorOptions(LANBodyLimiter(lan));
  // Loopback callers normally fall outside the LAN caps; capLoopback counts them.
  options.capLocal = capLoopback;
  auto l = Listener::ListenTCP("127.0.0.1:0", LANHandler(lan), std::move(options));
  EXPECT_TRUE(l) << l.error().what();
  // On failure, a non-fatal failure is recorded and nullptr returned, so callers ASSERT on the
  // result.
  return l ? std::move(*l) : nullptr;
}

// An opening handshake for the core's `path`, with the token in the query.
std::string upgradeRequest(const std::string& method, const std::string& path, const std::string& framing = "") {
  // `framing` fields go after the handshake fields and before the blank line that ends the head.
  return method + " " + path + "?token=" + kDashToken +
         " HTTP/1.1\r\nHost: 192.168.1.1:9091\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
         framing + "\r\n";
}

// `text` padded with spaces to `size` bytes (still the same JSON).
std::string padded(std::string text, size_t size) {
  // resize pads with spaces, and whitespace after a JSON value still parses as the same value.
  text.resize(size, ' ');
  return text;
}

bool headComplete(const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; }

// True when the peer closes within `limit` (what arrives meanwhile is dropped).
bool closedByPeer(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    // Both a close and an error count as closed by the peer.
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

size_t countEntries(const char* dir) {
  // Entries starting with '.' are skipped, leaving out "." and "..". On /proc/self/task and
  // /proc/self/fd this counts threads and descriptors.
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Checks every 10 ms until the predicate holds or the limit passes.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The request a dashboard token holder used to smuggle a refused setting
// past the PATCH check: the frame read and judged the first 64 bytes as the
// body, the tunnel announced a 64-byte body to the core again and relayed
// the bytes that followed as that body. Every upgrade that is not a GET
// without a body is refused before the core is dialled.
TEST(CoreTunnel, UpgradeWithABodyNeverReachesTheCore) {
  // The core would answer 204 if it were ever reached. Both bodies are padded to exactly 64 bytes,
  // the length the requests announce.
  RecordingCore core(kNoContent);
  auto lan = listenLAN({.port = core.port(), .secret = kControllerSecret});
  ASSERT_TRUE(lan);
  const std::string judged = padded(R"({"mode":"rule"})", 64);
  const std::string smuggled = padded(R"({"allow-lan":true,"external-controller":"0.0.0.0:9090"})", 64);
  struct Case {
    std::string what, request;
  };
  const std::vector<Case> cases = {
      {"PATCH /configs with a judged body and a smuggled one",
       upgradeRequest("PATCH", "/configs", "Content-Type: application/json\r\nContent-Length: 64\r\n") + judged +
           smuggled},
      {"POST without a body", upgradeRequest("POST", "/logs", "Content-Length: 0\r\n")},
      {"GET with a body", upgradeRequest("GET", "/logs", "Content-Length: 64\r\n") + judged + smuggled},
      {"GET with a chunked body", upgradeRequest("GET", "/logs", "Transfer-Encoding: chunked\r\n") + "40\r\n" +
                                      judged + "\r\n0\r\n\r\n" + smuggled},
      {"GET with an empty chunked body",
       upgradeRequest("GET", "/logs", "Transfer-Encoding: chunked\r\n") + "0\r\n\r\n" + smuggled},
  };
  // Each request is refused with 400, the CORS header and the upgrade message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = dial(portOf(lan->Address()));
    ASSERT_GE(fd, 0);
    sendText(fd, c.request);
    std::string reply = readReply(fd);
    ::close(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
    EXPECT_NE(reply.find("Access-Control-Allow-Origin: *"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"({"message":"bad request: only a GET without a body may be upgraded"})"),
              std::string::npos)
        << reply;
  }
  (void)lan->Shutdown(2s);
  // Checked after Shutdown, so no relay can still be dialling the core.
  EXPECT_EQ(core.Accepted(), 0u) << "no byte of a refused upgrade reaches the core";
  // With nothing accepted, Closed(0) returns at once with nothing to check.
  for (const auto& bytes : core.Closed(core.Accepted())) EXPECT_EQ(bytes.find("allow-lan"), std::string::npos);
}

// An upgrade that may pass goes to the core without any field that frames
// a body; a plain call goes with exactly the body that was judged, in the
// relay's own framing, and nothing the client sent after it.
TEST(CoreTunnel, TheCoreGetsExactlyWhatWasJudged) {
  const std::string judged = padded(R"({"mode":"rule"})", 64);
  const std::string smuggled = padded(R"({"allow-lan":true,"external-controller":"0.0.0.0:9090"})", 64);
  const std::string patch = std::string("PATCH /configs?token=") + kDashToken +
                            " HTTP/1.1\r\nHost: 192.168.1.1:9091\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string what, request, answer, wantHead, wantBody;
  };
  const std::vector<Case> cases = {
      {"upgrade with an empty length", upgradeRequest("GET", "/logs", "Content-Length: 0\r\n"), kSwitching,
       "GET /logs HTTP/1.1\r\n", ""},
      {"PATCH with a length and more bytes behind it", patch + "Content-Length: 64\r\n\r\n" + judged + smuggled,
       kNoContent, "PATCH /configs HTTP/1.1\r\n", judged},
      {"PATCH in chunks and more bytes behind it",
       patch + "Transfer-Encoding: chunked\r\n\r\n20\r\n" + judged.substr(0, 32) + "\r\n20\r\n" + judged.substr(32) +
           "\r\n0\r\n\r\n" + smuggled,
       kNoContent, "PATCH /configs HTTP/1.1\r\n", judged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh core, so closed[0] is that case's only connection.
    RecordingCore core(c.answer);
    auto lan = listenLAN({.port = core.port(), .secret = kControllerSecret});
    ASSERT_TRUE(lan);
    int fd = dial(portOf(lan->Address()));
    ASSERT_GE(fd, 0);
    sendText(fd, c.request);
    std::string reply = readUntil(fd, headComplete);
    // The first 12 bytes of the answer are its status line up to the code, such as "HTTP/1.1 204".
    EXPECT_TRUE(reply.starts_with(std::string(c.answer).substr(0, 12))) << reply;
    ::close(fd);
    // Closing the client ends the relay, which then closes its side to the core. Closed(1) waits
    // for that.
    auto closed = core.Closed(1);
    ASSERT_EQ(closed.size(), 1u);
    const std::string& got = closed[0];
    size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    // The head keeps the CRLF of its last field, so every field searched below ends in "\r\n".
    const std::string head = Lower(got.substr(0, end + 2));
    EXPECT_TRUE(got.starts_with(c.wantHead)) << got;
    EXPECT_EQ(got.substr(end + 4), c.wantBody) << "the judged body and nothing behind it";
    EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << got;
    const std::string length = "\r\ncontent-length: " + std::to_string(c.wantBody.size()) + "\r\n";
    // A content-length field is present exactly when a body is expected. The upgrade sent
    // Content-Length: 0, but the core gets no such field.
    EXPECT_EQ(head.find("\r\ncontent-length:") != std::string::npos, !c.wantBody.empty()) << got;
    if (!c.wantBody.empty()) {
      EXPECT_NE(head.find(length), std::string::npos) << got;
    }
    // The Authorization reaching the core carries the controller secret, compared in lower case.
    EXPECT_NE(head.find("\r\nauthorization: bearer " + Lower(kControllerSecret) + "\r\n"), std::string::npos) << got;
    (void)lan->Shutdown(2s);
  }
}

// A relay keeps its connection's slot in the LAN caps until it ends: with
// 32 relays open, the source's 33rd connection (a relay or a plain call)
// is closed at accept; when a relay ends its slot is free again.
TEST(CoreTunnel, RelaysKeepTheirSlotsInTheCaps) {
  // The core switches protocols on every tunnel. capLoopback makes these loopback connections
  // count in the LAN caps.
  RecordingCore core(kSwitching);
  auto lan = listenLAN({.port = core.port(), .secret = kControllerSecret}, true);
  ASSERT_TRUE(lan);
  const int port = portOf(lan->Address());
  std::vector<int> relays;
  // Each relay is confirmed with a 101 before the next dial, so all kMaxLANConnsPerSource slots
  // are taken.
  for (size_t i = 0; i < kMaxLANConnsPerSource; ++i) {
    int fd = dial(port);
    ASSERT_GE(fd, 0);
    relays.push_back(fd);
    sendText(fd, upgradeRequest("GET", "/logs"));
    std::string got = readUntil(fd, headComplete);
    ASSERT_TRUE(got.starts_with("HTTP/1.1 101")) << i << ": " << got;
  }
  const std::string status = "GET /api/status HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  for (const std::string& request : {upgradeRequest("GET", "/logs"), status}) {
    int fd = dial(port);
    ASSERT_GE(fd, 0);
    sendText(fd, request);
    // An empty read means the connection closed before any byte of a reply.
    EXPECT_EQ(readUntil(fd, headComplete), "") << "the 33rd connection is closed unanswered";
    ::close(fd);
  }
  // Only the relays reached the core; the two refused connections never did.
  EXPECT_EQ(core.Accepted(), kMaxLANConnsPerSource);

  ::close(relays.back());
  relays.pop_back();
  ASSERT_EQ(core.Closed(1).size(), 1u) << "the relay ended with its client";
  // The slot may be released a little after the core sees the close, so dialling is retried until
  // a relay is served.
  EXPECT_TRUE(eventually([&] {
    int fd = dial(port);
    if (fd < 0) return false;
    sendText(fd, upgradeRequest("GET", "/logs"));
    bool served = readUntil(fd, headComplete).starts_with("HTTP/1.1 101");
    if (served) {
      relays.push_back(fd);
    } else {
      ::close(fd);
    }
    return served;
  })) << "the ended relay's slot is free again";

  for (int fd : relays) ::close(fd);
  // Every relay closes, including the replacement, so kMaxLANConnsPerSource + 1 core connections
  // end.
  EXPECT_EQ(core.Closed(kMaxLANConnsPerSource + 1).size(), kMaxLANConnsPerSource + 1);
  (void)lan->Shutdown(2s);
}

// A relay with no byte in either direction for the idle limit ends: the
// client and the core see their connections closed, and the relay's thread
// and descriptors are gone. A byte either way (a WebSocket ping) starts the
// limit afresh.
TEST(CoreTunnel, IdleRelaysEnd) {
  static bool warmed = [] {  // helper threads that start with the first thread
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  struct Case {
    std::string what, answer, request;
  };
  const std::vector<Case> cases = {
      {"WebSocket tunnel", kSwitching, upgradeRequest("GET", "/logs")},
      {"streamed reply", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
       std::string("GET /logs?token=") + kDashToken + " HTTP/1.1\r\nHost: h\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingCore core(c.answer);
    // Counted before the listener starts, so its relay threads and sockets show as extra until
    // they end.
    const size_t threadsBefore = countEntries("/proc/self/task");
    const size_t fdsBefore = countEntries("/proc/self/fd");
    auto lan = listenLAN({.port = core.port(), .secret = kControllerSecret, .idleLimit = 300ms});
    ASSERT_TRUE(lan);
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
      int fd = dial(portOf(lan->Address()));
      ASSERT_GE(fd, 0);
      clients.push_back(fd);
      sendText(fd, c.request);
      // Each relay has its answer head before the idle time starts, so the limit runs on an
      // established relay.
      ASSERT_TRUE(headComplete(readUntil(fd, headComplete)));
    }
    for (int fd : clients) {
      EXPECT_TRUE(closedByPeer(fd, 5000ms)) << "the idle relay closed the client";
      ::close(fd);
    }
    EXPECT_EQ(core.Closed(clients.size()).size(), clients.size()) << "and the core";
    (void)lan->Shutdown(2s);
    lan.reset();
    // Threads exit after the relays close, so the count is polled instead of read once.
    EXPECT_TRUE(eventually([&] { return countEntries("/proc/self/task") <= threadsBefore; }))
        << countEntries("/proc/self/task") << " threads, " << threadsBefore << " before";
    EXPECT_TRUE(eventually([&] { return countEntries("/proc/self/fd") == fdsBefore; }))
        << countEntries("/proc/self/fd") << " descriptors, " << fdsBefore << " before";
  }

  // Pings well within the limit keep a tunnel open past it.
  RecordingCore core(kSwitching);
  // A 2 s limit with a ping every 400 ms, 8 times, keeps the tunnel busy for 3.2 s.
  auto lan = listenLAN({.port = core.port(), .secret = kControllerSecret, .idleLimit = 2000ms});
  ASSERT_TRUE(lan);
  int fd = dial(portOf(lan->Address()));
  ASSERT_GE(fd, 0);
  sendText(fd, upgradeRequest("GET", "/logs"));
  ASSERT_TRUE(readUntil(fd, headComplete).starts_with("HTTP/1.1 101"));
  const std::string ping("\x89\x80\x00\x00\x00\x00", 6);  // a masked ping frame without payload
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(400ms);
    sendText(fd, ping);
  }
  pollfd p{fd, POLLIN, 0};
  // A zero-timeout poll returning 0 means neither data nor a close is waiting.
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "still open 3.2 s on, with the limit at 2 s";
  ::close(fd);
  auto closed = core.Closed(1);
  ASSERT_EQ(closed.size(), 1u);
  // The core's bytes end with two pings, so the pings were relayed, not only counted by the relay.
  EXPECT_TRUE(closed[0].ends_with(ping + ping)) << "every ping reached the core";
  (void)lan->Shutdown(2s);
}

}  // namespace
}  // namespace quorlan::httpapi
