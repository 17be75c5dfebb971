// The stand-in core itself: the command line the agent relies on, its DNS
// answers, its recorded captures and, as root, its TUN device in a private
// network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "../core/helpers.h"
#include "base/process.h"
#include "core/controller.h"

namespace quorlan {
namespace {

using namespace std::chrono_literals;
using core::testing::TempDir;
namespace t = core::testing;

Outcome RunStandin(std::vector<std::string> args, std::vector<std::string> env = {}) {
  Command cmd;
  cmd.argv = {t::StandinBin()};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.extraEnv = std::move(env);
  cmd.combineOutput = true;
  cmd.timeout = 20s;
  auto r = DefaultRunner().Run(Context::Background(), cmd);
  EXPECT_TRUE(r) << r.error().what();
  return r ? *r : Outcome{};
}

TEST(Standin, Version) {
  auto o = RunStandin({"-v"});
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_TRUE(std::regex_search(o.out, std::regex(R"(v\d+\.\d+(\.\d+)?)"))) << o.out;
  // MIHOMO_STANDIN_VERSION replaces the reported version; the trailing space checks that it is
  // printed as a whole word.
  EXPECT_NE(RunStandin({"-v"}, {"MIHOMO_STANDIN_VERSION=v1.20"}).out.find("v1.20 "), std::string::npos);
}

TEST(Standin, TestMode) {
  TempDir dir;
  t::WriteText(dir / "good.yaml", "proxies: []\nrules: [MATCH,DIRECT]\n");
  t::WriteText(dir / "bad.yaml", "proxies: [\n");
  struct Case {
    std::string file;
    std::vector<std::string> env;
    int exit;
    std::string output;  // expected substring
  } cases[] = {
      {"good.yaml", {}, 0, "test is successful"},
      {"bad.yaml", {}, 1, "yaml: line 2: "},
      {"missing.yaml", {}, 1, "no such file or directory"},
      {"good.yaml", {"MIHOMO_STANDIN_REJECT=proxy 0: unsupported type"}, 1, "proxy 0: unsupported type"},
      {"good.yaml", {"MIHOMO_STANDIN_REJECT_IF=MATCH"}, 1, "config rejected: contains MATCH"},
      {"good.yaml", {"MIHOMO_STANDIN_REJECT_IF=GEOIP"}, 0, "test is successful"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // -t only checks the file and exits; -d names the work directory, which is also where
    // standin.env is read from.
    auto o = RunStandin({"-t", "-d", dir.path(), "-f", dir / c.file}, c.env);
    EXPECT_EQ(o.exitCode, c.exit);
    EXPECT_NE(o.out.find(c.output), std::string::npos) << o.out;
  }
  // The work directory's standin.env steers it too.
  t::WriteText(dir / "standin.env", "MIHOMO_STANDIN_REJECT=from the file\n");
  auto o = RunStandin({"-t", "-d", dir.path(), "-f", dir / "good.yaml"});
  EXPECT_EQ(o.exitCode, 1);
  // An exact match: the rejection message alone, with no other line.
  EXPECT_EQ(o.out, "from the file\n");
}

TEST(Standin, RunModeFaults) {
  TempDir dir;
  t::WriteText(dir / "config.yaml", "mode: rule\n");
  // MIHOMO_STANDIN_EXIT makes a run end at once with exit 1 and that message as its only output;
  // MIHOMO_STANDIN_CRASH_MS=50 below makes it crash after 50 ms with exit 2.
  auto quick = RunStandin({"-d", dir.path(), "-f", dir / "config.yaml"}, {"MIHOMO_STANDIN_EXIT=bind: address already in use"});
  EXPECT_EQ(quick.exitCode, 1);
  EXPECT_EQ(quick.out, "bind: address already in use\n");
  auto crash = RunStandin({"-d", dir.path(), "-f", dir / "config.yaml"}, {"MIHOMO_STANDIN_CRASH_MS=50"});
  EXPECT_EQ(crash.exitCode, 2);
  EXPECT_NE(crash.out.find("panic: stand-in crash"), std::string::npos);
  t::WriteText(dir / "broken.yaml", "a: [\n");
  auto broken = RunStandin({"-d", dir.path(), "-f", dir / "broken.yaml"});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_NE(broken.out.find("Parse config error: yaml: line 2"), std::string::npos) << broken.out;
}

// A running stand-in, ended with SIGTERM.
class RunningStandin {
 public:
  // Returns only once waitPort accepts connections, so the controller is up before the test talks
  // to it; a failed spawn leaves pid_ at -1 and the destructor does nothing.
  RunningStandin(const std::string& dir, const std::string& config, int waitPort) {
    SpawnSpec spec;
    spec.argv = {t::StandinBin(), "-d", dir, "-f", config};
    spec.captureOutput = false;
    auto child = Spawn(spec);
    EXPECT_TRUE(child);
    pid_ = child ? child->pid : -1;
    EXPECT_TRUE(t::WaitUntil([&] { return t::CanConnect(waitPort); }));
  }
  ~RunningStandin() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "SIGTERM ends it cleanly: " << status;
  }

 private:
  pid_t pid_ = -1;
};

// Builds a single-question query: the 12-byte header, the name as length-prefixed labels with
// empty labels skipped, a zero byte, then the two-byte type and the class; "probe.quorlan" gives
// 12 + (1+5) + (1+7) + 1 + 4 = 31 bytes.
std::string DNSQuery(const std::string& name, uint16_t type) {
  std::string q("\xED\x01\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  size_t start = 0;
  // The `<=` lets the last label, which has no dot after it, be taken with dot set to name.size().
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    if (dot > start) {
      q += static_cast<char>(dot - start);
      q += name.substr(start, dot - start);
    }
    start = dot + 1;
  }
  q += '\0';
  q += static_cast<char>(type >> 8);
  q += static_cast<char>(type & 0xff);
  q += std::string("\x00\x01", 2);
  return q;
}

// Sends one query over UDP to the loopback port; the 2-second receive timeout turns a missing
// reply into an empty string instead of blocking.
std::string UDPExchange(int port, const std::string& query) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  char buf[512];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Takes the reply's last four bytes as an IPv4 address, which holds when the reply ends with the
// data of one A record.
std::string LastIPv4(const std::string& reply) {
  if (reply.size() < 4) return "";
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, reply.data() + reply.size() - 4, text, sizeof text);
  return text;
}

TEST(Standin, DNSAnswersAnyQuery) {
  TempDir dir;
  int ctl = t::FreePort(), dns = t::FreePort();
  std::string dnsBlock = "dns:\n  enable: true\n  listen: 127.0.0.1:" + std::to_string(dns) +
                         "\n  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n";
  t::WriteText(dir / "config.yaml", t::StandinConfig(ctl, "", dnsBlock));
  RunningStandin core(dir.path(), dir / "config.yaml", ctl);

  // The agent's liveness probe: 31 bytes, id ED01, probe.quorlan. A IN.
  std::string probe = DNSQuery("probe.quorlan", 1);
  ASSERT_EQ(probe.size(), 31u);
  std::string reply = UDPExchange(dns, probe);
  ASSERT_GE(reply.size(), 12u);
  EXPECT_EQ(reply.substr(0, 2), "\xED\x01");
  std::string ip = LastIPv4(reply);
  // The prefix follows from the fake-ip-range written into the DNS block above.
  EXPECT_TRUE(ip.starts_with("198.18.")) << ip;
  EXPECT_EQ(LastIPv4(UDPExchange(dns, probe)), ip) << "a name keeps its fake address";
  EXPECT_NE(LastIPv4(UDPExchange(dns, DNSQuery("other.example", 1))), ip);
  std::string aaaa = UDPExchange(dns, DNSQuery("probe.quorlan", 28));
  ASSERT_GE(aaaa.size(), 12u);
  // Byte 7 is the low byte of the header's answer count, so zero means a well-formed reply with no
  // answer records.
  EXPECT_EQ(aaaa[7], 0) << "no AAAA answer, but an answer";
  // The header is followed by a lone byte where the question should be; only the echoed id is
  // checked.
  EXPECT_EQ(UDPExchange(dns, std::string("\xED\x02\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x3f", 13)).substr(0, 2),
            "\xED\x02")
      << "a malformed question still gets a reply";
}

// GET of a controller path, body only.
std::string HTTPGet(int port, const std::string& path) {
  // Reads until EOF, or until Content-Length shows the body is complete, then returns what follows
  // the head; stoul reads the digits after the header name and stops at the carriage return.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "";
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    size_t head = out.find("\r\n\r\n");
    size_t len = out.find("Content-Length: ");
    if (head != std::string::npos && len != std::string::npos &&
        out.size() >= head + 4 + std::stoul(out.substr(len + 16))) {
      break;
    }
  }
  close(fd);
  size_t head = out.find("\r\n\r\n");
  return head == std::string::npos ? "" : out.substr(head + 4);
}

