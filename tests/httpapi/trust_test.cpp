// Caller trust: the status and body every door gives each kind of caller,
// the local key and its bridge rule, and the LAN handler's branches.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/random.h"
#include "fixture.h"
#include "httpapi/doors/trust.h"
#include "store/store.h"
#include "support/namespace.h"
#include "support/other_user.h"
#include "support/tempdir.h"

namespace quorlan::httpapi {
namespace {

using namespace std::chrono_literals;
using testing::bodyJSON;
using testing::call;
using testing::Call;
using testing::FakeManager;
namespace fs = std::filesystem;

using quorlan::testing::TempDir;

// Builds a LAN handler with only the moved branch set for the given edition, leaving the dashboard
// directory, secret check and core unset; the router and NAS doors and the bare-handler checks
// reuse it.
Handler movedLAN(platform::Edition edition) {
  LANOptions o;
  o.moved = MovedHandler(edition);
  return LANHandler(std::move(o));
}

// Each value is one way a request reaches the server; editionOf and TrustTest::door map it to the
// edition and handler chain that door runs.
enum class Door { RouterPort, AddrListener, NASPort, NASGateway, ServerSocket };

// Used only to prefix the SCOPED_TRACE of the matrix, so a failing row names its door.
const char* doorName(Door d) {
  switch (d) {
    case Door::RouterPort: return "router port";
    case Door::AddrListener: return "-addr listener";
    case Door::NASPort: return "NAS port";
    case Door::NASGateway: return "NAS gateway";
    case Door::ServerSocket: return "control socket";
  }
  return "";
}

// Router port and -addr listener run as OpenWrt, both NAS doors as FnOS and the control socket as
// Server; make and doorLimit both take this edition, so a row's server and its limiter agree.
platform::Edition editionOf(Door d) {
  switch (d) {
    case Door::RouterPort:
    case Door::AddrListener: return platform::Edition::OpenWrt;
    case Door::NASPort:
    case Door::NASGateway: return platform::Edition::FnOS;
    case Door::ServerSocket: return platform::Edition::Server;
  }
  return platform::Edition::OpenWrt;
}

// Drawn once when the binary loads; SetUp publishes it before every TrustTest and kWithKey embeds
// it, so rows that present "local_key" carry the published key.
const std::string kKey = randToken();
// The matrix compares these texts exactly after dropping one trailing newline, so any change in
// field order or spacing fails a row.
const std::string kLuciHint = R"({"error":"control API is local-only; use LuCI"})";
const std::string kUnauthorized = R"({"error":"unauthorized"})";
const std::string kForbidden = R"({"error":"forbidden"})";
const std::string kOK = R"({"ok":true})";
const std::string kOpenTrusted = R"({"open":true,"authorized":true})";
const std::string kOpenUntrusted = R"({"open":true,"authorized":false})";
const std::string kNotAdmin = R"({"error":"仅飞牛管理员可以使用 Quorlan"})";
const std::string kSSHHint = R"({"error":"请通过 http://127.0.0.1:\u003c端口\u003e/ 访问（SSH 隧道）"})";

// One expectation of the matrix: a request sent through one door, and the status and body it must
// get back.
struct Row {
  Door door;
  std::string what;
  Call call;
  int status;
  std::string body;  // exact body without the newline; "html:<text>" = HTML containing text
};

// Builds a TCP call: remote is the peer address that loopback checks read, and host is the Host
// header, which is checked on its own.
Call req(std::string method, std::string target, std::string remote, std::string host,
         std::vector<std::pair<std::string, std::string>> headers = {}) {
  Call c;
  c.method = std::move(method);
  c.target = std::move(target);
  c.remote = std::move(remote);
  c.host = std::move(host);
  c.headers = std::move(headers);
  return c;
}

Call sock(std::string method, std::string target, std::string host,
          std::vector<std::pair<std::string, std::string>> headers = {}) {
  // Socket calls carry "@" as the peer, which isLoopback rejects, so trust on the socket doors
  // cannot come from the peer address.
  Call c = req(std::move(method), std::move(target), "@", std::move(host), std::move(headers));
  c.transport = Transport::Unix;
  return c;
}

// kLo is a loopback peer and kLAN a private-network peer; the ports carry no meaning.
const std::string kLo = "127.0.0.1:41000";
const std::string kLAN = "192.168.1.20:41000";
// Presents the key exactly once; rows that need it twice or wrong build their own query.
const std::string kWithKey = "?local_key=" + kKey;
// kUI is the marker the control socket and gateway require on API routes, and kAdmin the fnOS
// admin marker the gateway requires.
const std::pair<std::string, std::string> kUI{"X-Quorlan-UI", "1"};
const std::pair<std::string, std::string> kAdmin{"X-Trim-Isadmin", "true"};
std::pair<std::string, std::string> site(std::string v) { return {"Sec-Fetch-Site", std::move(v)}; }
std::pair<std::string, std::string> cookie(const std::string& token) { return {"Cookie", "ql_sess=" + token}; }

// Each test gets a fresh temporary directory holding www/index.html and a fresh FakeManager, while
// the published local key is process-wide.
class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::quietLogs();
    // Publishes the key with no bridge files to watch; the "loopback without key" row expects 401,
    // so such a key is required.
    PublishLocalKey(std::make_shared<LocalKey>(kKey, std::vector<std::string>{}));
    fs::create_directories(fs::path(dir.path()) / "www");
    // The static page that every "<p>page</p>" expectation reads back through the server's static
    // directory.
    std::ofstream(fs::path(dir.path()) / "www" / "index.html") << "<p>page</p>";
  }

