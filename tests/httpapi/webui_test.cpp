// /api/webui over a real manager and the API frame: who may call it, how a
// change is checked and stored, and that the password is kept only as its
// hash. The web UI's port is opened on loopback only.
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/process.h"
#include "httpapi/endpoints/endpoints.h"
#include "httpapi/fixture.h"
#include "httpapi/webui/webui.h"
#include "logx/log.h"
#include "manager/fixture.h"
#include "manager/webui.h"
#include "passhash/passhash.h"
#include "store/store.h"

namespace quorlan::httpapi {
namespace {

using manager::testing::Fixture;
using platform::Edition;
using testing::bodyJSON;
using testing::Call;

constexpr const char* kPassword = "Tr0ub4dor&3-web";
constexpr const char* kOnlyCLI = "网页界面的开关、端口和密码只能在服务器的命令行里修改";

enum class Door { ControlSocket, PlainTCP, WebUIGate, Gateway };

struct WebFixture {
  // Writes the controller and proxy ports into the settings file before Build; the later refusals
  // of these two ports show the manager reads them from this file. A mixedPort of 0 leaves the
  // proxy port unset, which MixedPortUnsetMeans7890 relies on.
  explicit WebFixture(Edition edition = Edition::Server, int mixedPort = quorlan::testing::FreeTCPPort())
      : f(edition), mixedPort(mixedPort) {
    testing::quietLogs();
    Json s = {{"controller_port", f.port}, {"mixed_port", mixedPort}};
    EXPECT_TRUE(store::WriteFile(f.dir / "state/settings.json", s.dump(), 0600));
    auto& m = f.Build();
    adapter = std::make_unique<ManagerAdapter>(m);
    ServerOptions opts;
    opts.edition = edition;
    srv = std::make_unique<Server>(*adapter, opts);
    auto web = std::make_shared<WebUI>(m, [](int port) { return ListenTCP("127.0.0.1", port); });
    EXPECT_TRUE(registerStatusEndpoints(*srv, m));
    EXPECT_TRUE(registerWebUIEndpoints(*srv, m, web));
  }

  // Every door gets the same host and X-Quorlan-UI header, so the door alone decides the outcome.
  // ControlSocket goes through LocalHandler, PlainTCP and WebUIGate through Handler, and Gateway
  // through GatewayHandler.
  Response Do(const std::string& method, const std::string& body = "", Door door = Door::ControlSocket,
              const std::string& target = "/api/webui") {
    Call c;
    c.method = method;
    c.target = target;
    c.body = body;
    c.host = "localhost";
    c.headers = {{"X-Quorlan-UI", "1"}};
    // The administrator header makes sure a 403 at the gateway comes from the door itself, not
    // from a caller lacking admin rights.
    if (door == Door::Gateway) c.headers.push_back({"X-Trim-Isadmin", "true"});  // an administrator
    Request req = testing::makeRequest(c);
    Response res;
    switch (door) {
      case Door::ControlSocket: srv->LocalHandler()(req, res); break;
      case Door::PlainTCP: srv->Handler()(req, res); break;
      case Door::WebUIGate:
        req.markers.webUI = true;  // as the LAN web UI's gate marks its requests
        srv->Handler()(req, res);
        break;
      case Door::Gateway: srv->GatewayHandler("")(req, res); break;
    }
    return res;
  }
  Response Post(const Json& body, Door door = Door::ControlSocket) { return Do("POST", body.dump(), door); }

  // Returns nullopt when state/webui.json does not exist. The tests use this to prove that a
  // refused or disallowed change wrote nothing.
  std::optional<std::string> File() const {
    auto text = store::ReadFile(f.dir / "state/webui.json");
    return text ? std::optional(*text) : std::nullopt;
  }

