// The LAN web UI's listener and gate over real sockets: who is admitted at
// accept, how many connections a source may hold, how switching on, off and
// to another port moves the listener, and what the gate answers (with curl
// as the client).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/process.h"
#include "base/text.h"
#include "httpapi/endpoints/endpoints.h"
#include "httpapi/fixture.h"
#include "httpapi/webui/login_limiter.h"
#include "httpapi/frame/serve.h"
#include "httpapi/webui/webui.h"
#include "manager/fixture.h"
#include "passhash/passhash.h"
#include "store/store.h"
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

// One request through curl; `headers` as curl's -H takes them. The limit
// leaves room for two slow password checks in a row on a loaded machine.
Reply curl(int port, const std::string& method, const std::string& path, std::vector<std::string> headers = {},
           const std::string& body = "") {
  Command cmd;
  cmd.argv = {"curl", "-sS", "-i", "--max-time", "40"};
  if (method == "HEAD") {
    cmd.argv.push_back("-I");
  } else {
    cmd.argv.insert(cmd.argv.end(), {"-X", method});
  }
  for (auto& h : headers) cmd.argv.insert(cmd.argv.end(), {"-H", h});
  if (!body.empty()) cmd.argv.insert(cmd.argv.end(), {"--data-binary", body});
  cmd.argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  cmd.timeout = 45s;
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
  {
    auto applied = g.enable(first);
    ASSERT_TRUE(applied) << applied.error().what();
  }
  EXPECT_EQ(g.web->running(), first);
  EXPECT_TRUE(g.f.m->WebUIStatus().listening);
  EXPECT_EQ(curl(first, "GET", "/").status, 404);

  // Another port: the new one serves, the old one is closed.
  const int second = quorlan::testing::FreeTCPPort();
  webUIReq move;
  move.port = second;
  {
    auto applied = g.apply(move);
    ASSERT_TRUE(applied) << applied.error().what();
  }
  EXPECT_EQ(g.web->running(), second);
  EXPECT_EQ(dial(first), -1);
  EXPECT_EQ(curl(second, "GET", "/").status, 404);

  // Off, with a request under way on a held connection: the port closes.
  int held = dial(second);
  ASSERT_GE(held, 0);
  webUIReq off;
  off.enabled = false;
  {
    auto applied = g.apply(off);
    ASSERT_TRUE(applied) << applied.error().what();
  }
  EXPECT_EQ(g.web->running(), 0);
  EXPECT_FALSE(g.f.m->WebUIStatus().listening);
  EXPECT_EQ(dial(second), -1);
  EXPECT_TRUE(droppedByServer(held));
  ::close(held);

  // And on again.
  webUIReq on;
  on.enabled = true;
  {
    auto applied = g.apply(on);
    ASSERT_TRUE(applied) << applied.error().what();
  }
  EXPECT_EQ(curl(second, "GET", "/").status, 404);
  EXPECT_TRUE(g.f.m->WebUIStatus().listening);
}