  // Builds a server with three test routes: an open route that reports whether the caller is
  // authorized, a POST-only authorized route, and an open POST login that issues a session cookie.
  std::unique_ptr<Server> make(platform::Edition edition) {
    ServerOptions o;
    o.edition = edition;
    o.staticDir = (fs::path(dir.path()) / "www").string();
    auto s = std::make_unique<Server>(mgr, o);
    // The lambda holds the raw server pointer, so the returned unique_ptr must stay alive while
    // its handlers are called, as each test keeps it.
    s->AddRoute("/api/t/open", MethodRule::Any, CallerClass::Open, [s = s.get()](Request& r, Response& res) {
      writeJSON(res, 200, Json{{"open", true}, {"authorized", s->authorized(r)}});
    });
    s->AddRoute("/api/t/auth", MethodRule::PostOnly, CallerClass::Authorized,
                [](Request&, Response& res) { writeJSON(res, 200, Json{{"ok", true}}); });
    s->AddRoute("/api/t/login", MethodRule::PostOnly, CallerClass::Open, [s = s.get()](Request&, Response& res) {
      s->setSession(res);
      writeJSON(res, 200, Json{{"ok", true}});
    });
    return s;
  }

  // Each branch reproduces one door's chain: the router port splits between the full server and
  // the moved LAN handler, and the NAS port is the LAN handler alone. The gateway strips
  // "/app/quorlan/" and the control socket uses the local handler.
  Handler door(Door d, Server& s) {
    switch (d) {
      case Door::RouterPort:
        return RouterSplit(s.Handler(), movedLAN(platform::Edition::OpenWrt));
      case Door::AddrListener: return s.Handler();
      case Door::NASPort: return movedLAN(platform::Edition::FnOS);
      case Door::NASGateway: return s.GatewayHandler("/app/quorlan/");
      case Door::ServerSocket: return s.LocalHandler();
    }
    return {};
  }

  // The body limiter that goes with each door.
  BodyLimiter doorLimit(Door d, Server& s) {
    // Built for every door because editionOf gives each one an edition, though only the router and
    // NAS limiters use it.
    LANOptions lan;
    lan.moved = MovedHandler(editionOf(d));
    switch (d) {
      // Composed like the handler of the same door, so each head is measured by the branch that
      // would answer it.
      case Door::RouterPort: return RouterSplitLimiter(s.BodyLimiter(), LANBodyLimiter(lan));
      case Door::AddrListener: return s.BodyLimiter();
      case Door::NASPort: return LANBodyLimiter(lan);
      case Door::NASGateway: return s.GatewayBodyLimiter("/app/quorlan/");
      case Door::ServerSocket: return s.LocalBodyLimiter();
    }
    return {};
  }

  TempDir dir;
  FakeManager mgr;
};