  Fixture f;
  int mixedPort;
  std::unique_ptr<ManagerAdapter> adapter;
  std::unique_ptr<Server> srv;
};

// The reply's fields but the URL list, which depends on this host's interfaces.
Json statusJSON(bool enabled, int port, bool passwordSet, bool listening = false) {
  // listening defaults to false because most replies are read while the web UI is off. The
  // expected block has no urls key, so replies that carry URLs go through withoutURLs first.
  return Json{{"enabled", enabled}, {"port", port}, {"password_set", passwordSet}, {"listening", listening}};
}
Json withoutURLs(Json status) {
  status.erase("urls");
  return status;
}

TEST(WebUIEndpoint, OnlyTheControlSocketOfTheServerEdition) {
  struct Case {
    const char* why;
    Edition edition;
    Door door;
    std::string method;
    int status;
    std::string error;  // "" for a success
  };
  // Only the control socket of the Server edition is admitted. Other Server doors get 403 with the
  // command-line-only message, and the other editions get 404 at any door.
  const Case cases[] = {
      {"control socket GET", Edition::Server, Door::ControlSocket, "GET", 200, ""},
      {"control socket POST", Edition::Server, Door::ControlSocket, "POST", 200, ""},
      {"no door", Edition::Server, Door::PlainTCP, "GET", 403, kOnlyCLI},
      {"LAN web UI GET", Edition::Server, Door::WebUIGate, "GET", 403, kOnlyCLI},
      {"LAN web UI POST", Edition::Server, Door::WebUIGate, "POST", 403, kOnlyCLI},
      {"a gateway", Edition::Server, Door::Gateway, "POST", 403, kOnlyCLI},
      {"router", Edition::OpenWrt, Door::Gateway, "GET", 404, "not available on this platform"},
      {"NAS", Edition::FnOS, Door::Gateway, "POST", 404, "not available on this platform"},
      {"control socket PUT", Edition::Server, Door::ControlSocket, "PUT", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    WebFixture w(c.edition);
    // Each POST sets only a password (15 characters, inside the 8-128 bound). An admitted POST
    // therefore replies off, at the default port 19091, with password_set true, while GET replies
    // with password_set false.
    auto res = w.Do(c.method, c.method == "POST" ? Json{{"password", kPassword}}.dump() : "", c.door);
    EXPECT_EQ(res.status, c.status) << c.why << ": " << res.body;
    if (c.error.empty()) {
      EXPECT_EQ(bodyJSON(res), statusJSON(false, 19091, c.method == "POST")) << c.why;
    } else {
      EXPECT_EQ(bodyJSON(res), (Json{{"error", c.error}})) << c.why;
    }
    // A refused method must name the allowed ones in the Allow header.
    if (c.status == 405) {
      EXPECT_EQ(res.headers.Get("Allow"), "GET, POST");
    }
    // Only an admitted POST stores anything.
    EXPECT_EQ(w.File().has_value(), c.status == 200 && c.method == "POST") << c.why;
  }
}

// A socket holding a loopback port, as another program would.
struct PortHolder {
  // sin_port stays 0 from the zero-initialised address, so the kernel picks a free loopback port;
  // getsockname reads back which one. listen keeps the port held for the socket's lifetime.
  PortHolder() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  // Frees the port when the holder leaves scope, at the end of the test.
  ~PortHolder() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

TEST(WebUIEndpoint, RefusedChangesStoreNothing) {
  // One fixture serves every case. This works only because each refusal leaves the store and the
  // GET reply at their defaults, as the loop checks after every case.
  WebFixture w;
  PortHolder taken;
  const int ctl = w.f.port;
  const int mixed = w.mixedPort;
  struct Case {
    const char* why;
    std::string body;
    std::string error;
  };
  // Cases that test a later check carry a valid password, so the password check passes and the
  // port or switch check is the one that refuses.
  const std::string pw = std::string("\"password\":\"") + kPassword + "\"";
  // An empty expected error only requires that some error is returned: the text is not pinned for
  // malformed JSON or for a lone surrogate. U+0085 is a C1 control character, so it is refused
  // like U+0001. The 129-character case is one over the upper bound.
  const Case cases[] = {
      {"not JSON", "{", ""},
      {"no body", "", "EOF"},
      {"switch of the wrong type", R"({"enabled":"yes"})",
       "json: cannot unmarshal string into field enabled of type bool"},
      {"port of the wrong type", R"({"port":"8080"})", "json: cannot unmarshal string into field port of type int"},
      {"port 0", R"({"port":0})", "端口 0 无效（1-65535）"},
      {"port -1", R"({"port":-1})", "端口 -1 无效（1-65535）"},
      {"port 65536", R"({"port":65536})", "端口 65536 无效（1-65535）"},
      {"password of 7 characters", R"({"password":"1234567"})", "网页密码长度需为 8-128 个字符"},
      {"empty password", R"({"password":""})", "网页密码长度需为 8-128 个字符"},
      {"password of 129 characters", R"({"password":")" + std::string(129, 'p') + "\"}",
       "网页密码长度需为 8-128 个字符"},
      {"password with a control character", R"({"password":"abc\u0001defgh"})", "网页密码不能包含控制字符"},
      {"password with U+0085", R"({"password":"abcdefgh\u0085"})", "网页密码不能包含控制字符"},
      {"password with a lone surrogate", R"({"password":"abcdefgh\ud800"})", ""},
      {"set and clear at once", "{" + pw + R"(,"clear_password":true})", "不能同时设置和清除网页密码"},
      {"switched on without a password", R"({"enabled":true})", "请先设置网页密码（quorlan set webui-password），再开启网页界面"},
      {"switched on while clearing", R"({"enabled":true,"clear_password":true})",
       "网页界面开启时不能清除网页密码；先关闭网页界面：quorlan set webui off"},
      {"the proxy port", "{" + pw + R"(,"enabled":true,"port":)" + std::to_string(mixed) + "}",
       "端口 " + std::to_string(mixed) + " 是代理端口，网页界面请换一个"},
      {"the controller port", "{" + pw + R"(,"enabled":true,"port":)" + std::to_string(ctl) + "}",
       "端口 " + std::to_string(ctl) + " 已被内核控制接口占用，请换一个"},
      {"a port another program holds", "{" + pw + R"(,"enabled":true,"port":)" + std::to_string(taken.port) + "}",
       "端口 " + std::to_string(taken.port) + " 已被其他程序占用，请换一个：quorlan set webui-port <端口>"},
  };
  for (const auto& c : cases) {
    auto res = w.Do("POST", c.body);
    EXPECT_EQ(res.status, 400) << c.why << ": " << res.body;
    Json body = bodyJSON(res);
    ASSERT_TRUE(body.contains("error")) << c.why << ": " << res.body;
    // Entries with an empty expected error skip the text comparison but still must be 400 with an
    // error key.
    if (!c.error.empty()) {
      EXPECT_EQ(body["error"], c.error) << c.why;
    }
    EXPECT_FALSE(w.File()) << c.why << ": stored " << w.File().value_or("");
    EXPECT_EQ(bodyJSON(w.Do("GET")), statusJSON(false, 19091, false)) << c.why;
  }
}

TEST(WebUIEndpoint, MixedPortUnsetMeans7890) {
  // A mixedPort of 0 writes 0 as the proxy port. The manager then treats 7890 as the proxy port
  // and refuses it for the web UI.
  WebFixture w(Edition::Server, 0);
  auto res = w.Post({{"password", kPassword}, {"enabled", true}, {"port", 7890}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(bodyJSON(res)["error"], "端口 7890 是代理端口，网页界面请换一个");
}

TEST(WebUIEndpoint, StoresOnlyTheHash) {
  WebFixture w;
  const std::string path = w.f.dir / "state/webui.json";
  const int port = quorlan::testing::FreeTCPPort();
  std::vector<std::string> replies;
  // Keeps every reply body so that the end of the test can show neither the password nor any hash
  // ever went out.
  auto post = [&](const Json& body) {
    auto res = w.Post(body);
    replies.push_back(res.body);
    return res;
  };

  auto res = post({{"password", kPassword}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(bodyJSON(res), statusJSON(false, 19091, true));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The record holds a password hash, so it must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto file = ParseFirstJson(w.File().value_or(""));
  ASSERT_TRUE(file && file->is_object());
  const std::string hash = (*file)["hash"];
  // With no port given the record has no port key, and the password appears only as the hash
  // field.
  EXPECT_EQ((*file), (Json{{"enabled", false}, {"hash", hash}}));
  // Verify is called with the plain password to show the stored hash matches it and is not the
  // password itself.
  EXPECT_TRUE(hash.starts_with("pbkdf2-sha256$120000$")) << hash;
  EXPECT_TRUE(passhash::Verify(kPassword, hash));

  // Switched on at a port of its own: the password stays as it was.
  res = post({{"enabled", true}, {"port", port}});
  ASSERT_EQ(res.status, 200) << res.body;
  // Switching on starts the loopback listener, so listening is true in the POST's own reply.
  EXPECT_EQ(withoutURLs(bodyJSON(res)), statusJSON(true, port, true, true));
  file = ParseFirstJson(w.File().value_or(""));
  EXPECT_EQ((*file), (Json{{"enabled", true}, {"port", port}, {"hash", hash}}));
  // The server status carries the same block.
  Json status = bodyJSON(w.Do("GET", "", Door::ControlSocket, "/api/status"));
  EXPECT_EQ(withoutURLs(status["server"]["webui"]), statusJSON(true, port, true, true)) << status.dump();

  // Clearing while on is refused; a new password replaces the hash.
  res = post({{"clear_password", true}});
  EXPECT_EQ(res.status, 400);
  res = post({{"password", std::string(kPassword) + "2"}});
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string hash2 = ParseFirstJson(w.File().value_or(""))->value("hash", "");
  EXPECT_NE(hash2, hash);
  EXPECT_TRUE(passhash::Verify(std::string(kPassword) + "2", hash2));

  // Off, then the password cleared: nothing of it remains.
  res = post({{"enabled", false}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(bodyJSON(res), statusJSON(false, port, true));
  // A null password counts as no password, so sending it with clear_password does not trip the
  // set-and-clear conflict.
  res = post({{"clear_password", true}, {"password", nullptr}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(bodyJSON(res), statusJSON(false, port, false));
  // After clearing, the record keeps enabled and port but has no hash key at all.
  EXPECT_EQ(*ParseFirstJson(w.File().value_or("")), (Json{{"enabled", false}, {"port", port}}));

  // The log must show the switch-off yet contain neither the password nor the hash. The replies
  // must never contain the password or the pbkdf2 scheme name.
  auto logs = logx::Recent();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
    return l.find("webui: turned off") != std::string::npos;
  }));
  for (const auto& text : logs) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_EQ(text.find(hash), std::string::npos) << text;
  }
  for (const auto& text : replies) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_EQ(text.find("pbkdf2"), std::string::npos) << text;
  }
}

TEST(WebUIEndpoint, ReportsTheListenerRunState) {
  WebFixture w;
  const int port = quorlan::testing::FreeTCPPort();
  // A free port is chosen so the loopback listener can actually bind it.
  ASSERT_EQ(w.Post({{"password", kPassword}, {"enabled", true}, {"port", port}}).status, 200);
  // Switching on starts the listener.
  Json got = bodyJSON(w.Do("GET"));
  EXPECT_EQ(got["listening"], true);
  EXPECT_FALSE(got.contains("error"));
  const std::string suffix = ":" + std::to_string(port) + "/";
  // The URL list is worked out from the host's interfaces, so it is compared with WebUIURLs for
  // the same port rather than a fixed list. Each URL must end in ":<port>/".
  EXPECT_EQ(got.value("urls", Json::array()), Json(manager::WebUIURLs(port)));
  for (const auto& url : got.value("urls", Json::array())) EXPECT_TRUE(url.get<std::string>().ends_with(suffix));

  auto& m = *w.f.m;
  // Sets a failed run state directly, as a listener that could not bind would, and the GET reply
  // must then carry that text and drop the URLs.
  m.SetWebUIState(false, "端口 19091 已被其他程序占用，请换一个：quorlan set webui-port <端口>");
  got = bodyJSON(w.Do("GET"));
  EXPECT_EQ(got["error"], "端口 19091 已被其他程序占用，请换一个：quorlan set webui-port <端口>") << got.dump();
  EXPECT_FALSE(got.contains("urls"));

  // Switching off ends the run state.
  ASSERT_EQ(w.Post({{"enabled", false}}).status, 200);
  // After switching off, the reply shows listening as false even though the run state was set by
  // hand above.
  EXPECT_EQ(bodyJSON(w.Do("GET"))["listening"], false);
}

TEST(WebUIManager, CheckWebUI) {
  WebFixture w;
  // CheckWebUI takes the new switch, port and hash and then the old switch and port. A port of 0
  // stands for the default 19091, as the last case shows.
  auto& m = *w.f.m;
  const int mixed = w.mixedPort;
  struct Case {
    const char* why;
    bool enabled;
    int port;
    std::string hash;
    bool oldEnabled;
    int oldPort;
    std::string error;
  };
  // A clashing port is refused even while the UI stays off, because the port would clash once
  // switched on.
  const Case cases[] = {
      {"port above 65535", false, 70000, "", false, 0, "端口 70000 无效（1-65535）"},
      {"port moved onto the proxy port while off", false, mixed, "", false, 0,
       "端口 " + std::to_string(mixed) + " 是代理端口，网页界面请换一个"},
      {"switched on without a hash", true, 0, "", false, 0,
       "请先设置网页密码（quorlan set webui-password），再开启网页界面"},
      {"switched on at the default port", true, 0, "h", false, 0, ""},
      // A record already on at a clashing port is not re-checked when the
      // port stays (the settings check guards the other direction).
      {"unchanged port", true, mixed, "h", true, mixed, ""},
      {"19091 written out is no change of port", true, 19091, "h", true, 0, ""},
  };
  for (const auto& c : cases) {
    auto ok = m.CheckWebUI(c.enabled, c.port, c.hash, c.oldEnabled, c.oldPort, "");
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << c.why << ": " << (ok ? "" : ok.error().what());
    } else {
      ASSERT_FALSE(ok) << c.why;
      EXPECT_EQ(ok.error().what(), c.error) << c.why;
    }
  }
  // SaveWebUI checks against the record it replaces.
  EXPECT_FALSE(m.SaveWebUI(true, mixed, "h"));
  EXPECT_FALSE(w.File());
  // Port 0 with a hash passes, and WebUIConfig reflects the saved record at once.
  ASSERT_TRUE(m.SaveWebUI(true, 0, "h"));
  EXPECT_EQ(m.WebUIConfig().Enabled, true);
  EXPECT_EQ(m.WebUIConfig().Hash, "h");
}

TEST(WebUIManager, AllowedSources) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},      {"127.255.0.9", true},  {"::1", true},
      {"10.1.2.3", true},       {"172.16.0.1", true},   {"172.31.255.255", true},
      {"172.32.0.1", false},    {"172.15.255.255", false}, {"192.168.1.10", true},
      {"192.169.0.1", false},   {"100.64.1.2", true},   {"100.127.255.255", true},
      {"100.128.0.1", false},   {"169.254.3.4", true},  {"8.8.8.8", false},
      {"::ffff:192.168.1.2", true}, {"::ffff:8.8.8.8", false}, {"fd12::1", true},
      {"fc00::1", true},        {"fe80::1%eth0", true}, {"fec0::1", false},
      {"2001:db8::1", false},   {"::", false},          {"0.0.0.0", false},
      {"", false},              {"localhost", false},   {"192.168.1.10:80", false},
  };
  for (const auto& [ip, allowed] : cases) EXPECT_EQ(manager::WebUIAllowedSource(ip), allowed) << ip;
}

TEST(WebUIManager, URLsFromInterfaces) {
  using manager::IfaceAddr;
  // Each entry is interface name, address, whether it is up and whether it is loopback; eth2 is
  // down and only lo is marked loopback.
  const std::vector<IfaceAddr> addrs = {
      {"lo", "127.0.0.1", true, true},
      {"eth0", "fd00::5", true, false},
      {"eth0", "192.168.1.10", true, false},
      {"eth0", "fe80::1", true, false},          // link-local
      {"eth1", "203.0.113.9", true, false},      // public: not an allowed source
      {"eth1", "169.254.9.9", true, false},      // link-local
      {"wlan0", "10.0.0.7", true, false},
      {"eth2", "10.9.9.9", false, false},        // down
      {"utun", "198.18.0.1", true, false},
      {"docker0", "172.17.0.1", true, false},
      {"br-1a2b", "172.18.0.1", true, false},
      {"veth12", "172.19.0.1", true, false},
      {"virbr0", "192.168.122.1", true, false},
      {"lxcbr0", "10.0.3.1", true, false},
      {"vboxnet0", "192.168.56.1", true, false},
      {"tailscale0", "100.100.1.2", true, false},
      {"eth3", "::ffff:192.168.7.7", true, false},
  };
  EXPECT_EQ(manager::webUIURLsFrom(addrs, 19091),
            (std::vector<std::string>{"http://192.168.1.10:19091/", "http://10.0.0.7:19091/",
                                      "http://100.100.1.2:19091/", "http://192.168.7.7:19091/",
                                      "http://[fd00::5]:19091/"}));
}

// The same over real interfaces, in a network namespace that lives as long
// as the thread that made it.
TEST(WebUIManager, URLsOfRealInterfaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  std::vector<std::string> urls;
  std::string failure;
  // unshare(CLONE_NEWNET) moves only the calling thread into the new namespace, so the work runs
  // on its own thread. The join orders the thread's writes to urls and failure before they are
  // read.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "unshare: " + ErrnoText(errno);
      return;
    }
    Command cmd;
    // sh -e stops at the first failing command. nodad makes fd50::2 usable at once instead of
    // waiting for duplicate address detection. off0 gets an address but is never set up, so it
    // stays down.
    cmd.argv = {"sh", "-ec",
                "ip link set lo up\n"
                "ip link add lan0 type bridge\n"
                "ip addr add 192.168.50.2/24 dev lan0\n"
                "ip -6 addr add fd50::2/64 dev lan0 nodad\n"
                "ip link set lan0 up\n"
                "ip link add docker0 type bridge\n"
                "ip addr add 172.17.0.1/16 dev docker0\n"
                "ip link set docker0 up\n"
                "ip link add wan0 type bridge\n"
                "ip addr add 203.0.113.2/24 dev wan0\n"
                "ip link set wan0 up\n"
                "ip link add off0 type bridge\n"
                "ip addr add 10.7.7.7/24 dev off0\n"};
    cmd.timeout = std::chrono::seconds(20);
    cmd.combineOutput = true;
    auto out = SystemRunner().Run(Context::Background(), cmd);
    if (!out || !out->Success()) {
      failure = out ? out->out : out.error().what();
      return;
    }
    // Runs inside the namespace, so only the interfaces made above are seen.
    urls = manager::WebUIURLs(8080);
  }).join();
  ASSERT_TRUE(failure.empty()) << failure;
  // Not loopback, not the container bridge, not the public or the down
  // interface, not lan0's own link-local address.
  EXPECT_EQ(urls, (std::vector<std::string>{"http://192.168.50.2:8080/", "http://[fd50::2]:8080/"}));
}