TEST(WebUIListener, StartAndStopWithTheDaemon) {
  const int port = quorlan::testing::FreeTCPPort();
  {
    GateFixture g;
    {
      auto applied = g.enable(port);
      ASSERT_TRUE(applied) << applied.error().what();
    }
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
  {
    auto applied = g.enable(port);
    ASSERT_TRUE(applied) << applied.error().what();
  }
  int fd = dial(port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(droppedByServer(fd));
  ::close(fd);
}

TEST(WebUIListener, ThirtyTwoConnectionsPerSource) {
  GateFixture g;
  const int port = quorlan::testing::FreeTCPPort();
  {
    auto applied = g.enable(port);
    ASSERT_TRUE(applied) << applied.error().what();
  }
  std::vector<int> held;
  for (size_t i = 0; i < kMaxLANConnsPerSource; ++i) {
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

// The web port gives a request the gate has not authenticated (sign-in
// above all) 15 s for its body; only a signed-in browser's API call gets
// the door's longer limit.
TEST(WebGate, GuestsHave15SecondsForTheirBody) {
  GateFixture g;
  {
    auto applied = g.enable(quorlan::testing::FreeTCPPort());
    ASSERT_TRUE(applied) << applied.error().what();
  }
  ASSERT_TRUE(g.web->addSession("cookie-1", "key-1", passwordFP(g.f.m->WebUIConfig().Hash)));
  const ServeOptions options = g.web->webServeOptions();
  EXPECT_EQ(options.headerTimeout, kHeaderTimeout);
  EXPECT_TRUE(options.capLocal);
  struct Case {
    const char* what;
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds want;
  };
  const std::pair<std::string, std::string> page{"X-Quorlan-UI", "1"}, cookie{"Cookie", "ql_webui=cookie-1"},
      key{"X-Quorlan-Web-Key", "key-1"};
  const std::vector<Case> cases = {
      {"sign-in", "POST", "/api/webui/login", {page}, kWebGuestBodyTimeout},
      {"sign-in of a signed-in browser", "POST", "/api/webui/login", {page, cookie, key}, kWebGuestBodyTimeout},
      {"sign-out", "POST", "/api/webui/logout", {page, cookie, key}, kWebGuestBodyTimeout},
      {"API call without a session", "POST", "/api/settings", {page}, kWebGuestBodyTimeout},
      {"API call with the wrong key", "POST", "/api/settings", {page, cookie, {"X-Quorlan-Web-Key", "key-2"}},
       kWebGuestBodyTimeout},
      {"API call not from the page", "POST", "/api/settings", {cookie, key}, kWebGuestBodyTimeout},
      {"page", "POST", "/index.html", {page, cookie, key}, kWebGuestBodyTimeout},
      {"signed-in API call", "POST", "/api/settings", {page, cookie, key}, kBodyTimeout},
  };
  for (const auto& c : cases) {
    Request head;
    head.method = c.method;
    head.path = c.path;
    head.remoteAddr = "192.168.1.20:50000";
    head.host = "192.168.1.10:19091";
    head.headers.Add("Host", head.host);
    for (const auto& [name, value] : c.headers) head.headers.Add(name, value);
    const auto limit = options.bodyTimeoutFor ? options.bodyTimeoutFor(head) : options.bodyTimeout;
    EXPECT_EQ(limit, c.want) << c.what;
  }
}

TEST(WebGate, RepliesOnTheWebPort) {
  GateFixture g;
  const int port = quorlan::testing::FreeTCPPort();
  {
    auto applied = g.enable(port);
    ASSERT_TRUE(applied) << applied.error().what();
  }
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

TEST(WebLogin, LimiterSchedule) {
  using std::chrono::seconds;
  const Clock::time_point t0 = Clock::now();
  LoginLimiter lim;
  struct Step {
    const char* ip;
    bool fail;         // a wrong password, else only asked for the wait
    int at;            // seconds after t0
    int want;          // the wait in seconds
  };
  const Step steps[] = {
      {"192.168.1.20", false, 0, 0},  // never failed
      {"192.168.1.20", true, 0, 0},   {"192.168.1.20", true, 1, 0}, {"192.168.1.20", true, 2, 0},
      {"192.168.1.20", true, 3, 0},   {"192.168.1.20", true, 4, 30},  // the 5th locks for 30 s
      {"192.168.1.20", false, 14, 20},                                // still locked
      {"192.168.1.21", false, 14, 0},                                 // another source is not
      {"192.168.1.20", false, 34, 0},                                 // the lockout ran out
      {"192.168.1.20", true, 34, 60},  {"192.168.1.20", true, 94, 120}, {"192.168.1.20", true, 214, 240},
      {"192.168.1.20", true, 454, 480}, {"192.168.1.20", true, 934, 900},  // capped at 15 minutes
      {"192.168.1.20", true, 1834, 900},
      // Every loopback address is one source; an IPv6 source is its /64.
      {"127.0.0.1", true, 0, 0}, {"127.0.0.2", true, 0, 0}, {"::1", true, 0, 0}, {"::ffff:127.0.0.9", true, 0, 0},
      {"127.0.0.5", true, 0, 30},
      {"fd00::1", true, 0, 0}, {"fd00::2", true, 0, 0}, {"fd00::3", true, 0, 0}, {"fd00::4", true, 0, 0},
      {"fd00::ffff", true, 0, 30}, {"fd00:0:0:1::1", false, 0, 0},
  };
  for (const auto& s : steps) {
    const auto now = t0 + seconds(s.at);
    auto got = s.fail ? lim.fail(s.ip, now) : lim.wait(s.ip, now);
    EXPECT_EQ(got, seconds(s.want)) << s.ip << (s.fail ? " fails" : " waits") << " at " << s.at;
  }
  lim.success("192.168.1.20");
  EXPECT_EQ(lim.wait("192.168.1.20", t0 + seconds(1835)), seconds(0));
}

TEST(WebLogin, LimiterGlobalPause) {
  using std::chrono::seconds;
  const Clock::time_point t0 = Clock::now();
  LoginLimiter lim;
  auto ip = [](int i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); };
  for (int i = 0; i < 99; ++i) EXPECT_EQ(lim.fail(ip(i), t0 + seconds(i)), seconds(0)) << i;
  // The 100th wrong password within 10 minutes pauses every source that
  // failed before until the oldest one ages out.
  EXPECT_EQ(lim.fail(ip(99), t0 + seconds(100)), seconds(500));
  EXPECT_EQ(lim.wait(ip(5), t0 + seconds(100)), seconds(500));
  EXPECT_EQ(lim.wait(ip(5), t0 + seconds(599)), seconds(1));
  // A source that never failed waits as well; a failure recorded anyway
  // moves the pause on.
  EXPECT_EQ(lim.wait("192.168.7.7", t0 + seconds(200)), seconds(400));
  EXPECT_EQ(lim.fail("192.168.7.7", t0 + seconds(200)), seconds(401));  // the oldest now is t0+1
  EXPECT_EQ(lim.wait("192.168.7.8", t0 + seconds(601)), seconds(0));
  EXPECT_EQ(lim.wait(ip(5), t0 + seconds(601)), seconds(0));
  EXPECT_EQ(lim.wait(ip(5), t0 + seconds(1000)), seconds(0));
}

// At most 1024 sources are recorded, and a record is never dropped to make
// room while it still holds its source back: 1,100 sources in distinct /64s
// failing after a source one failure short of a lockout and after a locked one
// take the free slots, the rest wait for a slot, and both records stay until
// their last failure is an hour old.
TEST(WebLogin, LimiterNeverEvictsARecordInForce) {
  using std::chrono::seconds;
  const Clock::time_point t0 = Clock::now();
  LoginLimiter lim;
  auto net = [](int i) { return fmt::format("fd00:0:0:{:x}::1", i); };
  const std::string fourFails = "192.168.5.4";
  const std::string locked = "192.168.5.5";
  const std::string fresh = "192.168.9.9";
  for (int i = 0; i < 4; ++i) (void)lim.fail(fourFails, t0);
  for (int i = 0; i < 5; ++i) (void)lim.fail(locked, t0);  // locked until t0+30
  for (int i = 0; i < 1100; ++i) (void)lim.fail(net(i), t0 + seconds(40));
  EXPECT_EQ(lim.sources(), LoginLimiter::kMaxSources);

  struct Step {
    std::string ip;
    bool fail;        // a wrong password, else only asked for the wait
    int at;           // seconds after t0
    int want;         // the wait in seconds
    const char* why;
  };
  const Step steps[] = {
      {net(5), false, 100, 540, "the pause (until t0+640) holds a recorded source"},
      {net(1099), false, 700, 2900, "no slot: waits for the records of t0 to run out at t0+3600"},
      {fresh, false, 700, 2900, "no slot for one never seen either"},
      {fourFails, false, 700, 0, "its record allows one more try"},
      {fourFails, true, 700, 30, "and its 5th failure locks"},
      {locked, false, 700, 0, "its lockout ran out"},
      {locked, true, 700, 60, "its 6th failure locks for 60 s"},
      {net(1099), true, 700, 2940, "a failure without a slot waits for the first slot (t0+3640)"},
      {net(0), false, 3639, 0, "recorded and not locked"},
      {fresh, false, 3639, 1, "still no slot"},
      {fresh, false, 3640, 0, "records an hour old make room"},
      {fresh, true, 3640, 0, "and its first failure is recorded"},
      {fourFails, true, 3640, 60, "still recorded: its 6th failure"},
      {locked, true, 3640, 120, "still recorded: its 7th failure"},
  };
  for (const auto& s : steps) {
    const auto now = t0 + seconds(s.at);
    auto got = s.fail ? lim.fail(s.ip, now) : lim.wait(s.ip, now);
    EXPECT_EQ(got, seconds(s.want)) << s.ip << (s.fail ? " fails" : " waits") << " at " << s.at << ": " << s.why;
  }
  EXPECT_EQ(lim.sources(), 3u);
}

// A sign-in's cookie token (from Set-Cookie) and key (from the body).
struct SignIn {
  int status = 0;
  std::string cookie;
  std::string key;
  Reply reply;
};

SignIn signIn(int port, const std::string& password) {
  SignIn s;
  s.reply = curl(port, "POST", "/api/webui/login", {"X-Quorlan-UI: 1", "Content-Type: application/json"},
                 Json{{"password", password}}.dump());
  s.status = s.reply.status;
  const std::string& set = s.reply.headers["set-cookie"];
  if (set.starts_with("ql_webui=")) s.cookie = set.substr(9, set.find(';') - 9);
  if (auto body = ParseFirstJson(s.reply.body); body && body->contains("key")) s.key = (*body)["key"];
  return s;
}

int apiStatus(int port, const std::vector<std::string>& extra) {
  std::vector<std::string> headers = {"X-Quorlan-UI: 1"};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return curl(port, "GET", "/api/status", headers).status;
}

TEST(WebLogin, SignInSessionsAndSignOut) {
  GateFixture g;
  const int port = quorlan::testing::FreeTCPPort();
  {
    auto applied = g.enable(port);
    ASSERT_TRUE(applied) << applied.error().what();
  }
  const std::string file = g.f.dir / "state/webui_sessions.json";

  struct Bad {
    std::string method;
    std::string body;
    int status;
    std::string error;
  };
  const Bad bad[] = {
      {"GET", "", 405, "method not allowed"},
      {"POST", "{", 400, "请求格式错误"},
      {"POST", "{\"password\":5}", 400, "请求格式错误"},
      {"POST", "{}", 400, "请输入网页密码"},
      {"POST", "{\"password\":\"wrong-password\"}", 403, "网页密码错误"},
  };
  for (const auto& b : bad) {
    Reply r = curl(port, b.method, "/api/webui/login", {"X-Quorlan-UI: 1"}, b.body);
    EXPECT_EQ(r.status, b.status) << b.body;
    EXPECT_EQ(ParseFirstJson(r.body).value_or(Json())["error"], b.error) << b.body;
    if (b.status == 405) {
      EXPECT_EQ(r.headers["allow"], "POST");
    }
  }

  SignIn s = signIn(port, kPassword);
  ASSERT_EQ(s.status, 200) << s.reply.body;
  EXPECT_EQ(s.reply.headers["set-cookie"],
            "ql_webui=" + s.cookie + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Strict");
  EXPECT_EQ(s.cookie.size(), 48u);
  EXPECT_EQ(s.key.size(), 48u);
  EXPECT_NE(s.cookie, s.key);

  const std::string cookie = "Cookie: ql_webui=" + s.cookie;
  const std::string key = "X-Quorlan-Web-Key: " + s.key;
  EXPECT_EQ(apiStatus(port, {cookie, key}), 200);
  EXPECT_EQ(apiStatus(port, {"Cookie: other=1; ql_webui=forged; ql_webui=" + s.cookie, key}), 200);
  EXPECT_EQ(apiStatus(port, {cookie}), 401);
  EXPECT_EQ(apiStatus(port, {key}), 401);
  EXPECT_EQ(apiStatus(port, {cookie, "X-Quorlan-Web-Key: " + s.cookie}), 401);
  EXPECT_EQ(apiStatus(port, {"Cookie: ql_webui=" + s.key, key}), 401);

  // The file keeps digests only, readable by the owner alone.
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = store::ReadFile(file).value_or("");
  EXPECT_NE(text.find(tokenKey(s.cookie)), std::string::npos) << text;
  EXPECT_NE(text.find(keyHash(s.key)), std::string::npos) << text;
  EXPECT_EQ(text.find(s.cookie), std::string::npos) << text;
  EXPECT_EQ(text.find(s.key), std::string::npos) << text;

  // Signing out ends the session; the last one takes the file along.
  Reply out = curl(port, "POST", "/api/webui/logout", {"X-Quorlan-UI: 1", cookie});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.headers["set-cookie"], "ql_webui=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(apiStatus(port, {cookie, key}), 401);
  EXPECT_NE(::stat(file.c_str(), &st), 0);

  // A new password signs every browser out.
  s = signIn(port, kPassword);
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(apiStatus(port, {"Cookie: ql_webui=" + s.cookie, "X-Quorlan-Web-Key: " + s.key}), 200);
  webUIReq change;
  change.password = std::string(kPassword) + "-new";
  {
    auto applied = g.apply(change);
    ASSERT_TRUE(applied) << applied.error().what();
  }
  EXPECT_EQ(apiStatus(port, {"Cookie: ql_webui=" + s.cookie, "X-Quorlan-Web-Key: " + s.key}), 401);
  EXPECT_EQ(g.web->sessionCount(), 0u);
  EXPECT_NE(::stat(file.c_str(), &st), 0);
}

TEST(WebLogin, WrongPasswordsLockTheSourceOut) {
  GateFixture g;
  const int port = quorlan::testing::FreeTCPPort();
  {
    auto applied = g.enable(port);
    ASSERT_TRUE(applied) << applied.error().what();
  }
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(signIn(port, "wrong-password").status, 403) << i;
  SignIn fifth = signIn(port, "wrong-password");
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.reply.headers["retry-after"], "30");
  EXPECT_EQ(ParseFirstJson(fifth.reply.body).value_or(Json()),
            (Json{{"error", "密码错误次数过多，请 30 秒后再试"}, {"retry_after", 30}}));
  // Locked: even the right password waits.
  SignIn locked = signIn(port, kPassword);
  EXPECT_EQ(locked.status, 429);
  EXPECT_TRUE(locked.cookie.empty());
}

TEST(WebSessions, BoundedExpiringAndReloaded) {
  GateFixture g;
  const int port = quorlan::testing::FreeTCPPort();
  {
    auto applied = g.enable(port);
    ASSERT_TRUE(applied) << applied.error().what();
  }
  int64_t now = ::time(nullptr);
  g.web->setClock([&now] { return now; });
  const std::string fp = passwordFP(g.f.m->WebUIConfig().Hash);
  EXPECT_FALSE(g.web->addSession("c-stale", "k-stale", passwordFP("another hash")));
  for (int i = 0; i < 33; ++i) {
    ++now;
    ASSERT_TRUE(g.web->addSession("cookie-" + std::to_string(i), "key-" + std::to_string(i), fp));
  }
  EXPECT_EQ(g.web->sessionCount(), kMaxWebSessions);
  auto ok = [&](int i) {
    Request req;
    req.headers.Set("Cookie", "ql_webui=cookie-" + std::to_string(i));
    req.headers.Set("X-Quorlan-Web-Key", "key-" + std::to_string(i));
    return g.web->webSessionOK(req);
  };
  EXPECT_FALSE(ok(0));  // the 33rd evicted the one that expires first
  EXPECT_TRUE(ok(1));
  EXPECT_TRUE(ok(32));

  // Sessions survive a restart through the file; expired ones do not.
  const std::string file = g.f.dir / "state/webui_sessions.json";
  {
    WebUI again(*g.f.m);
    again.setClock([&now] { return now; });
    EXPECT_EQ(again.sessionCount(), kMaxWebSessions);
  }
  now += kWebSessionLife - 2;  // cookie-1 .. cookie-30 have run out (exp <= now)
  EXPECT_FALSE(ok(30));
  EXPECT_TRUE(ok(31));
  ASSERT_TRUE(g.web->addSession("cookie-x", "key-x", fp));
  EXPECT_EQ(g.web->sessionCount(), 3u);

  // A corrupt file starts empty.
  ASSERT_TRUE(store::WriteFile(file, "{not json", 0600));
  WebUI corrupt(*g.f.m);
  EXPECT_EQ(corrupt.sessionCount(), 0u);
}


// A stored hash of kPassword whose check takes most of a second or more: with it a
// verification is still running while other requests arrive.
std::string hashWith(int iterations) {
  const std::string salt = "test-salt-16byte";
  auto key = passhash::Key(kPassword, salt, iterations, passhash::kKeyBytes);
  EXPECT_TRUE(key);
  return fmt::format("pbkdf2-sha256${}${}${}", iterations, Base64RawEncode(salt), Base64RawEncode(key.value_or("")));
}
std::string slowHash() { return hashWith(1500000); }

// A sign-in sent on a raw connection that is closed after `holdFor`, before
// any reply.
void signInAndLeave(int port, const std::string& password, std::chrono::milliseconds holdFor) {
  int fd = dial(port);
  ASSERT_GE(fd, 0);
  const std::string body = Json{{"password", password}}.dump();
  const std::string req = "POST /api/webui/login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quorlan-UI: 1\r\n"
                          "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::this_thread::sleep_for(holdFor);
  ::close(fd);
}

// Passwords are checked one at a time: two sign-ins at once are answered a
// whole check apart, and a sign-in that arrives while another is being
// checked waits for the slot and gives up unchecked when its client leaves
// meanwhile (its wrong password is never counted against the source).
TEST(WebLogin, OneVerificationAtATime) {
  GateFixture g;
  const int port = quorlan::testing::FreeTCPPort();
  {
    auto applied = g.enable(port);
    ASSERT_TRUE(applied) << applied.error().what();
  }
  const std::string fastHash = g.f.m->WebUIConfig().Hash;
  ASSERT_TRUE(g.f.m->SaveWebUI(true, port, slowHash()));

  std::atomic<int64_t> doneA{0}, doneB{0};
  const auto t0 = Clock::now();
  auto timed = [&](std::atomic<int64_t>& done) {
    EXPECT_EQ(signIn(port, kPassword).status, 200);
    done = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  };
  std::thread a(timed, std::ref(doneA)), b(timed, std::ref(doneB));
  a.join();
  b.join();
  const int64_t firstDone = std::min(doneA.load(), doneB.load());
  const int64_t secondDone = std::max(doneA.load(), doneB.load());
  EXPECT_GE(secondDone - firstDone, firstDone / 2) << firstDone << " ms, then " << secondDone << " ms";
  ASSERT_GT(firstDone, 400) << "the slow hash was checked too fast to hold the slot";

  std::thread first([&] { EXPECT_EQ(signIn(port, "wrong-password").status, 403); });
  std::this_thread::sleep_for(100ms);
  signInAndLeave(port, "another-wrong-password", 150ms);
  first.join();
  std::this_thread::sleep_for(300ms);
  // One failure so far: three more are answered 403, the fifth locks out.
  ASSERT_TRUE(g.f.m->SaveWebUI(true, port, fastHash));
  for (int i = 2; i <= 4; ++i) EXPECT_EQ(signIn(port, "wrong-password").status, 403) << "failure " << i;
  EXPECT_EQ(signIn(port, "wrong-password").status, 429);
}

// A sign-in from `remote` ("ip:port") straight into the handler.
Response signInFrom(WebUI& web, const std::string& remote, const std::string& password) {
  Request req;
  req.method = "POST";
  req.path = "/api/webui/login";
  req.remoteAddr = remote;
  req.body = Json{{"password", password}}.dump();
  Response res;
  web.handleWebLogin(req, res);
  return res;
}

// While the pause holds no password is checked, whoever asks: 1,100 sources
// in distinct /64s, each trying twice, get their 100 wrong passwords checked
// until the pause starts and nothing after it, the right password included.
TEST(WebLogin, PauseChecksNoPasswordFromAnySource) {
  GateFixture g;
  const int port = quorlan::testing::FreeTCPPort();
  {
    auto applied = g.enable(port);
    ASSERT_TRUE(applied) << applied.error().what();
  }
  ASSERT_TRUE(g.f.m->SaveWebUI(true, port, hashWith(1000)));
  int checks = 0;  // the handler runs on this thread
  g.web->setVerify([&checks](std::string_view password, std::string_view stored) {
    ++checks;
    return passhash::Verify(password, stored);
  });
  auto source = [](int i) { return fmt::format("[fd00:0:0:{:x}::1]:40000", i); };
  auto refused = [](const Response& res) {
    auto body = ParseFirstJson(res.body).value_or(Json());
    const int64_t after = body.value("retry_after", int64_t{0});
    return res.status == 429 && after >= 1 && after <= 600 && res.headers.Get("Retry-After") == std::to_string(after);
  };

  for (int i = 0; i < 99; ++i) ASSERT_EQ(signInFrom(*g.web, source(i), "wrong-password").status, 403) << i;
  EXPECT_TRUE(refused(signInFrom(*g.web, source(99), "wrong-password")));  // the 100th starts the pause
  ASSERT_EQ(checks, 100);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 1100; ++i) {
      ASSERT_TRUE(refused(signInFrom(*g.web, source(i), "wrong-password"))) << "round " << round << ", source " << i;
      ASSERT_EQ(checks, 100) << "checked during the pause: round " << round << ", source " << i;
    }
  }
  const Response right = signInFrom(*g.web, source(1100), kPassword);
  EXPECT_TRUE(refused(right));
  EXPECT_FALSE(right.headers.Has("Set-Cookie"));
  EXPECT_EQ(checks, 100);
}

// A session cookie past its 7 days is refused on the web port, though the
// browser still sends it with the right key.
TEST(WebSessions, ExpiredCookieRefusedOnTheWebPort) {
  GateFixture g;
  const int port = quorlan::testing::FreeTCPPort();
  {
    auto applied = g.enable(port);
    ASSERT_TRUE(applied) << applied.error().what();
  }
  std::atomic<int64_t> now{::time(nullptr)};
  g.web->setClock([&now] { return now.load(); });
  SignIn s = signIn(port, kPassword);
  ASSERT_EQ(s.status, 200) << s.reply.body;
  const std::vector<std::string> creds = {"Cookie: ql_webui=" + s.cookie, "X-Quorlan-Web-Key: " + s.key};
  now += kWebSessionLife - 1;
  EXPECT_EQ(apiStatus(port, creds), 200);
  now += 1;
  std::vector<std::string> headers = {"X-Quorlan-UI: 1"};
  headers.insert(headers.end(), creds.begin(), creds.end());
  Reply r = curl(port, "GET", "/api/status", headers);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(ParseFirstJson(r.body).value_or(Json()), (Json{{"error", "webui_login_required"}}));
}

// Switched on, off and on again while browsers keep calling: the calls that
// land while it is off find the port closed, a sign-in being checked when it
// goes off makes no session, and after it is on again calls are answered.
TEST(WebUIListener, SwitchedOnOffAndOnWhileRequestsRun) {
  GateFixture g;
  const int port = quorlan::testing::FreeTCPPort();
  {
    auto applied = g.enable(port);
    ASSERT_TRUE(applied) << applied.error().what();
  }
  SignIn s = signIn(port, kPassword);
  ASSERT_EQ(s.status, 200);
  const std::vector<std::string> creds = {"Cookie: ql_webui=" + s.cookie, "X-Quorlan-Web-Key: " + s.key};
  ASSERT_TRUE(g.f.m->SaveWebUI(true, port, slowHash()));
  // Changing the stored hash behind the listener's back signs nobody out by
  // itself, but sessions follow the hash's fingerprint.
  s = signIn(port, kPassword);
  ASSERT_EQ(s.status, 200);
  const std::vector<std::string> fresh = {"Cookie: ql_webui=" + s.cookie, "X-Quorlan-Web-Key: " + s.key};

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, refused{0};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 3; ++i) {
    pollers.emplace_back([&] {
      while (!stop) {
        int status = apiStatus(port, fresh);
        (status == 200 ? answered : refused)++;
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  Reply during;
  std::thread slowSignIn([&] { during = signIn(port, kPassword).reply; });
  std::this_thread::sleep_for(200ms);  // the check is under way

  webUIReq off;
  off.enabled = false;
  const auto t0 = Clock::now();
  {
    auto applied = g.apply(off);
    ASSERT_TRUE(applied) << applied.error().what();
  }
  EXPECT_LT(Clock::now() - t0, 5s);
  slowSignIn.join();
  EXPECT_NE(during.status, 200) << during.body;
  EXPECT_EQ(g.web->sessionCount(), 0u);
  EXPECT_EQ(dial(port), -1);
  const int answeredWhileOn = answered;
  EXPECT_GT(answeredWhileOn, 0);

  webUIReq on;
  on.enabled = true;
  on.password = kPassword;  // switching off signed every browser out; a fresh hash
  {
    auto applied = g.apply(on);
    ASSERT_TRUE(applied) << applied.error().what();
  }
  s = signIn(port, kPassword);
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(apiStatus(port, {"Cookie: ql_webui=" + s.cookie, "X-Quorlan-Web-Key: " + s.key}), 200);
  std::this_thread::sleep_for(300ms);
  stop = true;
  for (auto& t : pollers) t.join();
  EXPECT_GT(refused.load(), 0) << "the pollers' old session ends with the web UI switched off";
  EXPECT_EQ(apiStatus(port, fresh), 401);
  EXPECT_EQ(apiStatus(port, creds), 401);
  EXPECT_TRUE(g.f.m->WebUIStatus().listening);
}

}  // namespace
}  // namespace quorlan::httpapi
