// Profile downloads: the link check, the redirect policy, the texts of
// failures and offered file names, and downloads from loopback HTTP and HTTPS
// servers, directly and through the stand-in core's proxy port.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "../core/helpers.h"
#include "apiclient/profile.h"
#include "base/process.h"
#include "common.h"
#include "endpoints/endpoints.h"
#include "fakes/http_fake.h"
#include "fakes/test_ca.h"
#include "support/namespace.h"

namespace quorlan::apiclient {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using fakes::HttpFake;
using fakes::HttpRequest;
using fakes::Reply;

// Tests profile downloads from two sides. One side is the helpers that check a link, judge
// redirect hops, shorten reasons, label sizes, map fetch errors and read offered file names. The
// other side is DownloadProfile against loopback HttpFake servers: over plain HTTP, over HTTPS
// with a TestCA, and through the mixed proxy port of a spawned core. kProfile is a small valid
// config with one proxy, and it must come back unchanged. Two root-only tests build private
// network namespaces, so that outside addresses and names from a custom hosts file lead to
// addresses on lo, and the redirect policy can be checked on the address actually connected to.
const std::string kProfile =
    "proxies:\n  - {name: a, type: ss, server: 192.0.2.1, port: 8388, cipher: aes-128-gcm, password: x}\n";
// The exact text expected when a reply is a node list instead of a Clash config.
const std::string kNodeList =
    "该链接返回的是节点列表（Base64/URI），不是 Clash 配置：请使用机场的 Clash 订阅链接，或把 UA 改为 clash.meta / "
    "clash-verge";

Reply Yaml(std::string body) { return Reply::Make(200, std::move(body), "text/yaml"); }

// Raises both timers to 5 s and passes the proxy URL through. An empty proxy string is the direct
// case used by most tests here.
Client QuickProfileClient(const std::string& proxy = "") {
  Client c = NewProfileClient(false, proxy);
  c.Timers().noResponse = 5s;
  c.Timers().stall = 5s;
  return c;
}

// Turns a result into text, the error or '(no error)', so success and failure fit one EXPECT_EQ.
std::string ErrorOf(const Result<ProfileDownload>& r) { return r ? std::string("(no error)") : r.error().what(); }

TEST(ProfileText, LinkCheck) {
  const std::string longLink = "http://192.0.2.1/" + std::string(2048 - 17, 'a');
  ASSERT_EQ(longLink.size(), 2048u);
  struct Case {
    std::string link;
    std::string want;  // "" accepted
  } cases[] = {
      {longLink, ""},
      {longLink + "a", "订阅链接无效：长度超过 2048 个字符"},
      {"HTTPS://sub.example.com/x?token=1", ""},
      {"http://192.168.1.10:8080/p", ""},
      {"http://127.0.0.1/p", ""},  // the first link may name this host
      {"ftp://sub.example.com/p", "订阅链接无效：只支持 http/https 链接"},
      {"http:///p", "订阅链接无效：只支持 http/https 链接"},
      {"sub.example.com/p", "订阅链接无效：只支持 http/https 链接"},
      // Credentials, also a user alone or an empty one: the text says so.
      {"http://user:pw@sub.example.com/p", "订阅链接无效：链接中不支持用户名和密码"},
      {"https://token@sub.example.com:8443/p", "订阅链接无效：链接中不支持用户名和密码"},
      {"http://@sub.example.com/p", "订阅链接无效：链接中不支持用户名和密码"},
      {"http://sub.example.com/p?next=a@b", ""},  // an @ after the host is no credential
  };
  for (const auto& c : cases) {
    auto r = ValidProfileURL(c.link);
    // An accepted link maps to an empty string, so every case compares text.
    EXPECT_EQ(r ? "" : r.error().what(), c.want) << c.link.substr(0, 60);
  }
}

TEST(ProfileText, LocalHostsAndTheRedirectPolicy) {
  // These all count as local: loopback, unspecified, link-local and the 224.0.0.x and ff02::
  // multicast addresses. This holds in any letter case, with a trailing dot, in brackets, mapped
  // into IPv6, and in the integer and short dotted forms listed.
  for (const char* host : {"localhost", "LOCALHOST.", "a.b.localhost", "127.0.0.1", "127.9.9.9", "::1", "0.0.0.0",
                           "::", "169.254.169.254", "169.254.1.1", "fe80::1", "224.0.0.251", "ff02::fb",
                           "::ffff:127.0.0.1", "[::1]", "2130706433", "127.1"}) {
    EXPECT_TRUE(isLocalHost(host)) << host;
  }
  // Private ranges, other multicast scopes, a mapped public address, and a name that only begins
  // with localhost are not local.
  for (const char* host : {"192.168.1.1", "10.0.0.1", "172.16.0.1", "8.8.8.8", "sub.example.com", "localhost.example",
                           "fd00::1", "224.0.1.1", "ff05::2", "::ffff:8.8.8.8"}) {
    EXPECT_FALSE(isLocalHost(host)) << host;
  }
  const std::string toLocal = "订阅链接重定向到了本机地址，已拒绝";
  // Each hop gives the first link's host, then the next scheme and host, a redirect count where 4
  // passes and 5 is refused, and the first and next connected addresses, which are empty when not
  // known.
  struct Case {
    RedirectHop hop;
    std::string want;
  } cases[] = {
      {{"sub.example.com", "https", "cdn.example.com", 4, "", ""}, ""},
      {{"sub.example.com", "https", "cdn.example.com", 5, "", ""}, "订阅链接重定向次数过多"},
      {{"sub.example.com", "ftp", "", 0, "", ""}, "订阅链接重定向到了不支持的地址（只支持 http/https）"},
      {{"sub.example.com", "http", "127.0.0.1", 0, "", ""}, "订阅链接重定向到了本机地址，已拒绝"},
      {{"sub.example.com", "http", "LOCALHOST.", 0, "", ""}, "订阅链接重定向到了本机地址，已拒绝"},
      {{"sub.example.com", "http", "169.254.1.1", 0, "", ""}, "订阅链接重定向到了本机地址，已拒绝"},
      {{"sub.example.com", "http", "192.168.1.1", 0, "", ""}, ""},
      {{"127.0.0.1", "http", "127.0.0.1", 1, "", ""}, ""},
      {{"localhost", "http", "::1", 1, "", ""}, ""},
      // With the addresses connected to: the name decides nothing.
      {{"sub.example.com", "http", "cdn.example.com", 0, "203.0.113.7", "127.0.0.1"}, toLocal},
      {{"sub.example.com", "http", "cdn.example.com", 0, "203.0.113.7", "::ffff:127.0.0.1"}, toLocal},
      {{"sub.example.com", "http", "cdn.example.com", 0, "203.0.113.7", "::1"}, toLocal},
      {{"sub.example.com", "http", "cdn.example.com", 0, "203.0.113.7", "0.0.0.0"}, toLocal},
      {{"sub.example.com", "http", "cdn.example.com", 0, "203.0.113.7", "fe80::1"}, toLocal},
      {{"sub.example.com", "http", "cdn.example.com", 0, "203.0.113.7", "192.168.1.1"}, ""},
      // A first link whose name led to this host may redirect within it.
      {{"myhost", "http", "myhost", 1, "127.0.1.1", "127.0.1.1"}, ""},
      {{"myhost", "http", "localhost", 1, "127.0.1.1", ""}, ""},
  };
  // A local next host is refused only when the first link was not local. When the connected
  // address is known, that address decides: a public name that led to loopback, unspecified or
  // link-local space is refused. value_or maps an allowed hop, which gives no message, to an empty
  // string.
  for (const auto& c : cases) {
    EXPECT_EQ(profileCheckRedirect(c.hop).value_or(""), c.want)
        << c.hop.firstHost << " -> " << c.hop.nextHost << " at " << c.hop.nextAddress;
  }
}

TEST(ProfileText, ReasonsAndSizes) {
  // Blank and HTML bodies give no reason. Whitespace runs collapse to one space, invalid bytes are
  // dropped, and text beyond 120 characters is cut and ends with an ellipsis.
  EXPECT_EQ(shortReason(""), "");
  EXPECT_EQ(shortReason("  \n "), "");
  EXPECT_EQ(shortReason("<!DOCTYPE html><html>Forbidden</html>"), "");
  EXPECT_EQ(shortReason("  token\t expired \n\n please  renew "), "token expired please renew");
  EXPECT_EQ(shortReason("bad\xff\xfe byte"), "bad byte");
  std::string chinese;
  for (int i = 0; i < 130; i++) chinese += "错";
  std::string want;
  for (int i = 0; i < 120; i++) want += "错";
  // 80 three-byte characters fill 240 bytes and come back whole, because the cut counts
  // characters, not bytes.
  EXPECT_EQ(shortReason(chinese.substr(0, 240)), chinese.substr(0, 240));  // 80 characters in 240 bytes
  EXPECT_EQ(shortReason(std::string(200, 'x')), std::string(120, 'x') + "…");

  // Whole megabytes print as MB and anything else as KB. For example, 3 << 19 is 1572864 bytes,
  // which prints as 1536 KB, and 1000 bytes prints as 1 KB.
  EXPECT_EQ(sizeLabel(4 << 20), "4 MB");
  EXPECT_EQ(sizeLabel(8 << 20), "8 MB");
  EXPECT_EQ(sizeLabel(3 << 19), "1536 KB");
  EXPECT_EQ(sizeLabel(1000), "1 KB");
  EXPECT_EQ(sizeLabel(512 << 10), "512 KB");

  // profileFetchErr reads the error's detail. A tooLargeError becomes the size text with the given
  // limit. A statusError with an HTML snippet shows only the status. A text already in
  // download-failed form passes through unchanged.
  auto tooBig = Error("x").WithDetail(std::make_shared<tooLargeError>());
  EXPECT_EQ(profileFetchErr(tooBig, 4 << 20).what(), "配置超过 4 MB，已拒绝");
  auto status = std::make_shared<statusError>();
  status->code = 403;
  status->snippet = "<html>";
  EXPECT_EQ(profileFetchErr(Error("x").WithDetail(status), 1).what(), "订阅链接返回 HTTP 403");
  EXPECT_EQ(profileFetchErr(Error("订阅下载失败：x"), 1).what(), "订阅下载失败：x");
}

TEST(ProfileText, OfferedFileNames) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"attachment; filename*=UTF-8''%E6%9C%BA%E5%9C%BA.yaml", "机场"},
      {"attachment; filename=\"plain.yaml\"; filename*=UTF-8''%E6%9C%BA%E5%9C%BA.yml", "机场"},
      {"attachment; filename*=UTF-8''a%2Bb+c.YAML; filename=\"x\"", "a+b+c"},
      {"attachment; filename=\"My Sub.YML\"", "My Sub"},
      {"attachment; filename=Sub.yaml.yaml", "Sub.yaml"},
      {"inline; filename=\"a\\\"b\"", "a\"b"},
      // Not the standard form: read by hand.
      {"filename=My Airport.yaml", "My Airport"},
      {"attachment; filename*=GBK''%zz; x", "%zz"},
      {"attachment; filename=\"tab\tand\x01" "control\x7f.yaml\"", "tabandcontrol"},
      {"attachment; filename=" + std::string(70, 'n') + ".yaml", std::string(64, 'n')},
      {"attachment", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(dispositionFilename(c.value), c.want) << c.value;
  // Surrounding spaces, the invalid byte and the extension are removed, leaving one character.
  EXPECT_EQ(cleanFilename(" \xe6\x9c\xba\xff.yaml "), "机");
}

