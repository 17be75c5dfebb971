// The LAN web UI's listener and gate over real sockets: who is admitted at
// accept, how many connections a source may hold, how switching on, off and
// to another port moves the listener, and what the gate answers (with curl
// as the client).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "httpapi/endpoints.h"
#include "httpapi/fixture.h"
#include "httpapi/serve.h"
#include "httpapi/webui.h"
#include "manager/fixture.h"
#include "passhash/passhash.h"
#include "support/ports.h"

namespace quorlan::httpapi {
namespace {

using namespace std::chrono_literals;
using manager::testing::Fixture;

constexpr const char* kPassword = "Tr0ub4dor&3-web";

// A loopback connection to `port`, or -1.
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// True when the server closes the connection without a word within 3 s.
bool droppedByServer(int fd) {
  char c = 0;
  ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One request through curl; `headers` as curl's -H takes them.
Reply curl(int port, const std::string& method, const std::string& path, std::vector<std::string> headers = {},
           const std::string& body = "") {
  Command cmd;
  cmd.argv = {"curl", "-sS", "-i", "--max-time", "10"};
  if (method == "HEAD") {
    cmd.argv.push_back("-I");
  } else {
    cmd.argv.insert(cmd.argv.end(), {"-X", method});
  }
  for (auto& h : headers) cmd.argv.insert(cmd.argv.end(), {"-H", h});
  if (!body.empty()) cmd.argv.insert(cmd.argv.end(), {"--data-binary", body});
  cmd.argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  cmd.timeout = 15s;
  Reply r;
  auto out = DefaultRunner().Run(Context::Background(), cmd);
  if (!out || !out->Success()) return r;
  const std::string& text = out->out;
  size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.body = text.substr(end + 4);
  size_t pos = text.find("\r\n");
  r.status = std::stoi(text.substr(9, 3));
  while (pos < end) {
    size_t next = text.find("\r\n", pos + 2);
    std::string line = text.substr(pos + 2, next - pos - 2);
    if (size_t colon = line.find(':'); colon != std::string::npos) {
      r.headers[Lower(line.substr(0, colon))] = std::string(TrimSpace(line.substr(colon + 1)));
    }
    pos = next;
  }
  return r;
}

struct GateFixture {
  explicit GateFixture(std::function<bool(std::string_view)> allow = {}) : f(platform::Edition::Server) {
    testing::quietLogs();
    Json s = {{"controller_port", f.port}, {"mixed_port", quorlan::testing::FreeTCPPort()}};
    EXPECT_TRUE(store::WriteFile(f.dir / "state/settings.json", s.dump(), 0600));
    auto& m = f.Build();
    adapter = std::make_unique<ManagerAdapter>(m);
    ServerOptions opts;
    opts.edition = platform::Edition::Server;
    srv = std::make_unique<Server>(*adapter, opts);
    web = std::make_shared<WebUI>(m, [](int port) { return ListenTCP("127.0.0.1", port); });
    if (allow) web->setAllowSource(std::move(allow));
    web->setHostname([] { return std::string("myhost.example"); });
    EXPECT_TRUE(registerStatusEndpoints(*srv, m));
    EXPECT_TRUE(registerWebUIEndpoints(*srv, m, web));
  }
  ~GateFixture() { web->StopWebUI(2s); }

  Result<void> apply(webUIReq change) { return web->applyWebUI(change); }
  Result<void> enable(int port) {
    webUIReq on;
    on.enabled = true;
    on.port = port;
    on.password = kPassword;
    return apply(on);
  }

  Fixture f;
  std::unique_ptr<ManagerAdapter> adapter;
  std::unique_ptr<Server> srv;
  std::shared_ptr<WebUI> web;
};

TEST(WebUIListener, SwitchedOnOffAndMoved) {
  GateFixture g;
  const int first = quorlan::testing::FreeTCPPort();
  ASSERT_TRUE(g.enable(first));
  EXPECT_EQ(g.web->running(), first);
  EXPECT_TRUE(g.f.m->WebUIStatus().listening);
  EXPECT_EQ(curl(first, "GET", "/").status, 404);

  // Another port: the new one serves, the old one is closed.
  const int second = quorlan::testing::FreeTCPPort();
  webUIReq move;
  move.port = second;
  ASSERT_TRUE(g.apply(move));
  EXPECT_EQ(g.web->running(), second);
  EXPECT_EQ(dial(first), -1);
  EXPECT_EQ(curl(second, "GET", "/").status, 404);

  // Off, with a request under way on a held connection: the port closes.
  int held = dial(second);
  ASSERT_GE(held, 0);
  webUIReq off;
  off.enabled = false;
  ASSERT_TRUE(g.apply(off));
  EXPECT_EQ(g.web->running(), 0);
  EXPECT_FALSE(g.f.m->WebUIStatus().listening);
  EXPECT_EQ(dial(second), -1);
  EXPECT_TRUE(droppedByServer(held));
  ::close(held);

  // And on again.
  webUIReq on;
  on.enabled = true;
  ASSERT_TRUE(g.apply(on));
  EXPECT_EQ(curl(second, "GET", "/").status, 404);
  EXPECT_TRUE(g.f.m->WebUIStatus().listening);
}

TEST(WebUIListener, StartAndStopWithTheDaemon) {
  const int port = quorlan::testing::FreeTCPPort();
  {
    GateFixture g;
    ASSERT_TRUE(g.enable(port));
    g.web->StopWebUI(2s);
  }
  GateFixture g;
  ASSERT_TRUE(g.f.m->SaveWebUI(true, port, *passhash::Hash(kPassword)));
  g.web->StartWebUI();
  EXPECT_EQ(g.web->running(), port);
  EXPECT_TRUE(g.f.m->WebUIStatus().listening);
  EXPECT_EQ(curl(port, "GET", "/").status, 404);

  // Shut down: a start afterwards serves nothing.
  g.web->StopWebUI(2s);
  EXPECT_EQ(dial(port), -1);
  EXPECT_FALSE(g.f.m->WebUIStatus().listening);
  g.web->StartWebUI();
  EXPECT_EQ(g.web->running(), 0);
  EXPECT_EQ(dial(port), -1);
}

TEST(WebUIListener, PortTakenAtStart) {
  const int port = quorlan::testing::FreeTCPPort();
  auto holder = ListenTCP("127.0.0.1", port);
  ASSERT_TRUE(holder);
  GateFixture g;
  ASSERT_TRUE(g.f.m->SaveWebUI(true, port, *passhash::Hash(kPassword)));
  g.web->StartWebUI();
  auto st = g.f.m->WebUIStatus();
  EXPECT_FALSE(st.listening);
  EXPECT_EQ(st.error, "端口 " + std::to_string(port) + " 已被其他程序占用，请换一个：quorlan set webui-port <端口>");
  ::close(*holder);
}

TEST(WebUIListener, SourcesRefusedAtAccept) {
  GateFixture g([](std::string_view) { return false; });
  const int port = quorlan::testing::FreeTCPPort();
  ASSERT_TRUE(g.enable(port));
  int fd = dial(port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(droppedByServer(fd));
  ::close(fd);
}

TEST(WebUIListener, ThirtyTwoConnectionsPerSource) {
  GateFixture g;
  const int port = quorlan::testing::FreeTCPPort();
  ASSERT_TRUE(g.enable(port));
  std::vector<int> held;
  for (size_t i = 0; i < kWebMaxConnsPerSource; ++i) {
    held.push_back(dial(port));
    ASSERT_GE(held.back(), 0);
  }
  // Every loopback address is one source: the 33rd is closed at once.
  int extra = dial(port);
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(droppedByServer(extra));
  ::close(extra);
  // A slot given back admits the next one.
  ::close(held.back());
  held.pop_back();
  bool served = false;
  for (int tries = 0; tries < 50 && !served; ++tries) {
    served = curl(port, "GET", "/").status == 404;
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
  for (int fd : held) ::close(fd);
}

TEST(WebGate, HostNames) {
  struct Case {
    const char* host;
    const char* machine;
    bool ok;
  };
  const Case cases[] = {
      {"192.168.1.10:19091", "myhost", true},
      {"[fd00::1]:19091", "myhost", true},
      {"fe80::1", "myhost", true},
      {"localhost:19091", "myhost", true},
      {"LOCALHOST.", "", true},
      {"myhost:19091", "myhost", true},
      {"MyHost.", "myhost.example.org", true},
      {"myhost.lan", "myhost", true},
      {"myhost.home.arpa:80", "MYHOST", true},
      {"myhost.localdomain", "myhost", true},
      {"myhost.tail1234.ts.net", "myhost", true},
      {"myhost.ts.net.evil.com", "myhost", false},
      {"myhost.lan.evil.com", "myhost", false},
      {"myhost.example.org", "myhost.example.org", false},
      {"evil.com", "myhost", false},
      {"myhostx", "myhost", false},
      {"localhost.lan", "localhost", false},
      {"anything", "", false},
      {"", "myhost", false},
      {":19091", "myhost", false},
      {".", "myhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostOK(c.host, c.machine), c.ok) << c.host << " on " << c.machine;
}

TEST(WebGate, SameOrigin) {
  struct Case {
    const char* site;    // Sec-Fetch-Site, nullptr for none
    const char* origin;  // Origin, nullptr for none
    bool ok;
  };
  const Case cases[] = {
      {nullptr, nullptr, true},
      {"same-origin", nullptr, true},
      {"same-origin", "http://192.168.1.10:19091", true},
      {nullptr, "HTTP://192.168.1.10:19091", true},
      {"same-site", nullptr, false},
      {"cross-site", "http://192.168.1.10:19091", false},
      {"none", nullptr, false},
      {nullptr, "http://192.168.1.10:8080", false},
      {nullptr, "https://192.168.1.10:19091", false},
      {nullptr, "null", false},
      {nullptr, "", false},
  };
  for (const auto& c : cases) {
    Request req;
    req.host = "192.168.1.10:19091";
    if (c.site) req.headers.Set("Sec-Fetch-Site", c.site);
    if (c.origin) req.headers.Set("Origin", c.origin);
    EXPECT_EQ(webSameOrigin(req), c.ok) << (c.site ? c.site : "-") << " " << (c.origin ? c.origin : "-");
  }
}

TEST(WebGate, RepliesOnTheWebPort) {
  GateFixture g;
  const int port = quorlan::testing::FreeTCPPort();
  ASSERT_TRUE(g.enable(port));
  const std::string self = "Host: 127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* why;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    int status;
    std::string error;  // "" when the reply is no JSON error
  };
  const Case cases[] = {
      {"a page", "GET", "/", {}, 404, ""},
      {"a page by name", "HEAD", "/index.html", {"Host: myhost.lan"}, 404, ""},
      {"a foreign host name", "GET", "/", {"Host: evil.example.com"}, 403,
       "请用服务器的 IP 地址打开网页界面（例如 http://192.168.1.10:端口/）"},
      {"a foreign host on the API", "GET", "/api/status", {"Host: evil.example.com", "X-Quorlan-UI: 1"}, 403,
       "请用服务器的 IP 地址打开网页界面（例如 http://192.168.1.10:端口/）"},
      {"POST a page", "POST", "/", {}, 405, "method not allowed"},
      {"API without the UI header", "GET", "/api/status", {}, 403, "forbidden"},
      {"API with another UI header", "GET", "/api/status", {"X-Quorlan-UI: yes"}, 403, "forbidden"},
      {"API cross-site", "GET", "/api/status", {"X-Quorlan-UI: 1", "Sec-Fetch-Site: cross-site"}, 403, "forbidden"},
      {"API from another origin", "GET", "/api/status", {"X-Quorlan-UI: 1", "Origin: http://evil.example.com"}, 403,
       "forbidden"},
      {"API without a session", "GET", "/api/status", {"X-Quorlan-UI: 1", "Sec-Fetch-Site: same-origin"}, 401,
       "webui_login_required"},
      {"a stranger's cookie", "GET", "/api/status", {"X-Quorlan-UI: 1", "Cookie: ql_webui=abc", "X-Quorlan-Web-Key: abc"},
       401, "webui_login_required"},
      {"the switch from the web", "POST", "/api/webui", {"X-Quorlan-UI: 1"}, 401, "webui_login_required"},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    if (std::none_of(headers.begin(), headers.end(), [](auto& h) { return h.starts_with("Host:"); })) {
      headers.push_back(self);
    }
    Reply r = curl(port, c.method, c.path, headers);
    EXPECT_EQ(r.status, c.status) << c.why << ": " << r.body;
    EXPECT_EQ(r.headers["x-frame-options"], "DENY") << c.why;
    EXPECT_EQ(r.headers["content-security-policy"], "frame-ancestors 'none'") << c.why;
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << c.why;
    EXPECT_EQ(r.headers["referrer-policy"], "no-referrer") << c.why;
    if (c.status == 405) {
      EXPECT_EQ(r.headers["allow"], "GET, HEAD") << c.why;
    }
    if (!c.error.empty()) {
      auto body = ParseFirstJson(r.body);
      EXPECT_TRUE(body && (*body)["error"] == c.error) << c.why << ": " << r.body;
    }
  }
}

}  // namespace
}  // namespace quorlan::httpapi