TEST_F(TrustTest, Matrix) {
  // The status body embeds the build version, so it is built at run time rather than held as a
  // constant.
  const std::string moved = std::string(R"({"version":")") + platform::kVersion + R"(","ui_moved":true})";
  // Each group varies one input a door might trust: peer address, Host, the key's presence, count
  // and value, the admin and UI headers, and Sec-Fetch-Site.
  std::vector<Row> rows = {
      // Router LAN port behind the split.
      {Door::RouterPort, "loopback with key", req("POST", "/api/t/auth" + kWithKey, kLo, "127.0.0.1:9091"), 200, kOK},
      {Door::RouterPort, "localhost name", req("POST", "/api/t/auth" + kWithKey, kLo, "localhost:9091"), 200, kOK},
      {Door::RouterPort, "ipv6 loopback", req("POST", "/api/t/auth" + kWithKey, "[::1]:41000", "[::1]:9091"), 200, kOK},
      {Door::RouterPort, "open route, trusted", req("GET", "/api/t/open" + kWithKey, kLo, "127.0.0.1:9091"), 200, kOpenTrusted},
      {Door::RouterPort, "loopback without key", req("POST", "/api/t/auth", kLo, "127.0.0.1:9091"), 401, kLuciHint},
      {Door::RouterPort, "wrong key", req("POST", "/api/t/auth?local_key=" + randToken(), kLo, "127.0.0.1"), 401, kLuciHint},
      {Door::RouterPort, "key twice", req("POST", "/api/t/auth" + kWithKey + "&local_key=" + kKey, kLo, "127.0.0.1"), 401, kLuciHint},
      {Door::RouterPort, "foreign Host with key", req("POST", "/api/t/auth" + kWithKey, kLo, "192.168.1.1:9091"), 401, kLuciHint},
      {Door::RouterPort, "LAN caller with key", req("POST", "/api/t/auth" + kWithKey, kLAN, "127.0.0.1:9091"), 401, kLuciHint},
      {Door::RouterPort, "LAN open route", req("GET", "/api/t/open", kLAN, "192.168.1.1:9091"), 401, kLuciHint},
      {Door::RouterPort, "LAN status", req("GET", "/api/status", kLAN, "192.168.1.1:9091"), 200, moved},
      {Door::RouterPort, "LAN page", req("GET", "/", kLAN, "192.168.1.1:9091"), 200, "html:Quorlan 界面已迁移"},
      {Door::RouterPort, "LAN index", req("GET", "/index.html", kLAN, "192.168.1.1:9091"), 200, "html:LuCI"},
      // The -addr listener: the full tree, no split.
      {Door::AddrListener, "LAN caller", req("POST", "/api/t/auth", kLAN, "10.1.1.1:9999"), 401, kUnauthorized},
      {Door::AddrListener, "LAN open route", req("GET", "/api/t/open", kLAN, "10.1.1.1:9999"), 200, kOpenUntrusted},
      {Door::AddrListener, "loopback with key", req("POST", "/api/t/auth" + kWithKey, kLo, "127.0.0.1:9999"), 200, kOK},
      {Door::AddrListener, "flat", req("POST", "/api/t/auth?flat=1", kLAN, "10.1.1.1:9999"), 200, kUnauthorized},
      // NAS LAN port: the LAN handler alone, loopback or not.
      {Door::NASPort, "loopback with key", req("POST", "/api/t/auth" + kWithKey, kLo, "127.0.0.1:9091"), 401, kLuciHint},
      {Door::NASPort, "status", req("GET", "/api/status", kLo, "127.0.0.1:9091"), 200, moved},
      {Door::NASPort, "page", req("GET", "/", kLAN, "nas:9091"), 200, "html:请在飞牛桌面打开 Quorlan"},
      // fnOS gateway socket.
      {Door::NASGateway, "admin", sock("POST", "/app/quorlan/api/t/auth", "nas", {kAdmin, kUI}), 200, kOK},
      {Door::NASGateway, "admin open", sock("GET", "/app/quorlan/api/t/open", "nas", {kAdmin, kUI}), 200, kOpenTrusted},
      {Door::NASGateway, "admin same-origin", sock("POST", "/app/quorlan/api/t/auth", "nas", {kAdmin, kUI, site("same-origin")}), 200, kOK},
      {Door::NASGateway, "admin typed address", sock("POST", "/app/quorlan/api/t/auth", "nas", {kAdmin, kUI, site("none")}), 403, kForbidden},
      {Door::NASGateway, "admin cross-site", sock("POST", "/app/quorlan/api/t/auth", "nas", {kAdmin, kUI, site("cross-site")}), 403, kForbidden},
      {Door::NASGateway, "admin without UI header", sock("POST", "/app/quorlan/api/t/auth", "nas", {kAdmin}), 403, kForbidden},
      {Door::NASGateway, "no admin header", sock("POST", "/app/quorlan/api/t/auth", "nas", {kUI}), 403, kNotAdmin},
      {Door::NASGateway, "admin false", sock("POST", "/app/quorlan/api/t/auth", "nas", {{"X-Trim-Isadmin", "false"}, kUI}), 403, kNotAdmin},
      {Door::NASGateway, "admin twice", sock("POST", "/app/quorlan/api/t/auth", "nas", {kAdmin, kAdmin, kUI}), 403, kNotAdmin},
      {Door::NASGateway, "no admin, page", sock("GET", "/app/quorlan/", "nas", {}), 403, "html:只有飞牛管理员账号可以使用"},
      {Door::NASGateway, "no admin, api deeper", sock("GET", "/x/api/y", "nas", {}), 403, kNotAdmin},
      {Door::NASGateway, "admin page", sock("GET", "/app/quorlan/", "nas", {kAdmin}), 200, "<p>page</p>"},
      // Server control socket.
      {Door::ServerSocket, "localhost", sock("POST", "/api/t/auth", "localhost", {kUI}), 200, kOK},
      {Door::ServerSocket, "quorlan", sock("POST", "/api/t/auth", "quorlan", {kUI}), 200, kOK},
      {Door::ServerSocket, "tunnel port", sock("POST", "/api/t/auth", "127.0.0.1:8080", {kUI}), 200, kOK},
      {Door::ServerSocket, "ipv6 tunnel", sock("POST", "/api/t/auth", "[::1]:8080", {kUI}), 200, kOK},
      {Door::ServerSocket, "open route", sock("GET", "/api/t/open", "localhost", {kUI}), 200, kOpenTrusted},
      {Door::ServerSocket, "typed address", sock("POST", "/api/t/auth", "localhost", {kUI, site("none")}), 200, kOK},
      {Door::ServerSocket, "same-origin", sock("POST", "/api/t/auth", "localhost", {kUI, site("same-origin")}), 200, kOK},
      {Door::ServerSocket, "cross-site", sock("GET", "/api/t/open", "localhost", {kUI, site("cross-site")}), 403, kForbidden},
      {Door::ServerSocket, "same-site", sock("POST", "/api/t/auth", "localhost", {kUI, site("same-site")}), 403, kForbidden},
      {Door::ServerSocket, "no UI header", sock("GET", "/api/t/open", "localhost", {}), 403, kForbidden},
      {Door::ServerSocket, "UI header 0", sock("POST", "/api/t/auth", "localhost", {{"X-Quorlan-UI", "0"}}), 403, kForbidden},
      {Door::ServerSocket, "LAN host name", sock("GET", "/", "192.168.1.5", {kUI}), 403, kSSHHint},
      {Door::ServerSocket, "LAN host name api", sock("POST", "/api/t/auth", "192.168.1.5:80", {kUI}), 403, kSSHHint},
      {Door::ServerSocket, "no host", sock("GET", "/api/t/open", "", {kUI}), 403, kSSHHint},
      {Door::ServerSocket, "cross-site page", sock("GET", "/", "localhost", {site("cross-site")}), 200, "<p>page</p>"},
  };
  // The body each door lets the request bring, decided from its head before
  // any of it is read: the route's whole limit for a trusted caller, 64 KiB
  // for anyone else, nothing where the answer does not take a body (pages,
  // refusals).
  auto bodyFor = [](const Row& row) -> size_t {
    // Refusals and redirects take no body, and so does kUnauthorized even at status 200: the
    // "flat" row answers 200 with that body and must still read nothing.
    if (row.status >= 300 || row.body == kUnauthorized) return 0;
    // A 200 from the authorized route, or the open route saying authorized:true, marks a trusted
    // caller, who gets the route's whole limit.
    if (row.body == kOK || row.body == kOpenTrusted) return kAPIBodyLimit;
    // The open route answering authorized:false marks an untrusted caller, capped at
    // kUntrustedBodyLimit, the 64 KiB above.
    if (row.body == kOpenUntrusted) return kUntrustedBodyLimit;
    // The remaining 200s are pages and the moved status, which read no body.
    return 0;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(doorName(row.door)) + ": " + row.what);
    // A new server for each row, so a session or route state left by one row cannot change the
    // next.
    auto s = make(editionOf(row.door));
    // The limiter sees only the head, as it would before the body is read, and its verdict must
    // match the answer the handler then gives.
    EXPECT_EQ(doorLimit(row.door, *s)(testing::makeRequest(row.call)), bodyFor(row));
    auto res = call(door(row.door, *s), row.call);
    EXPECT_EQ(res.status, row.status);
    // Rows marked "html:" check the content type and a substring, because the pages carry more
    // markup than the test pins.
    if (row.body.rfind("html:", 0) == 0) {
      EXPECT_EQ(res.headers.Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(res.body.find(row.body.substr(5)), std::string::npos) << res.body;
    } else {
      std::string body = res.body;
      // JSON answers end in a newline; dropping one lets rows hold the bare text.
      if (!body.empty() && body.back() == '\n') body.pop_back();
      EXPECT_EQ(body, row.body);
    }
  }
}

// Every Host, X-Quorlan-UI and Sec-Fetch-Site combination on the control
// socket, for a page, an open route and an authorized one.
TEST_F(TrustTest, ControlSocketCombinations) {
  auto s = make(platform::Edition::Server);
  auto h = door(Door::ServerSocket, *s);
  // Each Host is paired with whether the socket accepts it as local: loopback literals with any
  // port, "localhost" and "quorlan" pass, while a LAN address, "quorlan.lan" and an empty Host do
  // not.
  const std::vector<std::pair<std::string, bool>> hosts = {
      {"localhost", true}, {"127.0.0.1:8080", true}, {"[::1]:9", true},   {"quorlan", true},
      {"192.168.1.5", false}, {"quorlan.lan", false}, {"", false}};
  // An empty value leaves the header out; only "1" passes on API routes.
  const std::vector<std::string> uis = {"", "1", "0"};
  // An empty value omits Sec-Fetch-Site; "none" and "same-origin" pass, while "same-site" and
  // "cross-site" are refused on API routes.
  const std::vector<std::pair<std::string, bool>> sites = {
      {"", true}, {"none", true}, {"same-origin", true}, {"same-site", false}, {"cross-site", false}};
  struct Target {
    std::string method, path, okBody;
  };
  const std::vector<Target> targets = {{"GET", "/", "<p>page</p>"},
                                       {"GET", "/api/t/open", kOpenTrusted},
                                       {"POST", "/api/t/auth", kOK}};
  int cases = 0;
  for (const auto& [host, local] : hosts) {
    for (const auto& ui : uis) {
      for (const auto& [siteValue, siteOK] : sites) {
        for (const auto& t : targets) {
          std::vector<std::pair<std::string, std::string>> headers;
          if (!ui.empty()) headers.push_back({"X-Quorlan-UI", ui});
          if (!siteValue.empty()) headers.push_back(site(siteValue));
          auto res = call(h, sock(t.method, t.path, host, headers));
          std::string body = res.body;
          if (!body.empty() && body.back() == '\n') body.pop_back();
          const bool api = t.path.starts_with("/api/");
          SCOPED_TRACE("host=" + host + " ui=" + ui + " site=" + siteValue + " " + t.path);
          if (!local) {
            EXPECT_EQ(res.status, 403);
            EXPECT_EQ(body, kSSHHint);
          } else if (api && (ui != "1" || !siteOK)) {
            EXPECT_EQ(res.status, 403);
            EXPECT_EQ(body, kForbidden);
          } else {
            EXPECT_EQ(res.status, 200);
            EXPECT_EQ(body, t.okBody);
          }
          ++cases;
        }
      }
    }
  }
  // 7 hosts × 3 UI values × 5 site values × 3 targets = 315, so the loops skipped no combination.
  EXPECT_EQ(cases, 7 * 3 * 5 * 3);
}

TEST_F(TrustTest, SessionsOpenTheAddrListenerButNeverTheRouterLANPort) {
  auto s = make(platform::Edition::OpenWrt);
  auto login = call(s->Handler(), req("POST", "/api/t/login", kLAN, "10.1.1.1"));
  // Set-Cookie starts with "ql_sess=" (8 characters), and the fixed slice takes the 48-character
  // token after it.
  std::string token = login.headers.Get("Set-Cookie").substr(8, 48);
  Call c = req("POST", "/api/t/auth", kLAN, "10.1.1.1", {cookie(token)});
  // On the -addr listener, the session cookie alone authorizes a LAN caller for the authorized
  // route.
  EXPECT_EQ(call(door(Door::AddrListener, *s), c).status, 200);
  // The same cookie through the router split gets the LuCI hint: a LAN caller's API request there
  // is answered by the LAN branch.
  auto lan = call(door(Door::RouterPort, *s), c);
  EXPECT_EQ(lan.status, 401);
  EXPECT_EQ(bodyJSON(lan), Json({{"error", "control API is local-only; use LuCI"}}));
}

TEST_F(TrustTest, GatewayPrefixRedirectAndStrip) {
  auto s = make(platform::Edition::FnOS);
  std::string seenPath;
  s->AddRoute("/api/t/path", MethodRule::Any, CallerClass::Open,
              [&](Request& r, Response& res) {
                seenPath = r.path;
                writeJSON(res, 200, Json{{"gateway", r.markers.gateway}});
              });
  // The trailing doubled slash is accepted: the redirect and stripping below behave as for
  // "/app/quorlan/".
  auto gw = s->GatewayHandler("/app/quorlan//");
  // A path equal to the prefix without its slash is redirected to the slashed form, with the query
  // kept byte for byte, percent-escape included.
  auto redirect = call(gw, sock("GET", "/app/quorlan?tab=2&x=%20", "nas", {kAdmin}));
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.headers.Get("Location"), "/app/quorlan/?tab=2&x=%20");
  // Without a query the Location carries no "?".
  EXPECT_EQ(call(gw, sock("GET", "/app/quorlan", "nas", {kAdmin})).headers.Get("Location"), "/app/quorlan/");

  // The prefix is stripped before routing, so the route sees "/api/t/path", and the request is
  // marked as coming through the gateway, which the route echoes.
  auto through = call(gw, sock("GET", "/app/quorlan/api/t/path", "nas", {kAdmin, kUI}));
  EXPECT_EQ(through.status, 200);
  EXPECT_EQ(seenPath, "/api/t/path");
  EXPECT_EQ(bodyJSON(through)["gateway"], true);
  // Other paths are left as they are.
  call(gw, sock("GET", "/api/t/path", "nas", {kAdmin, kUI}));
  EXPECT_EQ(seenPath, "/api/t/path");
  // A path that shares the prefix's text but not its segment boundary is not stripped and matches
  // no route, so it gets 404.
  EXPECT_EQ(call(gw, sock("GET", "/app/quorlanx/api/t/path", "nas", {kAdmin, kUI})).status, 404);
}