// A loopback listener that accepts nothing: the kernel completes the
// handshakes and keeps what arrives.
struct Sink {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  // The member initializer has already created fd when this body runs; binding port 0 lets the
  // kernel pick a free port, which getsockname reads back.
  Sink() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Even though nothing is ever accepted, connections complete into the backlog of 8, so a relay
    // to the sink succeeds and its writes stay buffered.
    listen(fd, 8);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Sink() { close(fd); }
};

int DialLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

TEST(Standin, RecordsRelayedConnections) {
  TempDir dir;
  int ctl = t::FreePort(), mixed = t::FreePort();
  t::WriteText(dir / "config.yaml",
               t::StandinConfig(ctl, "", "allow-lan: false\nmixed-port: " + std::to_string(mixed) + "\n"));
  RunningStandin core(dir.path(), dir / "config.yaml", ctl);
  core::Controller c("127.0.0.1:" + std::to_string(ctl), "");
  Sink sink;

  int fd = DialLoopback(mixed);
  ASSERT_GE(fd, 0);
  std::string connect = "CONNECT 127.0.0.1:" + std::to_string(sink.port) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(fd, connect.data(), connect.size(), MSG_NOSIGNAL), static_cast<ssize_t>(connect.size()));
  char reply[128] = {};
  ASSERT_GT(recv(fd, reply, sizeof reply - 1, 0), 0);
  EXPECT_TRUE(std::string(reply).starts_with("HTTP/1.1 200 ")) << reply;
  ASSERT_EQ(send(fd, "hello", 5, MSG_NOSIGNAL), 5);
  // The 5 bytes of "hello" must appear as the upload total of the single tracked connection once
  // they have been relayed.
  ASSERT_TRUE(t::WaitUntil([&] {
    auto s = c.ConnectionsSummary(Context::Background());
    return s && s->Count == 1 && s->UploadTotal == 5;
  }));
  EXPECT_NE(HTTPGet(ctl, "/standin/seen").find("\"destination\":\"127.0.0.1:" + std::to_string(sink.port) + "\""),
            std::string::npos);
  ASSERT_TRUE(c.CloseAllConnections(Context::Background()));
  char buf[8];
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 0) << "DELETE /connections closes it";
  close(fd);
  EXPECT_TRUE(t::WaitUntil([&] { return c.ConnectionsSummary(Context::Background())->Count == 0; }));
}