// A server that redirects /r/N to /r/N-1 and serves the profile at /r/0.
Reply Redirects(const HttpRequest& req, const std::string& finalBase) {
  // /r/N answers 302 to /r/N-1, until /r/1 points at /profile on finalBase. So /r/5 reaches the
  // other server after five redirects.
  if (req.path.starts_with("/r/")) {
    int n = std::stoi(req.path.substr(3));
    Reply r = Reply::Make(302, "", "text/plain");
    r.headers.push_back({"Location", n == 1 ? finalBase + "/profile" : "/r/" + std::to_string(n - 1)});
    return r;
  }
  return Yaml(kProfile);
}

TEST(ProfileDownload, FromLoopbackServers) {
  std::string secondBase;
  // second serves a named profile with usage figures at /named, and the plain profile at every
  // other path, including the /profile where the redirects end.
  HttpFake second([](const HttpRequest& req) {
    if (req.path == "/named") {
      Reply r = Yaml(kProfile);
      r.headers.push_back({"Content-Disposition", "attachment; filename*=UTF-8''%E6%9C%BA%E5%9C%BA.yaml"});
      r.headers.push_back({"subscription-userinfo", "upload=1; download=2; total=3; expire=4"});
      return r;
    }
    return Yaml(kProfile);
  });
  secondBase = second.Base();
  // big is exactly 8 MiB. /exact puts kProfile at its front within that size, and /over adds one
  // byte.
  const std::string big(8 << 20, '#');
  HttpFake server([&](const HttpRequest& req) -> Reply {
    if (req.path == "/plain") {
      Reply r = Yaml(kProfile);
      r.headers.push_back({"Content-Disposition", "attachment; filename=\"Home Sub.yml\""});
      return r;
    }
    if (req.path == "/html") return Reply::Html(200, "<!DOCTYPE HTML>\n<html><body>login</body></html>");
    if (req.path == "/base64") return Reply::Make(200, "dm1lc3M6Ly9leGFtcGxlCnNzOi8vYWJjZGVm\n", "text/plain");
    if (req.path == "/broken") return Yaml("proxies: [\n  {name: a\n");
    if (req.path == "/empty") return Yaml("proxies: []\n");
    if (req.path == "/403html") return Reply::Html(403, "<html><body>Forbidden</body></html>");
    if (req.path == "/403text") return Reply::Make(403, "  subscription\n\n expired  ", "text/plain");
    if (req.path == "/exact") return Yaml(kProfile + big.substr(kProfile.size()));
    if (req.path == "/over") return Yaml(kProfile + big.substr(kProfile.size()) + "#");
    if (req.path == "/ua") return Yaml(kProfile + "# " + req.Header("User-Agent") + "\n");
    return Redirects(req, secondBase);
  });
  const std::string base = server.Base();
  Client client = QuickProfileClient();

  auto named = client.DownloadProfile(Bg(), secondBase + "/named", "");
  ASSERT_TRUE(named) << ErrorOf(named);
  EXPECT_EQ(named->content, kProfile);
  // filename* supplies the name, and subscription-userinfo fills upload, download, total and
  // expire in that order.
  EXPECT_EQ(named->meta.Filename, "机场");
  ASSERT_TRUE(named->meta.UserInfo);
  EXPECT_EQ(*named->meta.UserInfo, (UserInfo{1, 2, 3, 4}));

  auto plain = client.DownloadProfile(Bg(), base + "/plain", "");
  ASSERT_TRUE(plain) << ErrorOf(plain);
  EXPECT_EQ(plain->meta.Filename, "Home Sub");
  EXPECT_FALSE(plain->meta.UserInfo);

  auto ua = client.DownloadProfile(Bg(), base + "/ua", "");
  ASSERT_TRUE(ua) << ErrorOf(ua);
  // With no UA given, clash.meta is sent, and a UA that is given replaces it.
  EXPECT_TRUE(ua->content.ends_with("# clash.meta\n"));
  ua = client.DownloadProfile(Bg(), base + "/ua", "clash-verge/1.0");
  ASSERT_TRUE(ua) << ErrorOf(ua);
  EXPECT_TRUE(ua->content.ends_with("# clash-verge/1.0\n"));

  // Five redirects, the last one to another loopback port, are followed;
  // a sixth is refused.
  auto five = client.DownloadProfile(Bg(), base + "/r/5", "");
  EXPECT_TRUE(five) << ErrorOf(five);
  server.ClearRequests();
  auto six = client.DownloadProfile(Bg(), base + "/r/6", "");
  EXPECT_EQ(ErrorOf(six), "订阅下载失败：订阅链接重定向次数过多");
  // Six requests reached this server, /r/6 through /r/1, and the redirect from /r/1, the sixth, is
  // refused.
  EXPECT_EQ(server.RequestCount(), 6u);

  // Every request of the client came on a connection of its own.
  for (const auto& req : server.Requests()) EXPECT_EQ(req.Header("Connection"), "close");

  const struct {
    std::string path;
    // HTML, node-list text and a config without proxies each have their own text. A 403 adds the
    // shortened reason only when the body is text, not HTML.
    std::string want;
  } failures[] = {
      {"/html", "返回的是网页而不是配置（链接错误、已失效或需要登录）"},
      {"/base64", kNodeList},
      {"/empty", "配置中没有任何节点（proxies 和 proxy-providers 都为空）"},
      {"/403html", "订阅链接返回 HTTP 403"},
      {"/403text", "订阅链接返回 HTTP 403：subscription expired"},
      {"/over", "配置超过 8 MB，已拒绝"},
  };
  for (const auto& f : failures) EXPECT_EQ(ErrorOf(client.DownloadProfile(Bg(), base + f.path, "")), f.want) << f.path;
  auto broken = client.DownloadProfile(Bg(), base + "/broken", "");
  EXPECT_TRUE(ErrorOf(broken).starts_with("配置内容不完整或格式错误：parse subscription yaml: yaml: line"))
      << ErrorOf(broken);
  auto exact = client.DownloadProfile(Bg(), base + "/exact", "");
  ASSERT_TRUE(exact) << ErrorOf(exact);
  // A body of exactly 8 MiB is accepted.
  EXPECT_EQ(exact->content.size(), size_t{8} << 20);

  // A smaller limit is labelled by its size.
  Client small = QuickProfileClient();
  // 3 << 19 bytes is below the /exact body, so the limit text uses the 1536 KB label.
  small.maxBody = 3 << 19;
  EXPECT_EQ(ErrorOf(small.DownloadProfile(Bg(), base + "/exact", "")), "配置超过 1536 KB，已拒绝");

  // A refused link never reaches the network.
  server.ClearRequests();
  // A 2048-character path makes the link longer than the 2048 limit, so it is refused before any
  // request is sent.
  EXPECT_EQ(ErrorOf(client.DownloadProfile(Bg(), base + "/" + std::string(2048, 'a'), "")),
            "订阅链接无效：长度超过 2048 个字符");
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(ProfileDownload, StallAfterOneHundredKB) {
  HttpFake server([](const HttpRequest&) {
    Reply r = Yaml(kProfile + std::string(300 << 10, '#'));
    // The server sends 100 KiB and then pauses. With the stall timer set to 300 ms, the text gives
    // the kilobytes received and the timer.
    r.stallAfter = 100 << 10;
    return r;
  });
  Client client = NewProfileClient(false);
  client.Timers().noResponse = 5s;
  client.Timers().stall = 300ms;
  auto r = client.DownloadProfile(Bg(), server.Base() + "/slow", "");
  EXPECT_EQ(ErrorOf(r), "订阅下载不完整：收到 100 KB 后中断（连续 300ms 没有收到数据），请重试");
}

TEST(ProfileDownload, HttpsWithTheTestAuthority) {
  fakes::TestCA ca;
  auto e = endpoints::BuiltIn();
  e.caFile = ca.CAFile();
  endpoints::Set(e);
  // The guard resets endpoints even when an ASSERT returns early.
  struct ResetOnExit {
    ~ResetOnExit() { endpoints::Reset(); }
  } reset;
  // The second argument makes the server speak TLS with a certificate from ca.
  HttpFake server([](const HttpRequest&) { return Yaml(kProfile); }, &ca);
  auto r = QuickProfileClient().DownloadProfile(Bg(), server.Base() + "/p", "");
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_EQ(r->content, kProfile);
}

// The profile server and the stand-in core on loopback; the client talks to
// the core's mixed port only, for http and https links alike.
TEST(ProfileDownload, ThroughTheCoresProxyPort) {
  namespace t = core::testing;
  fakes::TestCA ca;
  auto e = endpoints::BuiltIn();
  e.caFile = ca.CAFile();
  endpoints::Set(e);
  struct ResetOnExit {
    ~ResetOnExit() { endpoints::Reset(); }
  } reset;
  // plain echoes the request target, so the test can see that the path and query arrived through
  // the proxy.
  HttpFake plain([](const HttpRequest& req) { return Yaml(kProfile + "# " + req.target + "\n"); });
  HttpFake secure([](const HttpRequest&) { return Yaml(kProfile); }, &ca);

  t::TempDir dir;
  // One free port serves the core's controller, which reports the relays it saw at /standin/seen.
  // The other is its mixed proxy port.
  int ctl = t::FreePort(), mixed = t::FreePort();
  t::WriteText(dir / "config.yaml", t::StandinConfig(ctl, "", "mixed-port: " + std::to_string(mixed) + "\n"));
  SpawnSpec spec;
  spec.argv = {t::StandinBin(), "-d", dir.path(), "-f", dir / "config.yaml"};
  spec.captureOutput = false;
  auto child = Spawn(spec);
  ASSERT_TRUE(child) << child.error().what();
  // The guard terminates and reaps the child on every way out of the test, including early ASSERT
  // returns.
  struct StopOnExit {
    pid_t pid;
    ~StopOnExit() {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } stop{child->pid};
  // The client must not start until the mixed port accepts connections.
  ASSERT_TRUE(t::WaitUntil([&] { return t::CanConnect(mixed); }));

  // Every download of this client goes through the mixed port.
  Client client = QuickProfileClient("http://127.0.0.1:" + std::to_string(mixed));
  auto viaHttp = client.DownloadProfile(Bg(), plain.Base() + "/p?x=1", "");
  ASSERT_TRUE(viaHttp) << ErrorOf(viaHttp);
  // The echoed target includes the query, so the proxied request kept it.
  EXPECT_TRUE(viaHttp->content.ends_with("# /p?x=1\n")) << viaHttp->content;
  auto viaTunnel = client.DownloadProfile(Bg(), secure.Base() + "/p", "");
  ASSERT_TRUE(viaTunnel) << ErrorOf(viaTunnel);
  EXPECT_EQ(viaTunnel->content, kProfile);

  // The core recorded both relays...
  std::string seen;
  // Polls the controller until the secure server's port appears in its record, then checks that
  // both relays are listed.
  core::testing::WaitUntil([&] {
    Command c;
    c.argv = {"curl", "-s", "http://127.0.0.1:" + std::to_string(ctl) + "/standin/seen"};
    c.timeout = 5s;
    auto r = SystemRunner().Run(Bg(), c);
    seen = r ? r->out : "";
    return seen.find(std::to_string(secure.Port())) != std::string::npos;
  });
  EXPECT_NE(seen.find("127.0.0.1:" + std::to_string(plain.Port())), std::string::npos) << seen;
  EXPECT_NE(seen.find("127.0.0.1:" + std::to_string(secure.Port())), std::string::npos) << seen;

  // ...and with the core gone the same client reaches nothing.
  ::kill(child->pid, SIGTERM);
  // After SIGTERM, the test waits for the port to close. The same client then fails with the
  // download-failed prefix.
  ASSERT_TRUE(t::WaitUntil([&] { return !t::CanConnect(mixed); }));
  auto down = client.DownloadProfile(Bg(), plain.Base() + "/p", "");
  EXPECT_TRUE(ErrorOf(down).starts_with("订阅下载失败：")) << ErrorOf(down);
}

// A host that is not local, in a network namespace of this test's own
// (entered by one thread only), redirecting to this host and elsewhere.
TEST(ProfileDownload, RedirectFromAnOutsideHostToThisHostIsRefused) {
  if (!quorlan::testing::IsRoot()) GTEST_SKIP() << "needs root for a network namespace";
  std::vector<std::string> results;
  // unshare changes only the calling thread's namespace, so all the work runs in this thread.
  // results carries the outcomes back after join.
  std::thread inside([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      results.push_back("unshare failed");
      return;
    }
    for (auto args : {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
                      std::vector<std::string>{"ip", "addr", "add", "203.0.113.7/32", "dev", "lo"}}) {
      Command c;
      c.argv = args;
      c.timeout = 10s;
      auto r = SystemRunner().Run(Bg(), c);
      if (!r || r->exitCode != 0) {
        results.push_back("ip failed");
        return;
      }
    }
    HttpFake local([](const HttpRequest&) { return Yaml(kProfile); });
    const std::string localBase = local.Base();
    // outside is bound to 203.0.113.7. It redirects each path to loopback, to LOCALHOST. with a
    // trailing dot, to a link-local address, to an ftp URL, or to its own /profile.
    HttpFake outside(
        [&](const HttpRequest& req) {
          Reply r = Reply::Make(302, "", "text/plain");
          std::string port = std::to_string(local.Port());
          if (req.path == "/to-loopback") r.headers.push_back({"Location", localBase + "/p"});
          if (req.path == "/to-localhost") r.headers.push_back({"Location", "http://LOCALHOST.:" + port + "/p"});
          if (req.path == "/to-metadata") r.headers.push_back({"Location", "http://169.254.169.254/latest"});
          if (req.path == "/to-ftp") r.headers.push_back({"Location", "ftp://203.0.113.7/p"});
          if (req.path == "/to-itself") r.headers.push_back({"Location", "/profile"});
          if (req.path == "/profile") return Yaml(kProfile);
          return r;
        },
        nullptr, 0, "203.0.113.7");
    const std::string outsideBase = "http://203.0.113.7:" + std::to_string(outside.Port());
    Client client = QuickProfileClient();
    for (const char* path : {"/to-loopback", "/to-localhost", "/to-metadata", "/to-ftp", "/to-itself"}) {
      results.push_back(ErrorOf(client.DownloadProfile(Bg(), outsideBase + path, "")));
    }
    // local's count of 0 shows that no refused redirect ever connected to it.
    results.push_back(std::to_string(local.RequestCount()));
  });
  inside.join();
  // Loopback, the localhost name and the link-local address are refused as local, and ftp is
  // refused as unsupported. Only the redirect that stays within the outside host succeeds.
  EXPECT_EQ(results, (std::vector<std::string>{
                         "订阅下载失败：订阅链接重定向到了本机地址，已拒绝",
                         "订阅下载失败：订阅链接重定向到了本机地址，已拒绝",
                         "订阅下载失败：订阅链接重定向到了本机地址，已拒绝",
                         "订阅下载失败：订阅链接重定向到了不支持的地址（只支持 http/https）",
                         "(no error)",
                         "0",
                     }));
}

// Names that lead to this host, from a hosts file of the test's own inside
// private mount and network namespaces (needs root): the redirect policy
// decides on the address connected to, not on the name.
TEST(ProfileDownload, RedirectToANameLeadingToThisHostIsRefused) {
  if (!quorlan::testing::IsRoot()) GTEST_SKIP() << "needs root for private namespaces";
  Command c;
  // The script writes a hosts file, where set -C refuses to overwrite an existing one, and binds
  // it over /etc/hosts. It adds both outside addresses to lo, then runs this binary filtered to
  // the inner test, with QUORLAN_PROFILE_HOSTS set so that test does not skip.
  c.argv = quorlan::testing::PrivateNamespaceShell(R"SH(
    set -e
    (set -C; printf '%s\n' '127.0.0.1 loop.test' '::ffff:127.0.0.1 mapped.test' \
      '203.0.113.7 sub.test' '203.0.113.8 cdn.test' > /tmp/hosts)
    mount --bind /tmp/hosts /etc/hosts
    ip addr add 203.0.113.7/32 dev lo
    ip addr add 203.0.113.8/32 dev lo
    QUORLAN_PROFILE_HOSTS=1 "$SELF" --gtest_filter=ProfileDownload.InsideWithNamesLeadingHome)SH");
  // SELF is this test binary, read from /proc/self/exe, so the inner run executes the same tests.
  c.extraEnv = {"SELF=" + std::filesystem::read_symlink("/proc/self/exe").string()};
  c.combineOutput = true;
  c.timeout = 60s;
  auto r = SystemRunner().Run(Bg(), c);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->exitCode, 0) << r->out;
  // Both a zero exit code and one passed test are required, so a skipped inner test fails here.
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

TEST(ProfileDownload, InsideWithNamesLeadingHome) {
  // Runs only inside the namespaces that RedirectToANameLeadingToThisHostIsRefused sets up, where
  // the hosts file gives these names their addresses.
  if (std::getenv("QUORLAN_PROFILE_HOSTS") == nullptr) {
    GTEST_SKIP() << "run by RedirectToANameLeadingToThisHostIsRefused";
  }
  HttpFake local([](const HttpRequest&) { return Yaml(kProfile); });
  HttpFake cdn([](const HttpRequest&) { return Yaml(kProfile); }, nullptr, 0, "203.0.113.8");
  const std::string localPort = std::to_string(local.Port());
  auto to = [](const std::string& where) {
    Reply r = Reply::Make(302, "", "text/plain");
    r.headers.push_back({"Location", where});
    return r;
  };
  HttpFake outside(
      [&](const HttpRequest& req) {
        if (req.path == "/to-loop") return to("http://loop.test:" + localPort + "/p");
        if (req.path == "/to-mapped") return to("http://mapped.test:" + localPort + "/p");
        if (req.path == "/to-cdn") return to("http://cdn.test:" + std::to_string(cdn.Port()) + "/p");
        if (req.path == "/to-itself") return to("/profile");
        return Yaml(kProfile);
      },
      nullptr, 0, "203.0.113.7");
  // The first link may name this host by any name, and redirect within it.
  HttpFake home([&](const HttpRequest&) { return to("http://loop.test:" + localPort + "/p"); });
  // sub.test maps to outside's address, so the first link is local neither by name nor by address.
  const std::string outsideBase = "http://sub.test:" + std::to_string(outside.Port());
  Client client = QuickProfileClient();

  const struct {
    std::string link;
    std::string want;
    size_t wantLocalRequests;  // in total so far
  } cases[] = {
      {outsideBase + "/to-loop", "订阅下载失败：订阅链接重定向到了本机地址，已拒绝", 0},
      {outsideBase + "/to-mapped", "订阅下载失败：订阅链接重定向到了本机地址，已拒绝", 0},
      {outsideBase + "/to-cdn", "(no error)", 0},
      {outsideBase + "/to-itself", "(no error)", 0},
      {"http://loop.test:" + localPort + "/p", "(no error)", 1},
      {"http://loop.test:" + std::to_string(home.Port()) + "/r", "(no error)", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(client.DownloadProfile(Bg(), c.link, "")), c.want) << c.link;
    EXPECT_EQ(local.RequestCount(), c.wantLocalRequests) << c.link;
  }
  // cdn received exactly the one request from the /to-cdn case.
  EXPECT_EQ(cdn.RequestCount(), 1u);
}

}  // namespace
}  // namespace quorlan::apiclient