// The production listener takes every interface, IPv4 and IPv6 alike; run in
// a private network namespace so that "every interface" is only its loopback.
TEST(WebUIListen, AllInterfacesAndPortInUse) {
  // Root is needed for unshare(CLONE_NEWNET), so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  std::string failure;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "unshare: " + ErrnoText(errno);
      return;
    }
    Command up;
    up.argv = {"ip", "link", "set", "lo", "up"};
    up.timeout = std::chrono::seconds(10);
    if (auto out = SystemRunner().Run(Context::Background(), up); !out || !out->Success()) {
      failure = "ip link set lo up failed";
      return;
    }
    const int port = quorlan::testing::FreeTCPPort();
    // An empty host asks for every interface.
    auto first = ListenTCP("", port);
    if (!first) {
      failure = first.error().what();
      return;
    }
    // Taken for IPv4 too: one socket serves both families.
    auto second = ListenTCP("127.0.0.1", port);
    if (second) {
      ::close(*second);
      failure = "a second listener on the same port was admitted";
    } else if (!Is(second.error(), kAddrInUse)) {
      failure = "not marked as a port in use: " + second.error().what();
    } else if (bindErrText(port, second.error()) !=
               fmt::format("端口 {} 已被其他程序占用，请换一个：quorlan set webui-port <端口>", port)) {
      failure = bindErrText(port, second.error());
    }
    // A second wildcard listener on the same port must also fail as address-in-use; the check
    // records this only when nothing failed before.
    auto third = ListenTCP("", port);
    if (third) ::close(*third);
    if (failure.empty() && (third || !Is(third.error(), kAddrInUse))) failure = "the same listener twice";
    ::close(*first);
  }).join();
  EXPECT_TRUE(failure.empty()) << failure;
  // Other failures keep the system's words.
  EXPECT_EQ(bindErrText(8080, Error("listen tcp :8080: bind: Permission denied")),
            "无法监听端口 8080：listen tcp :8080: bind: Permission denied");
}

}  // namespace
}  // namespace quorlan::httpapi