// A downloaded dashboard is extracted by the first /ui/ request that finds
// none; later requests find it in place and leave the hook alone.
TEST_F(TrustTest, LANDashboardExtractedOnFirstRequest) {
  fs::path dash = fs::path(dir.path()) / "dash";
  int extractions = 0;
  LANOptions o;
  o.dashDir = dash.string();
  // The hook counts its calls and writes the index, so the test can tell whether the second
  // request called it again.
  o.ensureDashboard = [&] {
    ++extractions;
    fs::create_directories(dash);
    std::ofstream(dash / "index.html") << "<html>extracted</html>";
  };
  auto lan = LANHandler(o);
  auto get = [&](std::string target) { return call(lan, req("GET", target, kLAN, "192.168.1.1:9091", {})); };
  EXPECT_EQ(get("/ui/").body, "<html>extracted</html>");
  EXPECT_EQ(get("/ui/").body, "<html>extracted</html>");
  // The first request found no index and ran the hook; the second found the file and did not.
  EXPECT_EQ(extractions, 1);
}

// The dashboard is served only from a directory only the daemon may change,
// reached without a link, and never a file through a link inside it: a
// dashboard directory turned into a link to the state directory, another
// user's directory, or links planted inside never hand out settings.json
// or .devkey.
TEST_F(TrustTest, LANDashboardServesOnlyItsOwnFiles) {
  // Handing a directory to another uid with chown needs root, so the test is skipped otherwise.
  if (!quorlan::testing::IsRoot()) GTEST_SKIP() << "needs root to hand a directory to another user";
  const fs::path run = fs::path(dir.path()) / "run";
  const fs::path dash = run / "dashboard";
  const fs::path state = fs::path(dir.path()) / "state";
  fs::create_directories(state);
  // Marker strings: each reply is searched for "s3cret", "k3y" and "state", and any hit means
  // state-directory content came out through the dashboard.
  std::ofstream(state / "settings.json") << "{\"controller_secret\":\"s3cret\"}";
  std::ofstream(state / ".devkey") << "k3y";
  std::ofstream(state / "index.html") << "<html>state</html>";
  auto realDashboard = [&] {
    fs::create_directories(dash);
    std::ofstream(dash / "index.html") << "<html>dash</html>";
  };
  const auto nobody = quorlan::testing::Nobody();
  // indexServed says whether the planted layout still counts as a dashboard, meaning "/ui/"
  // returns the real index.
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool indexServed;
  } cases[] = {
      {"a link to the state directory", [&] { fs::create_directory_symlink(state, dash); }, false},
      {"another user's directory",
       [&] {
         realDashboard();
         std::ofstream(dash / "settings.json") << "{}";
         // The dashboard directory itself now belongs to the unprivileged user, so it is not
         // served at all.
         ASSERT_EQ(::chown(dash.c_str(), nobody.uid, nobody.gid), 0);
       },
       false},
      {"a directory others may write",
       [&] {
         realDashboard();
         // perms::all grants write to group and others (0777), which disqualifies the directory.
         fs::permissions(dash, fs::perms::all);
       },
       false},
      {"a parent of another user",
       [&] {
         realDashboard();
         // Only the parent changes owner here, so a sound dashboard under a parent another user
         // controls is also refused.
         ASSERT_EQ(::chown(run.c_str(), nobody.uid, nobody.gid), 0);
       },
       false},
      {"links inside",
       [&] {
         realDashboard();
         // Links inside a sound dashboard: the real index is still served, but none of the links
         // may be followed.
         fs::create_directory_symlink(state, dash / "assets");
         fs::create_symlink(state / "settings.json", dash / "settings.json");
         fs::create_symlink(state / ".devkey", dash / ".devkey");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty run directory at mode 0700, so it differs from a sound layout
    // only in what plant adds.
    fs::remove_all(run);
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    c.plant();
    LANOptions o;
    o.dashDir = dash.string();
    // Built after planting, so the handler sees only this case's layout.
    auto lan = LANHandler(o);
    auto get = [&](std::string target) { return call(lan, req("GET", target, kLAN, "192.168.1.1:9091", {})); };
    EXPECT_EQ(get("/ui/").body == "<html>dash</html>", c.indexServed);
    // All five paths are searched for all three markers, including "/ui/", whose body would be the
    // state index if the directory link in the first case were followed.
    for (const char* path : {"/ui/", "/ui/settings.json", "/ui/.devkey", "/ui/assets/settings.json", "/ui/assets/.devkey"}) {
      auto got = get(path);
      EXPECT_EQ(got.body.find("s3cret"), std::string::npos) << path;
      EXPECT_EQ(got.body.find("k3y"), std::string::npos) << path;
      EXPECT_EQ(got.body.find("state"), std::string::npos) << path;
    }
    if (c.indexServed) {
      // With the real index served, the settings.json link inside the dashboard gives 404 rather
      // than the linked file.
      EXPECT_EQ(get("/ui/settings.json").status, 404);
    }
  }
}

TEST_F(TrustTest, LANHandlerBranches) {
  fs::path dash = fs::path(dir.path()) / "dash";
  fs::create_directories(dash / "assets");
  bool coreCalled = false;
  LANOptions o;
  o.moved = MovedHandler(platform::Edition::OpenWrt);
  o.dashDir = dash.string();
  // Only the exact text "dash-secret" passes the secret check.
  o.checkDashSecret = [](const std::string& t) { return t == "dash-secret"; };
  // The core stub records that it was reached and echoes the path it received.
  o.core = [&](Request& r, Response& res) {
    coreCalled = true;
    res.Write(200, "text/plain", "core " + r.path);
  };
  auto lan = LANHandler(o);
  auto get = [&](std::string target, std::vector<std::pair<std::string, std::string>> h = {},
                 std::string method = "GET") { return call(lan, req(method, target, kLAN, "192.168.1.1:9091", h)); };

  // No dashboard yet: the install hint.
  auto hint = get("/ui/");
  EXPECT_EQ(hint.status, 200);
  EXPECT_NE(hint.body.find("控制面板尚未下载，请在 Quorlan 主页点击「安装面板」。"), std::string::npos);

  std::ofstream(dash / "index.html") << "<html>dash</html>";
  std::ofstream(dash / "assets" / "app.js") << "console.log(1)";
  auto index = get("/ui/");
  EXPECT_EQ(index.body, "<html>dash</html>");
  // The index is never cached, so a re-extracted dashboard shows at once, while assets may be
  // cached for a day (86400 s).
  EXPECT_EQ(index.headers.Get("Cache-Control"), "no-store");
  auto js = get("/ui/assets/app.js");
  EXPECT_EQ(js.body, "console.log(1)");
  EXPECT_EQ(js.headers.Get("Cache-Control"), "public, max-age=86400");
  // Dot segments and doubled slashes are cleaned before lookup: "/ui/../ui/assets//app.js" becomes
  // "/ui/assets/app.js".
  EXPECT_EQ(get("/ui/../ui/assets//app.js").body, "console.log(1)");
  EXPECT_EQ(get("/ui/nothing.js").status, 404);

  // "/ui" without its slash is redirected with the query kept.
  auto redirect = get("/ui?token=abc");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.headers.Get("Location"), "/ui/?token=abc");
  // Cleaning: dot segments cannot reach past the API test.
  EXPECT_EQ(get("/ui/../api/connect").status, 401);
  // Doubled slashes collapse as well, so "//api//connect" gets the LuCI hint.
  EXPECT_EQ(bodyJSON(get("//api//connect")), Json({{"error", "control API is local-only; use LuCI"}}));

  // A preflight gets 204 with these CORS headers and no secret, and it does not reach the core:
  // coreCalled is still false after it and the refusal below.
  auto options = get("/proxies", {}, "OPTIONS");
  EXPECT_EQ(options.status, 204);
  EXPECT_EQ(options.headers.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(options.headers.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  EXPECT_EQ(options.headers.Get("Access-Control-Max-Age"), "600");
  EXPECT_EQ(options.headers.Get("Access-Control-Allow-Origin"), "*");

  // A wrong bearer gets a controller-style 401 that still carries the CORS origin, so a browser
  // dashboard can read the refusal.
  auto refused = get("/proxies", {{"Authorization", "Bearer wrong"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(bodyJSON(refused), Json({{"message", "Unauthorized"}}));
  EXPECT_EQ(refused.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(coreCalled);
  // The scheme is matched case-insensitively and spaces around the token are trimmed, so "bearer
  // dash-secret " passes.
  EXPECT_EQ(get("/proxies", {{"Authorization", "bearer  dash-secret "}}).body, "core /proxies");
  EXPECT_EQ(get("/configs?token=dash-secret").body, "core /configs");

  // Only the core's paths with the dashboard secret take a body (the core's
  // own bound); every other LAN answer is given without reading one.
  auto limit = LANBodyLimiter(o);
  auto head = [&](std::string method, std::string target, std::vector<std::pair<std::string, std::string>> h = {}) {
    return testing::makeRequest(req(std::move(method), std::move(target), kLAN, "192.168.1.1:9091", std::move(h)));
  };
  // The core's own bound applies only once the secret is shown, here in the query and next in the
  // header.
  EXPECT_EQ(limit(head("PATCH", "/configs?token=dash-secret")), kDefaultBodyLimit);
  EXPECT_EQ(limit(head("PUT", "/proxies/x", {{"Authorization", "Bearer dash-secret"}})), kDefaultBodyLimit);
  // Every one of these heads gets 0: a wrong secret, an API path even with the secret after dot
  // cleaning, the root page, the status, a dashboard file, and a preflight.
  for (const auto& refusedHead : {head("PATCH", "/configs?token=wrong"), head("POST", "/api/rules"),
                                  head("POST", "/ui/../api/rules?token=dash-secret"), head("POST", "/"),
                                  head("POST", "/api/status"), head("POST", "/ui/x"), head("OPTIONS", "/configs")}) {
    EXPECT_EQ(limit(refusedHead), 0u) << refusedHead.method << " " << refusedHead.path;
  }

  // Without a dashboard directory every /ui/ path is 404; without a core
  // branch every controller path is refused.
  auto bare = movedLAN(platform::Edition::OpenWrt);
  // With no dashboard directory set, "/ui/" is 404; with no core and no secret check, a controller
  // path with a token is refused with 401.
  EXPECT_EQ(call(bare, req("GET", "/ui/", kLAN, "x")).status, 404);
  EXPECT_EQ(call(bare, req("GET", "/proxies?token=dash-secret", kLAN, "x")).status, 401);
}

// Peer addresses: any 127/8 address with or without a port, ::1 bare or bracketed, and IPv4-mapped
// loopback in either letter case pass; names, "@", empty text and an 82-character string fail.
TEST(NameTests, LoopbackAndHostNames) {
  for (auto [text, want] : std::vector<std::pair<std::string, bool>>{
           {"127.0.0.1:5000", true}, {"127.8.9.10:1", true}, {"[::1]:80", true}, {"::1", true},
           {"[::ffff:127.0.0.1]:80", true}, {"127.0.0.1", true}, {"128.0.0.1:80", false},
           {"192.168.1.1:80", false}, {"@", false}, {"", false}, {"localhost:80", false},
           {"[::FFFF:127.0.0.1]:80", true}, {std::string(80, '1') + ":1", false}}) {
    EXPECT_EQ(isLoopback(text), want) << text;
  }
  for (auto [text, loop, local] : std::vector<std::tuple<std::string, bool, bool>>{
           {"127.0.0.1", true, true}, {"LOCALHOST:9091", true, true}, {"[::1]:9", true, true},
           {"quorlan", false, true}, {"QuorLan:80", false, true}, {"192.168.1.1", false, false},
           {"127.0.0.2", false, false}, {"", false, false}, {"localhost.evil", false, false}}) {
    EXPECT_EQ(LoopbackHost(text), loop) << text;
    EXPECT_EQ(localHost(text), local) << text;
  }
}

// countLines counts recent log lines that contain a needle; tests compare counts before and after
// to prove a message was logged only once.
class KeyTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::quietLogs(); }
  static size_t countLines(const std::string& needle) {
    size_t n = 0;
    for (const auto& line : logx::Recent()) n += line.find(needle) != std::string::npos;
    return n;
  }
  TempDir dir;
};

TEST_F(KeyTest, KeyFileIsPrivateAndReadBackStrictly) {
  std::string path = (fs::path(dir.path()) / "run" / "sub" / "quorlan-api.key").string();
  // The parent directories "run/sub" do not exist yet, so NewLocalKey must create them.
  auto [key, err] = NewLocalKey(path, {});
  ASSERT_FALSE(err) << err->what();
  ASSERT_EQ(key->key().size(), 48u);
  EXPECT_EQ(*store::ReadFile(path), key->key());
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The key file is owner-only (0600), while the directories it created are 0755.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((fs::path(dir.path()) / "run" / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(*ReadLocalKey(path), key->key());
  // No temporary file left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(dir.path()) / "run" / "sub"), fs::directory_iterator()), 1);

  // A readable file always yields a value: surrounding whitespace is trimmed, while a wrong
  // length, uppercase letters, a 'g' or an empty file all read back as an empty key.
  for (auto [content, want] : std::vector<std::pair<std::string, std::string>>{
           {" " + key->key() + "\n", key->key()},
           {key->key().substr(1), ""},
           {key->key() + "0", ""},
           {std::string(48, 'A'), ""},
           {std::string(47, 'a') + "g", ""},
           {"", ""}}) {
    ASSERT_TRUE(store::WriteFile(path, content, 0600));
    auto got = ReadLocalKey(path);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want) << content;
  }
  // Only a missing file yields no value at all.
  EXPECT_FALSE(ReadLocalKey((fs::path(dir.path()) / "missing").string()));

  // A key that cannot be written is still returned, with the error.
  std::ofstream(fs::path(dir.path()) / "file") << "x";
  // The parent is a regular file, so writing fails, yet a fresh 48-character key still comes back
  // with the error.
  auto [kept, werr] = NewLocalKey((fs::path(dir.path()) / "file" / "key").string(), {});
  ASSERT_TRUE(werr);
  EXPECT_EQ(kept->key().size(), 48u);
}

// The key counts as presented only when "local_key" appears exactly once with an equal value; a
// duplicate, a 47-character prefix, another token or an empty value are refused.
TEST_F(KeyTest, PresentedExactlyOnceAndEqual) {
  LocalKey key(randToken(), {});
  auto with = [&](std::string query) {
    Request r;
    r.query = std::move(query);
    return key.presented(r);
  };
  EXPECT_TRUE(with("local_key=" + key.key()));
  EXPECT_TRUE(with("a=1&local_key=" + key.key() + "&b=2"));
  EXPECT_FALSE(with(""));
  EXPECT_FALSE(with("local_key=" + key.key() + "&local_key=" + key.key()));
  EXPECT_FALSE(with("local_key=" + key.key().substr(0, 47)));
  EXPECT_FALSE(with("local_key=" + randToken()));
  EXPECT_FALSE(with("local_key="));
}

TEST_F(KeyTest, RequiredFollowsTheBridgeFiles) {
  std::string rpcd = (fs::path(dir.path()) / "rpcd-quorlan").string();
  std::string luci = (fs::path(dir.path()) / "quorlan.lua").string();
  {
    // With neither bridge file present the key is required.
    LocalKey none(randToken(), {rpcd, luci});
    EXPECT_TRUE(none.Required());
  }
  const size_t warnBefore = countLines("predates the local key");
  const size_t infoBefore = countLines("every LuCI bridge sends the local key");

  // The rpcd script calls the API without mentioning the key file, while the Lua file reads it, so
  // only rpcd predates the key; that one file is enough to relax the requirement.
  ASSERT_TRUE(store::WriteFile(rpcd, "#!/bin/sh\ncurl http://127.0.0.1:9091/api/status\n", 0755));
  ASSERT_TRUE(store::WriteFile(luci, "local f = io.open('/var/run/quorlan-api.key')\n", 0644));
  auto key = std::make_shared<LocalKey>(randToken(), std::vector<std::string>{rpcd, luci});
  PublishLocalKey(key);
  EXPECT_FALSE(key->Required());
  EXPECT_EQ(countLines("control api: " + rpcd + " predates the local key; loopback callers are trusted without it "
                       "until luci-app-quorlan is updated"),
            1u);
  EXPECT_EQ(countLines("predates the local key"), warnBefore + 1);
  // A second call with nothing changed logs no new warning.
  EXPECT_FALSE(key->Required());  // logged once per change
  EXPECT_EQ(countLines("predates the local key"), warnBefore + 1);

  Call noKey = req("POST", "/api/x", kLo, "127.0.0.1:9091");
  // While relaxed, a keyless loopback request counts as a local caller.
  EXPECT_TRUE(LocalCaller(testing::makeRequest(noKey)));

  // The bridge is upgraded: the next keyless request is refused, INFO once.
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(store::WriteFile(rpcd, "#!/bin/sh\nkey=$(cat /var/run/quorlan-api.key)\n", 0755));
  // The rewritten script reads the key, so keyless calls are refused; two refusals still log the
  // INFO line only once.
  EXPECT_FALSE(LocalCaller(testing::makeRequest(noKey)));
  EXPECT_FALSE(LocalCaller(testing::makeRequest(noKey)));
  EXPECT_EQ(countLines("every LuCI bridge sends the local key"), infoBefore + 1);
  Call withKey = req("POST", "/api/x?local_key=" + key->key(), kLo, "127.0.0.1:9091");
  EXPECT_TRUE(LocalCaller(testing::makeRequest(withKey)));

  // With the old bridge gone the key stays required.
  fs::remove(rpcd);
  EXPECT_TRUE(key->Required());
  // Clearing the published key makes even a request that presents the old key fail; TrustTest's
  // SetUp publishes kKey again before each test.
  PublishLocalKey(nullptr);
  EXPECT_FALSE(LocalCaller(testing::makeRequest(withKey)));  // no key at all
}

TEST(MovedPage, StatusJSONAndPage) {
  // The /api/status path gets JSON with the version and ui_moved, and any other path gets the
  // moved page, never cached, in Chinese with the product title.
  auto h = MovedHandler(platform::Edition::OpenWrt);
  auto status = call(h, req("GET", "/api/status", kLAN, "x"));
  EXPECT_EQ(status.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(bodyJSON(status), Json({{"version", platform::kVersion}, {"ui_moved", true}}));
  auto page = call(h, req("GET", "/anything", kLAN, "x"));
  EXPECT_EQ(page.headers.Get("Cache-Control"), "no-store");
  EXPECT_NE(page.body.find("lang=\"zh-CN\""), std::string::npos);
  EXPECT_NE(page.body.find("<title>Quorlan</title>"), std::string::npos);
}

}  // namespace
}  // namespace quorlan::httpapi