// A child process ended with SIGTERM at scope end.
class Background {
 public:
  // Unlike RunningStandin, this waits for no port and ignores how the child exits.
  explicit Background(std::vector<std::string> argv) {
    SpawnSpec spec;
    spec.argv = std::move(argv);
    spec.captureOutput = false;
    auto child = Spawn(spec);
    EXPECT_TRUE(child) << child.error().what();
    pid_ = child ? child->pid : -1;
  }
  ~Background() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// curl through the stand-in's mixed port: what it printed and its exit code.
Outcome Curl(std::vector<std::string> args) {
  Command cmd;
  // -w appends "|status|CONNECT status" to the output; the CONNECT status is 000 when no tunnel
  // was used, and the case tables match against this suffix.
  cmd.argv = {"curl", "-sS", "--max-time", "10", "-w", "|%{http_code}|%{http_connect}"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.combineOutput = true;
  cmd.timeout = 20s;
  auto r = DefaultRunner().Run(Context::Background(), cmd);
  EXPECT_TRUE(r) << r.error().what();
  return r ? *r : Outcome{};
}

TEST(Standin, MixedPortRelaysHTTPAndSOCKS5) {
  TempDir www;
  t::WriteText(www / "page.txt", "served-page");
  int web = t::FreePort();
  Background server({"python3", "-m", "http.server", std::to_string(web), "--bind", "127.0.0.1", "--directory",
                     www.path()});
  ASSERT_TRUE(t::WaitUntil([&] { return t::CanConnect(web); }));
  const std::string page = "http://127.0.0.1:" + std::to_string(web) + "/page.txt";
  const std::string byName = "http://localhost:" + std::to_string(web) + "/page.txt";
  const std::string closed = "http://127.0.0.1:" + std::to_string(t::FreePort()) + "/";

  struct Case {
    std::string name;
    std::vector<std::string> args;  // {proxy} stands for the mixed port's address
    int exit;
    std::string out;  // expected substring
  };
  struct Setup {
    std::string config;
    std::vector<Case> cases;
  } setups[] = {
      {"",
       {
           {"plain", {"-x", "http://{proxy}", page}, 0, "served-page|200|000"},
           {"CONNECT", {"-p", "-x", "http://{proxy}", page}, 0, "served-page|200|200"},
           {"SOCKS5 by name", {"--socks5-hostname", "{proxy}", byName}, 0, "served-page|200|"},
           {"SOCKS5 by address", {"--socks5", "{proxy}", page}, 0, "served-page|200|"},
           {"nothing listens", {"-x", "http://{proxy}", closed}, 0, "|502|"},
           {"SOCKS5, nothing listens", {"--socks5", "{proxy}", closed}, 97, "(5)"},  // connection refused
       }},
      {"authentication: [\"u1:p1\", \"u2:p:2\"]\n",
       {
           {"no user", {"-x", "http://{proxy}", page}, 0, "|407|"},
           {"right user", {"-x", "http://{proxy}", "--proxy-user", "u2:p:2", page}, 0, "served-page|200|"},
           {"wrong password", {"-x", "http://{proxy}", "--proxy-user", "u1:p2", page}, 0, "|407|"},
           {"CONNECT, right user", {"-p", "-x", "http://{proxy}", "--proxy-user", "u1:p1", page}, 0,
            "served-page|200|200"},
           {"CONNECT, no user", {"-p", "-x", "http://{proxy}", page}, 56, "|407"},
           {"SOCKS5, right user", {"--socks5-hostname", "{proxy}", "--proxy-user", "u1:p1", byName}, 0,
            "served-page|200|"},
           {"SOCKS5, wrong password", {"--socks5-hostname", "{proxy}", "--proxy-user", "u1:nope", byName}, 97,
            "rejected"},
           {"SOCKS5, no user", {"--socks5-hostname", "{proxy}", byName}, 97, ""},
       }},
      {"authentication: [\"u1:p1\"]\nskip-auth-prefixes: [127.0.0.0/8]\n",
       {
           {"loopback skips the password", {"-x", "http://{proxy}", page}, 0, "served-page|200|"},
           {"SOCKS5 too", {"--socks5-hostname", "{proxy}", byName}, 0, "served-page|200|"},
       }},
  };
  for (const auto& setup : setups) {
    TempDir dir;
    int ctl = t::FreePort(), mixed = t::FreePort();
    t::WriteText(dir / "config.yaml",
                 t::StandinConfig(ctl, "", "mixed-port: " + std::to_string(mixed) + "\n" + setup.config));
    RunningStandin core(dir.path(), dir / "config.yaml", ctl);
    for (const auto& c : setup.cases) {
      SCOPED_TRACE(setup.config + c.name);
      std::vector<std::string> args = c.args;
      // Only whole arguments equal to a placeholder are replaced; the two forms cover a bare
      // SOCKS5 address and an HTTP proxy URL.
      for (auto& a : args) {
        if (a == "{proxy}") a = "127.0.0.1:" + std::to_string(mixed);
        if (a == "http://{proxy}") a = "http://127.0.0.1:" + std::to_string(mixed);
      }
      Outcome o = Curl(args);
      EXPECT_EQ(o.exitCode, c.exit) << o.out;
      EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
    }
    // Only the setup without authentication has its captures checked: plain proxying is recorded
    // as HTTP, CONNECT as HTTPS, and the by-name SOCKS5 case keeps localhost as its destination.
    if (setup.config.empty()) {
      // What it saw, with where each client asked to go.
      std::string seen = HTTPGet(ctl, "/standin/seen");
      for (const std::string& entry :
           std::vector<std::string>{R"("type":"HTTP","network":"tcp")", R"("type":"HTTPS","network":"tcp")",
                                    R"("type":"Socks5")",
            "\"destination\":\"localhost:" + std::to_string(web) + "\""}) {
        EXPECT_NE(seen.find(entry), std::string::npos) << entry << " in " << seen;
      }
    }
  }
}

// In "rule" mode the first matching rule decides: REJECT refuses, anything
// else goes direct. The loopback guard's shape of rule is understood, and
// matched no more widely than the core matches it.
TEST(Standin, MixedPortFollowsRejectRules) {
  TempDir www;
  t::WriteText(www / "page.txt", "served-page");
  // Both servers share one directory, but the REJECT rules name only web's port, so other shows
  // that a non-matching port still goes direct.
  int web = t::FreePort(), other = t::FreePort();
  Background server({"python3", "-m", "http.server", std::to_string(web), "--bind", "127.0.0.1", "--directory",
                     www.path()});
  Background second({"python3", "-m", "http.server", std::to_string(other), "--bind", "127.0.0.1", "--directory",
                     www.path()});
  ASSERT_TRUE(t::WaitUntil([&] { return t::CanConnect(web) && t::CanConnect(other); }));
  TempDir dir;
  int ctl = t::FreePort(), mixed = t::FreePort();
  const std::string w = std::to_string(web);
  // The first rule matches the loopback range only when the target is an IPv4 address, and the
  // second only the name localhost; the DOMAIN-SUFFIX rule matches none of the targets used here.
  t::WriteText(dir / "config.yaml",
               t::StandinConfig(ctl, "", "mixed-port: " + std::to_string(mixed) +
                                             "\nrules:\n"
                                             "  - AND,((DST-PORT," + w + "),(IP-CIDR,127.0.0.0/8,no-resolve)),REJECT\n"
                                             "  - AND,((DST-PORT," + w + "),(DOMAIN,localhost)),REJECT\n"
                                             "  - DOMAIN-SUFFIX,example,Proxy\n"
                                             "  - MATCH,DIRECT\n"));
  RunningStandin core(dir.path(), dir / "config.yaml", ctl);
  const std::string proxy = "127.0.0.1:" + std::to_string(mixed);
  const std::string page = "http://127.0.0.1:" + w + "/page.txt";
  const std::string byName = "http://localhost:" + w + "/page.txt";
  const std::string otherPage = "http://127.0.0.1:" + std::to_string(other) + "/page.txt";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit;
    std::string out;
  } cases[] = {
      {"HTTP, refused", {"-x", "http://" + proxy, page}, 0, "|403|"},
      {"CONNECT, refused", {"-p", "-x", "http://" + proxy, page}, 56, "|403"},
      {"SOCKS5 by address, refused", {"--socks5", proxy, page}, 97, "(2)"},
      {"SOCKS5 by name, refused", {"--socks5-hostname", proxy, byName}, 97, "(2)"},
      {"another port goes direct", {"-x", "http://" + proxy, otherPage}, 0, "served-page|200|"},
      // The target as the client wrote it, as the core takes it: a mapped
      // IPv6 address is no IPv4 address, and a name keeps its case.
      {"CONNECT to a mapped IPv6 address goes direct",
       {"-p", "-x", "http://" + proxy, "http://[::ffff:127.0.0.1]:" + w + "/page.txt"}, 0, "served-page|200|200"},
      {"SOCKS5 to a mapped IPv6 address goes direct",
       {"--socks5", proxy, "http://[::ffff:127.0.0.1]:" + w + "/page.txt"}, 0, "served-page|200|"},
      {"CONNECT to the name in capitals goes direct",
       {"-p", "-x", "http://" + proxy, "http://LOCALHOST:" + w + "/page.txt"}, 0, "served-page|200|200"},
      {"SOCKS5 to the name in capitals goes direct",
       {"--socks5-hostname", proxy, "http://LOCALHOST:" + w + "/page.txt"}, 0, "served-page|200|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Curl(c.args);
    EXPECT_EQ(o.exitCode, c.exit) << o.out;
    EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
  }
  // Outside "rule" mode the rules do not apply.
  core::Controller controller("127.0.0.1:" + std::to_string(ctl), "");
  ASSERT_TRUE(controller.SetMode(Context::Background(), "direct"));
  EXPECT_NE(Curl({"-x", "http://" + proxy, page}).out.find("served-page|200|"), std::string::npos);
}

// The stand-in ends with its parent, unless told to outlive it as the real
// core does (for the tests of how a daemon stops its core).
TEST(Standin, EndsWithItsParentUnlessToldToOutliveIt) {
  for (bool outlive : {false, true}) {
    SCOPED_TRACE(outlive ? "told to outlive" : "default");
    TempDir dir;
    int ctl = t::FreePort();
    t::WriteText(dir / "config.yaml", t::StandinConfig(ctl, ""));
    // The parent starts the core in a process group of its own, as the
    // supervisor does, then is killed the way a time limit kills a test.
    SpawnSpec spec;
    // set -m gives the backgrounded core a process group of its own; "$0" and "$1" are the binary
    // and the work directory passed as extra arguments; exec turns the shell into sleep, so the
    // process killed below is the core's real parent.
    spec.argv = {"bash", "-c", "set -m; \"$0\" -d \"$1\" -f \"$1/config.yaml\" >/dev/null 2>&1 & exec sleep 60",
                 t::StandinBin(), dir.path()};
    if (outlive) spec.extraEnv = {"MIHOMO_STANDIN_OUTLIVE_PARENT=1"};
    spec.captureOutput = false;
    auto parent = Spawn(spec);
    ASSERT_TRUE(parent) << parent.error().what();
    // Whatever happens below, nothing of this test stays behind.
    bool reaped = false;
    // The deleter runs whenever the iteration ends, including an early ASSERT return: it kills the
    // parent if it was not reaped and kills any process still holding the work directory in its
    // arguments.
    std::shared_ptr<void> cleanup(nullptr, [&](void*) {
      if (!reaped) {
        kill(parent->pid, SIGKILL);
        waitpid(parent->pid, nullptr, 0);
      }
      for (pid_t left : t::LiveWithArg(dir.path())) kill(left, SIGKILL);
    });
    ASSERT_TRUE(t::WaitUntil([&] { return t::CanConnect(ctl); }));
    // Only the core has the directory among its arguments and sleep does not, so exactly one
    // process is expected.
    ASSERT_EQ(t::LiveWithArg(dir.path()).size(), 1u) << "the core (its parent has become sleep)";
    // SIGKILL lets the parent do nothing on its way out, so whether the core ends with it is left
    // to the core alone.
    kill(parent->pid, SIGKILL);
    waitpid(parent->pid, nullptr, 0);
    reaped = true;
    if (!outlive) {
      // Waits up to 5 seconds for every process holding the directory to be gone.
      EXPECT_TRUE(t::WaitUntil([&] { return t::LiveWithArg(dir.path()).empty(); }, 5s))
          << "the core outlived its parent";
      continue;
    }
    // The parent's end has been signalled by now; an answer needs a live core.
    const Outcome version = Curl({"http://127.0.0.1:" + std::to_string(ctl) + "/version"});
    EXPECT_NE(version.out.find("|200|"), std::string::npos) << "the core ended with its parent: " << version.out;
    EXPECT_EQ(t::LiveWithArg(dir.path()).size(), 1u);
  }
}

TEST(Standin, TunAndRedirectInANamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: creates a network namespace, a TUN device and nftables rules";
  TempDir dir;
  // Fixed ports work here because the namespace has a loopback of its own; the redirect port here
  // must match the one the script's nft rule names.
  t::WriteText(dir / "config.yaml",
               "external-controller: 127.0.0.1:9090\nredir-port: 7892\n"
               "tun:\n  enable: true\n  device: utun\n  iproute2-table-index: 493\n");
  // Inside a private network namespace: loopback traffic to 127.0.0.2:80 is
  // redirected to the stand-in's redirect port, which must record the
  // original destination.
  std::string script =
      "set -e\n"
      "ip link set lo up\n"
      "nft add table ip t\n"
      "nft 'add chain ip t out { type nat hook output priority -100; }'\n"
      "nft add rule ip t out ip daddr 127.0.0.2 tcp dport 80 redirect to :7892\n"
      "\"$0\" -d \"$1\" -f \"$1/config.yaml\" >/dev/null 2>&1 &\n"
      "core=$!\n"
      "trap 'kill $core 2>/dev/null; wait $core' EXIT\n"
      "for i in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:9090/version && break; sleep 0.1; done\n"
      "ip route show table 493\n"
      "ip -o addr show dev utun\n"
      "exec 3<>/dev/tcp/127.0.0.2/80; echo hi >&3\n"
      "sleep 0.3\n"
      "curl -s http://127.0.0.1:9090/standin/seen; echo\n";
  Command cmd;
  cmd.argv = {"unshare", "-n", "bash", "-c", script, t::StandinBin(), dir.path()};
  cmd.combineOutput = true;
  cmd.timeout = 30s;
  auto r = DefaultRunner().Run(Context::Background(), cmd);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->exitCode, 0) << r->out;
  // The output holds table 493's routes and utun's addresses, printed once the controller
  // answered, followed by the captures JSON.
  EXPECT_NE(r->out.find("default dev utun"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("198.18.0.1/30"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find(R"("type":"Redir","network":"tcp")"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find(R"("destination":"127.0.0.2:80")"), std::string::npos) << r->out;
  EXPECT_TRUE(t::LiveWithArg(dir.path()).empty()) << "the stand-in outlived its namespace script";
}

}  // namespace
}  // namespace quorlan
