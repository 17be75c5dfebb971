// The capture fault matrix: a LAN client keeps fetching from a WAN host's
// HTTP server every 200 ms through a router whose real manager captures its
// traffic, and each fault is inflicted while it is connected. For every
// backend (nftables in an OpenWrt-like `inet fw4`, iptables alone, once with
// Debian's `iptables` and once with the legacy tools first on PATH) and both
// planes (TUN, redirect + TPROXY) a case asserts that (a) the client is
// served again within the bound that governs the fault — the firewall loop's
// next pass, the watchdog's third failing check, the supervisor's next
// restart — through the core while the agent is connected, directly once it
// is not; and (b) after the stop no chain, rule, policy rule or route of the
// agent is left. The loops' periods run through a gate the test releases
// pass by pass, the supervisor's back-off through a sleeper that records
// each wait and takes a twentieth of it, so no assertion counts seconds.
// The kill case runs the daemon executable itself; the NAS case puts the
// NAS edition on the LAN as the client's gateway.
//
// Every case runs on a thread that entered the router's namespace: the
// manager's loops, its controller calls, the firewall's tools and the core
// start from there and stay inside. The stand-in core relays the redirect
// plane's traffic; it relays nothing from its TUN device, so on the TUN plane
// "captured" means the rules, routes and marks are in place and the client's
// packets reach `utun`.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "fw/listing.h"
#include "logx/log.h"
#include "manager/fixture.h"
#include "manager/gate.h"
#include "netns.h"

namespace quorlan::manager {
namespace {

using namespace std::chrono_literals;
using fwtest::Addr4;
using fwtest::Fd;
using fwtest::Lab;
using testing::Fixture;
using testing::Gate;
using testing::kPlan;

constexpr uint16_t kWebPort = 8080;
constexpr auto kGuard = 20s;  // against hanging: no case waits longer for a recovery

// ---- the matrix table, printed when the program ends ----

struct Row {
  std::string fault, backend, plane, recovered, left;
};

std::vector<Row>& rows() {
  static std::vector<Row> r;
  return r;
}

class PrintMatrix : public ::testing::Environment {
 public:
  // The cases read the log from its in-memory ring; the agent's default log
  // file on this host is left alone.
  void SetUp() override { logx::SetFile(""); }
  void TearDown() override {
    if (rows().empty()) return;
    std::string out = fmt::format("\nCapture fault matrix (iptables: {}; iptables-legacy: the legacy tools)\n", fwtest::IptablesVersion());
    out += fmt::format("{:<30} {:<16} {:<9} {:<40} {}\n", "fault", "backend", "plane", "recovered", "rules left");
    for (const auto& r : rows()) {
      out += fmt::format("{:<30} {:<16} {:<9} {:<40} {}\n", r.fault, r.backend, r.plane, r.recovered, r.left);
    }
    std::fputs(out.c_str(), stdout);
  }
};
const auto* const kPrinter = ::testing::AddGlobalTestEnvironment(new PrintMatrix);

// ---- the WAN host's web server and the LAN client's fetches ----

// Python's http.server on the WAN host, ended with the case.
class WebServer {
 public:
  explicit WebServer(const fwtest::NetNs& ns) {
    std::ofstream(dir_ / "index.html") << "wan page\n";
    SpawnSpec spec;
    spec.argv = {fwtest::Which("ip"), "netns", "exec", ns.name(), "python3", "-m", "http.server",
                 std::to_string(kWebPort), "--bind", Lab::kUpstream, "--directory", dir_.path()};
    spec.captureOutput = false;
    if (auto child = Spawn(spec)) pid_ = child->pid;
  }
  ~WebServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  quorlan::testing::TempDir dir_;
  pid_t pid_ = -1;
};

// One GET from the client to the WAN server, at most ~1.5 s.
bool fetchOnce(const fwtest::NetNs& client) {
  Fd fd(fwtest::SocketIn(client, AF_INET, SOCK_STREAM | SOCK_NONBLOCK));
  if (fd < 0) return false;
  sockaddr_in to = Addr4(Lab::kUpstream, kWebPort);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 800) <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  const std::string req = "GET / HTTP/1.0\r\nHost: wan\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  std::string got;
  char buf[1024];
  while (got.size() < 4096 && fwtest::WaitReadable(fd, 700ms)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.starts_with("HTTP/1.0 200") && got.find("wan page") != std::string::npos;
}

// Fetches every 200 ms until destroyed and keeps each attempt's start and
// outcome.
class Fetcher {
 public:
  explicit Fetcher(const fwtest::NetNs& client) : client_(client) {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto began = Clock::now();
        bool ok = fetchOnce(client_);
        {
          std::lock_guard lock(mu_);
          attempts_.push_back({began, ok});
        }
        cv_.notify_all();
        std::unique_lock lock(mu_);
        cv_.wait_until(lock, began + 200ms, [&] { return stop_.load(); });
      }
    });
  }
  ~Fetcher() {
    stop_ = true;
    cv_.notify_all();
    thread_.join();
  }
  // Waits for an attempt begun after `since` that was served.
  bool ServedAfter(Clock::time_point since, Clock::duration guard = kGuard) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, guard, [&] {
      for (auto it = attempts_.rbegin(); it != attempts_.rend() && it->began >= since; ++it) {
        if (it->ok) return true;
      }
      return false;
    });
  }

 private:
  struct Attempt {
    Clock::time_point began;
    bool ok;
  };
  const fwtest::NetNs& client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Attempt> attempts_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- waits of the supervisor, recorded and shortened ----

class BackoffLog {
 public:
  std::function<bool(const ContextPtr&, Clock::duration)> Fn() {
    return [this](const ContextPtr& ctx, Clock::duration d) {
      if (d >= 1s) {
        std::lock_guard lock(mu_);
        waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      }
      return SleepFor(ctx, d / 20);
    };
  }
  std::vector<std::chrono::milliseconds> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

// Where a captured client's traffic goes: the stand-in relays the redirect
// plane's, and its TUN device takes the TUN plane's.
std::string via(const std::string& plane) { return plane == "tun" ? "into utun" : "via core"; }

bool eventually(const std::function<bool()>& cond, Clock::duration guard = kGuard) {
  const auto end = Clock::now() + guard;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---- one case ----

enum class Fault { NASDisconnect, DaemonKilled, FirewallReload, CoreCrashLoop, CoreWedged, PlaneSwitch, Disconnect, Shutdown, RebootBootOn, RebootBootOff };

const char* faultName(Fault f) {
  switch (f) {
    case Fault::NASDisconnect: return "NAS: disconnect, then stop";
    case Fault::DaemonKilled: return "daemon SIGKILLed mid-connect";
    case Fault::FirewallReload: return "firewall reloaded";
    case Fault::CoreCrashLoop: return "core crash-looping";
    case Fault::CoreWedged: return "core wedged";
    case Fault::PlaneSwitch: return "plane switch";
    case Fault::Disconnect: return "disconnect";
    case Fault::Shutdown: return "shutdown";
    case Fault::RebootBootOn: return "reboot, boot_connect on";
    case Fault::RebootBootOff: return "reboot, boot_connect off";
  }
  return "";
}

struct Param {
  Fault fault;
  std::string backend;  // nft | iptables | iptables-legacy
  std::string plane;    // tun | redirect
};

void PrintTo(const Param& p, std::ostream* os) { *os << faultName(p.fault) << ", " << p.backend << ", " << p.plane; }

std::string paramName(const ::testing::TestParamInfo<Param>& info) {
  std::string name = std::string(faultName(info.param.fault)) + "_" + info.param.backend + "_" + info.param.plane;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

class FaultMatrix : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (auto why = fwtest::RootSkipReason(); !why.empty()) GTEST_SKIP() << why;
    const Param& p = GetParam();
    const auto& f = fwtest::Features();
    if (p.plane == "tun" || p.fault == Fault::PlaneSwitch) {
      if (!f.tun) GTEST_SKIP() << "no TUN devices in a namespace here";
    }
    if (p.plane == "redirect" || p.fault == Fault::PlaneSwitch) {
      if (p.backend == "nft" && (!f.tproxy || !f.fib)) GTEST_SKIP() << "kernel lacks nft TPROXY or fib";
      if (p.backend != "nft" && !f.iptTproxy) GTEST_SKIP() << "kernel lacks the iptables TPROXY target";
    }
    if (p.backend == "iptables-legacy") {
      // The legacy tools first on every PATH: the namespaces' commands, the
      // manager's and the daemon's.
      legacy_ = std::make_unique<fwtest::LegacyIptables>();
      if (!legacy_->ok()) GTEST_SKIP() << "no legacy iptables here";
      path_ = std::make_unique<quorlan::testing::ScopedEnv>("PATH", legacy_->path() + ":" + platform::Env("PATH"));
    }
    if (fwtest::Which("python3").empty()) GTEST_SKIP() << "needs python3 for the WAN host's web server";
    lab_ = std::make_unique<Lab>();
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    if (p.fault == Fault::NASDisconnect) attachNAS();
    buildFirewall();
    ASSERT_FALSE(HasFailure());
    web_ = std::make_unique<WebServer>(lab_->upstream);
    ASSERT_TRUE(web_->started());
    fetcher_ = std::make_unique<Fetcher>(lab_->client);
    // The NAS forwards nothing before its gateway base is on.
    if (!nas_) {
      ASSERT_TRUE(fetcher_->ServedAfter(Clock::now())) << "the client does not reach the WAN server before the test";
    }
    clean_ = snapshot();
  }

  // A NAS on the LAN: the router's LAN port becomes a bridge that the NAS
  // joins; the NAS's default route is the router, and the client's default
  // gateway is the NAS.
  //   router  br0 192.168.50.1/24 (lan0 and nasport in it)
  //   NAS     nas0 192.168.50.20/24, default via 192.168.50.1
  //   client  default via 192.168.50.20
  void attachNAS() {
    nas_ = std::make_unique<fwtest::NetNs>("nas");
    ASSERT_TRUE(nas_->ok()) << nas_->error();
    auto& r = lab_->router;
    r.Must({"ip", "addr", "del", "192.168.50.1/24", "dev", "lan0"});
    r.Must({"ip", "link", "add", "br0", "type", "bridge"});
    r.Must({"ip", "link", "set", "lan0", "master", "br0"});
    r.Must({"ip", "addr", "add", "192.168.50.1/24", "dev", "br0"});
    r.Must({"ip", "link", "set", "br0", "up"});
    r.Must({"ip", "link", "add", "nasport", "type", "veth", "peer", "name", "nas0", "netns", nas_->name()});
    r.Must({"ip", "link", "set", "nasport", "master", "br0", "up"});
    nas_->Must({"ip", "addr", "add", std::string(kNAS) + "/24", "dev", "nas0"});
    nas_->Must({"ip", "link", "set", "nas0", "up"});
    nas_->Must({"ip", "route", "add", "default", "via", Lab::kRouterLAN});
    lab_->client.Must({"ip", "route", "replace", "default", "via", kNAS});
    ASSERT_EQ(r.failures() + nas_->failures() + lab_->client.failures(), "");
  }
  static constexpr const char* kNAS = "192.168.50.20";

  // The host the agent runs on: the NAS, or the router.
  const fwtest::NetNs& gw() const { return nas_ ? *nas_ : lab_->router; }

  void TearDown() override {
    fetcher_.reset();
    web_.reset();
  }

  // The router's firewall as the system builds it, with its WAN zone on wan0.
  void buildFirewall() {
    if (GetParam().backend == "nft") {
      auto built = fwtest::BuildFw4(gw());
      ASSERT_TRUE(built) << built.error().what();
      auto wan = fwtest::AddFw4WANZone(gw(), "wan0");
      ASSERT_TRUE(wan) << wan.error().what();
    } else {
      auto built = fwtest::BuildIptablesFirewall(gw(), "wan0");
      ASSERT_TRUE(built) << built.error().what();
    }
  }

  // A reload of the system firewall: everything flushed, then built again
  // as it was (our chains and hooks are gone until the next pass).
  void reloadFirewall() {
    if (GetParam().backend == "nft") {
      gw().Must({"nft", "delete", "table", "inet", "fw4"});
    } else {
      for (const char* tool : {"iptables", "ip6tables"}) {
        for (const char* table : {"filter", "nat", "mangle"}) {
          gw().Must({tool, "-t", table, "-F"});
          gw().Must({tool, "-t", table, "-X"});
        }
      }
    }
    buildFirewall();
  }

  // What a stop must restore: the firewall without any of our rules, the
  // policy rules and the TUN and TPROXY tables' routes.
  std::string snapshot() const {
    return GetParam().backend == "nft" ? gw().Snapshot() : fwtest::IptSnapshot(gw());
  }

  // A router-edition manager on a stored plan with the given settings; the
  // stand-in creates its TUN device on the TUN plane.
  Manager& build(Fixture& f, const std::string& mode) {
    std::string body = fmt::format(R"({{"controller_port":{},"mode":"{}","dns_hijack":true}})", f.port, mode);
    EXPECT_TRUE(store::WriteFile(f.dir / "state/settings.json", body, 0600));
    EXPECT_TRUE(f.st->SaveSubscription(kPlan));
    setCoreDirectives(f, "");
    return rebuild(f);
  }
  // A manager on the state as it is (a restarted daemon).
  Manager& rebuild(Fixture& f) {
    f.seams.fwTools.onPath = {};
    f.seams.fwTools.procNet = "/proc/thread-self/net";
    f.seams.sleep = gate_.Fn();
    f.seams.watchdogProbe = 300ms;
    auto& m = f.Build();
    m.Supervisor().Sleep = backoff_.Fn();
    return m;
  }

  static void setCoreDirectives(Fixture& f, const std::string& lines) {
    EXPECT_TRUE(store::WriteFile(f.dir / "state/standin.env", lines, 0600));
  }

  // Connections to the WAN server that the core relayed so far.
  int relayed(const Manager& m) const { return relayed(m.snapSettings()); }
  int relayed(const store::Settings& s) const {
    Command c;
    c.argv = {"curl", "-s", "-m", "3", "-H", "Authorization: Bearer " + s.ControllerSecret,
              fmt::format("http://127.0.0.1:{}/standin/seen", s.ControllerPort)};
    c.timeout = 5s;
    auto r = SystemRunner().Run(Context::Background(), c);
    if (!r || !r->Success()) return -1;
    return static_cast<int>(count(r->out, fmt::format(R"("destination":"{}:{}")", Lab::kUpstream, kWebPort)));
  }

  uint64_t utunPackets() const {
    auto o = gw().Run({"cat", "/sys/class/net/utun/statistics/tx_packets"});
    return o.Success() ? std::strtoull(o.out.c_str(), nullptr, 10) : 0;
  }

  // The agent's rules of `plane` as the kernel lists them: its chains with
  // their content (the control-port guard in both planes), and on the TUN plane the steering mark, policy rule and
  // route into utun; on the redirect plane the TPROXY policy route.
  std::string planeMissing(const std::string& plane) const {
    const bool nft = GetParam().backend == "nft";
    auto has = [&](const std::vector<std::string>& argv, const std::string& what) {
      return gw().Run(argv).out.find(what) != std::string::npos;
    };
    std::string missing;
    auto need = [&](bool ok, const std::string& what) {
      if (!ok) missing += what + "; ";
    };
    const std::string rules = gw().Run({"ip", "rule", "show"}).out;
    // In every plane: the core's own traffic is refused the control ports.
    if (nft) {
      need(has({"nft", "list", "chain", "inet", "fw4", "quorlan_guard"}, "reject with tcp reset"), "control-port guard");
    } else {
      need(has({"iptables", "-S", "QUORLAN_GUARD"}, "-j REJECT") && has({"ip6tables", "-S", "QUORLAN_GUARD"}, "-j REJECT"),
           "control-port guard");
    }
    if (plane == "tun") {
      if (nft) {
        need(has({"nft", "list", "chain", "inet", "fw4", "quorlan"}, "oifname \"utun\""), "quorlan chain");
        need(has({"nft", "list", "chain", "inet", "fw4", "quorlan_mark"}, "mark set"), "quorlan_mark chain");
      } else {
        need(has({"iptables", "-S", "QUORLAN"}, "-o utun -j ACCEPT"), "QUORLAN chain");
        need(has({"iptables", "-t", "mangle", "-S", "QUORLAN_MARK"}, "MARK"), "QUORLAN_MARK chain");
      }
      need(rules.find("lookup 493") != std::string::npos, "policy rule to table 493");
      need(has({"ip", "route", "show", "table", "493"}, "dev utun"), "route into utun");
    } else {
      if (nft) {
        need(has({"nft", "list", "chain", "inet", "fw4", "quorlan_redir"}, "redirect to :7892"), "quorlan_redir chain");
        need(has({"nft", "list", "chain", "inet", "fw4", "quorlan_tproxy"}, ":7895"), "quorlan_tproxy chain");
      } else {
        need(has({"iptables", "-t", "nat", "-S", "QUORLAN_REDIR"}, "--to-ports 7892"), "QUORLAN_REDIR chain");
        need(has({"iptables", "-t", "mangle", "-S", "QUORLAN_TPROXY"}, "--on-port 7895"), "QUORLAN_TPROXY chain");
      }
      need(rules.find("lookup 494") != std::string::npos, "policy rule to table 494");
    }
    return missing;
  }

  // The client is captured again on `plane` (waiting at most kGuard): the
  // rules are in place, and the client's fetches are served by the core
  // (redirect) or its packets reach utun (TUN).
  ::testing::AssertionResult captured(const Manager& m, const std::string& plane) {
    return captured([&] { return m.snapSettings(); }, plane);
  }
  ::testing::AssertionResult captured(const std::function<store::Settings()>& settings, const std::string& plane) {
    std::string missing;
    if (!eventually([&] { return (missing = planeMissing(plane)).empty(); })) {
      return ::testing::AssertionFailure() << "missing: " << missing;
    }
    if (plane == "tun") {
      const uint64_t before = utunPackets();
      if (!eventually([&] { return utunPackets() > before; })) {
        return ::testing::AssertionFailure() << "the client's packets do not reach utun";
      }
      return ::testing::AssertionSuccess();
    }
    const int before = relayed(settings());
    const auto since = Clock::now();
    if (!fetcher_->ServedAfter(since)) return ::testing::AssertionFailure() << "the client is not served";
    if (!eventually([&] { return relayed(settings()) > before; })) {
      return ::testing::AssertionFailure() << "the client is served, but not through the core";
    }
    return ::testing::AssertionSuccess();
  }

  // The client is served directly and no rule of ours is left.
  ::testing::AssertionResult direct() {
    if (!fetcher_->ServedAfter(Clock::now())) return ::testing::AssertionFailure() << "the client is not served";
    if (snapshot() != clean_) {
      return ::testing::AssertionFailure() << "rules left:\n" << snapshot() << "\n--- before connect:\n" << clean_;
    }
    return ::testing::AssertionSuccess();
  }

  void record(const std::string& recovered) {
    const Param& p = GetParam();
    const bool clean = snapshot() == clean_;
    rows().push_back({faultName(p.fault), p.backend, p.plane, HasFailure() ? "FAILED" : recovered,
                      clean ? "none" : "LEFT"});
  }

  void runCase();
  void runDaemonCase();
  void runNASCase();

  // Exactly one hook into each of the plane's chains: a restart repaired
  // what the killed daemon left instead of adding to it.
  std::string duplicateHooks(const std::string& plane) const {
    struct Hook {
      std::vector<std::string> listing;
      std::string tokens;
    };
    std::vector<Hook> hooks;
    if (GetParam().backend == "nft") {
      if (plane == "tun") hooks = {{{"nft", "list", "chain", "inet", "fw4", "forward"}, "jump quorlan"}};
      else hooks = {{{"nft", "list", "chain", "inet", "fw4", "input"}, "jump quorlan_in"},
                    {{"nft", "list", "chain", "inet", "fw4", "dstnat"}, "jump quorlan_redir"},
                    {{"nft", "list", "chain", "inet", "fw4", "mangle_prerouting"}, "jump quorlan_tproxy"}};
    } else {
      if (plane == "tun") hooks = {{{"iptables", "-S", "FORWARD"}, "-j QUORLAN"}};
      else hooks = {{{"iptables", "-S", "INPUT"}, "-j QUORLAN_IN"},
                    {{"iptables", "-t", "nat", "-S", "PREROUTING"}, "-j QUORLAN_REDIR"},
                    {{"iptables", "-t", "mangle", "-S", "PREROUTING"}, "-j QUORLAN_TPROXY"}};
    }
    std::string out;
    for (const auto& h : hooks) {
      int n = fw::countLines(gw().Run(h.listing).out, h.tokens);
      if (n != 1) out += fmt::format("{} x{}; ", h.tokens, n);
    }
    return out;
  }

  std::unique_ptr<fwtest::LegacyIptables> legacy_;
  std::unique_ptr<quorlan::testing::ScopedEnv> path_;
  std::unique_ptr<Lab> lab_;
  std::unique_ptr<fwtest::NetNs> nas_;
  std::unique_ptr<WebServer> web_;
  std::unique_ptr<Fetcher> fetcher_;
  std::string clean_;
  Gate gate_;
  BackoffLog backoff_;
};

// The daemon itself (the router edition's `quorlan-agent run`) in the
// router's namespace, with a private /run for its key file. It is killed as
// soon as its connect has put the first capture chain in place, then started
// again: it connects again (the desired state says connected) and repairs
// what the killed one left. Killed once more with the desired state at
// disconnected, the next start removes the stale rules; SIGTERM ends it.
void FaultMatrix::runDaemonCase() {
  const Param& p = GetParam();
  quorlan::testing::TempDir work;
  const std::string state = work / "state";
  {
    auto st = store::Store::New(state);
    ASSERT_TRUE(st) << st.error().what();
    ASSERT_TRUE(st->SaveSubscription(kPlan));
    const int port = quorlan::testing::FreeTCPPort();
    ASSERT_TRUE(store::WriteFile(state + "/settings.json",
                                 fmt::format(R"({{"controller_port":{},"mode":"{}","dns_hijack":true}})", port, p.plane),
                                 0600));
    ASSERT_TRUE(store::WriteFile(work / "desired", "1", 0644));
  }
  auto settings = [&] { return store::Store::New(state)->LoadSettings(); };
  pid_t daemon = -1;
  auto start = [&] {
    SpawnSpec spec;
    spec.argv = {fwtest::Which("ip"), "netns", "exec", gw().name(), "sh", "-c",
                 "mount -t tmpfs tmpfs /run && exec \"$0\" run -dir \"$1\" -addr 127.0.0.1:19091 -mihomo \"$2\" -ui \"$3\"",
                 QUORLAN_AGENT_EXE, state, QUORLAN_STANDIN_BIN, work / "ui"};
    spec.extraEnv = {"QUORLAN_PLATFORM=openwrt", "QUORLAN_DESIRED=" + (work / "desired"),
                     "QUORLAN_LOGFILE=" + (work / "agent.log"), "QUORLAN_LOG_STDERR=0"};
    spec.captureOutput = false;
    auto child = Spawn(spec);
    ASSERT_TRUE(child) << child.error().what();
    daemon = child->pid;
  };
  auto end = [&](int sig) {
    if (daemon <= 0) return -1;
    ::kill(daemon, sig);
    int status = 0;
    ::waitpid(daemon, &status, 0);
    daemon = -1;
    return status;
  };
  std::shared_ptr<void> killOnExit(nullptr, [&](void*) {
    end(SIGKILL);
    if (::testing::Test::HasFailure()) std::cerr << store::ReadFile(work / "agent.log").value_or("") << "\n";
  });

  start();
  // Killed as soon as its first capture chain is in the firewall.
  const auto oursPresent = [&] {
    return GetParam().backend == "nft"
               ? gw().Run({"nft", "list", "table", "inet", "fw4"}).out.find("chain quorlan") != std::string::npos
               : fwtest::IptSnapshot(gw()).find("-N QUORLAN") != std::string::npos;
  };
  ASSERT_TRUE(eventually(oursPresent)) << "the daemon did not begin to capture";
  end(SIGKILL);
  EXPECT_TRUE(oursPresent()) << "the killed daemon's rules stay behind";

  start();
  EXPECT_TRUE(captured(settings, p.plane)) << "after the restart";
  EXPECT_EQ(duplicateHooks(p.plane), "");

  // Killed while connected after the user chose to disconnect (the marker
  // was written, the rules not yet removed): the next start stays
  // disconnected and removes the stale rules before anything else.
  end(SIGKILL);
  ASSERT_TRUE(oursPresent());
  ASSERT_TRUE(store::WriteFile(work / "desired", "0", 0644));
  start();
  EXPECT_TRUE(eventually([&] { return !oursPresent(); })) << "stale rules stay after a start";
  EXPECT_TRUE(direct()) << "after a start that stays disconnected";

  const int status = end(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(direct()) << "after SIGTERM";
  record("restart: " + via(p.plane) + " / stale removed");
}

// The NAS edition on the LAN: its gateway base forwards and masquerades the
// LAN client's traffic whether or not the proxy is connected; connected, the
// capture rules come on top; after a disconnect the base alone keeps the
// client online, and a stop removes the base's chains too.
void FaultMatrix::runNASCase() {
  const Param& p = GetParam();
  auto fp = std::make_unique<Fixture>(platform::Edition::FnOS);
  Fixture& f = *fp;
  f.seams.fwTools.resolvConf = f.dir / "resolv.conf";  // no resolver of the host's
  Manager& m = build(f, p.plane);
  m.StartGatewayBase();
  EXPECT_EQ(m.Firewall().InspectGateway().Error, "");
  const auto base = [&] {
    return gw().Run({"iptables", "-S", "QUORLAN_GW"}).Success() &&
           gw().Run({"iptables", "-t", "nat", "-S", "QUORLAN_POST"}).out.find("MASQUERADE") != std::string::npos;
  };
  ASSERT_TRUE(base()) << fwtest::IptSnapshot(gw());
  ASSERT_TRUE(fetcher_->ServedAfter(Clock::now())) << "the base alone forwards the LAN";
  auto connected = m.Connect();
  ASSERT_TRUE(connected) << connected.error().what();
  EXPECT_TRUE(captured(m, p.plane)) << "connected";

  m.Disconnect();
  EXPECT_TRUE(base()) << "a disconnect keeps the gateway base";
  EXPECT_NE(planeMissing(p.plane), "") << "the capture rules are gone";
  EXPECT_TRUE(fetcher_->ServedAfter(Clock::now())) << "the base keeps the client online after the disconnect";
  // The router sees the NAS, not the client: the base masquerades.
  std::string flows = gw().Run({"conntrack", "-L", "-p", "tcp", "--dport", std::to_string(kWebPort)}).out;
  EXPECT_NE(flows.find(fmt::format("dst={} sport={} dport=", kNAS, kWebPort)), std::string::npos) << flows;

  m.Shutdown();
  EXPECT_FALSE(base()) << "the stop removes the base";
  EXPECT_EQ(snapshot(), clean_) << "rules left after the stop";
  record("disconnect: direct, base stays");
}

void FaultMatrix::runCase() {
  const Param& p = GetParam();
  if (p.fault == Fault::DaemonKilled) return runDaemonCase();
  if (p.fault == Fault::NASDisconnect) return runNASCase();
  const std::string other = p.plane == "tun" ? "redirect" : "tun";
  auto fp = std::make_unique<Fixture>(platform::Edition::OpenWrt);
  Fixture& f = *fp;
  Manager* m = &build(f, p.plane);
  auto stop = Context::WithCancel(Context::Background());
  // An assertion that returns early still ends the loops before the
  // manager, which joins them, goes.
  std::shared_ptr<void> cancelOnExit(nullptr, [&](void*) { stop->Cancel(); });
  auto endLoops = [&] {
    stop->Cancel();
    m->Loops().JoinAll();
  };
  auto connected = m->Connect();
  ASSERT_TRUE(connected) << connected.error().what();
  ASSERT_TRUE(captured(*m, p.plane)) << "after connect";
  std::string recovered;

  switch (p.fault) {
    case Fault::DaemonKilled:
    case Fault::NASDisconnect: break;  // cases of their own
    case Fault::FirewallReload: {
      m->StartFirewallLoop(stop);
      ASSERT_TRUE(gate_.WaitForSleeps(1));
      reloadFirewall();
      EXPECT_FALSE(planeMissing(p.plane).empty()) << "the reload left our rules in place";
      gate_.Release();
      ASSERT_TRUE(gate_.WaitForSleeps(2)) << "the firewall loop's pass did not finish";
      EXPECT_TRUE(captured(*m, p.plane)) << "after the firewall loop's next pass";
      recovered = "next firewall pass, " + via(p.plane);
      break;
    }
    case Fault::CoreCrashLoop: {
      setCoreDirectives(f, "MIHOMO_STANDIN_CRASH_MS=150\nMIHOMO_STANDIN_QUIET=1\n");
      const size_t before = backoff_.Waits().size();
      ASSERT_GT(f.CorePid(), 0);
      ::kill(f.CorePid(), SIGKILL);
      // Three crashes in a row: the back-off doubles (1 s, 2 s, 4 s, ...).
      ASSERT_TRUE(eventually([&] { return backoff_.Waits().size() >= before + 4; })) << "the core is not restarted";
      auto waits = backoff_.Waits();
      for (size_t i = before + 1; i < waits.size(); ++i) EXPECT_GE(waits[i], waits[i - 1]) << i;
      EXPECT_TRUE(m->Supervisor().Running());
      setCoreDirectives(f, "");
      const size_t atFix = backoff_.Waits().size();
      EXPECT_TRUE(captured(*m, p.plane)) << "after the core stopped crashing";
      EXPECT_LE(backoff_.Waits().size(), atFix + 1) << "recovered by the supervisor's next restart";
      recovered = "next core restart, " + via(p.plane);
      break;
    }
    case Fault::CoreWedged: {
      setCoreDirectives(f, "MIHOMO_STANDIN_CONTROLLER_LIMIT=0\n");
      const pid_t first = f.CorePid();
      ASSERT_GT(first, 0);
      ::kill(first, SIGKILL);
      pid_t wedged = -1;
      ASSERT_TRUE(eventually([&] { return (wedged = f.CorePid()) > 0 && wedged != first && m->Supervisor().Alive(); }));
      m->StartWatchdog(stop);
      // Checks 1 and 2 fail and wait; the third restarts the core.
      for (size_t tick = 1; tick <= 3; ++tick) {
        ASSERT_TRUE(gate_.WaitForSleeps(tick));
        if (tick < 3) {
          EXPECT_EQ(f.CorePid(), wedged) << "restarted before the third failing check";
        } else {
          setCoreDirectives(f, "");  // the core the watchdog starts answers
        }
        gate_.Release();
      }
      ASSERT_TRUE(gate_.WaitForSleeps(4)) << "the watchdog's third check did not finish";
      EXPECT_NE(f.CorePid(), wedged) << "the wedged core was not restarted";
      EXPECT_TRUE(eventually([&] { return m->Controller().Version(Context::WithTimeout(Context::Background(), 1s)).has_value(); }))
          << "the restarted core's controller does not answer";
      EXPECT_TRUE(captured(*m, p.plane)) << "after the watchdog's restart";
      recovered = "3rd watchdog check, " + via(p.plane);
      break;
    }
    case Fault::PlaneSwitch: {
      store::Settings s = m->snapSettings();
      s.Mode = other;
      auto switched = m->updateSettings(0s, nullptr, s);
      ASSERT_TRUE(switched) << switched.error().what();
      EXPECT_TRUE(captured(*m, other)) << "on the new plane";
      EXPECT_NE(planeMissing(p.plane), "") << "the old plane's rules stay";
      recovered = "at once, " + via(other) + " (" + other + ")";
      break;
    }
    case Fault::Disconnect: {
      m->Disconnect();
      EXPECT_TRUE(direct()) << "after disconnect";
      recovered = "at once, direct";
      break;
    }
    case Fault::Shutdown: {
      m->Shutdown();
      EXPECT_TRUE(direct()) << "after shutdown";
      recovered = "at once, direct";
      break;
    }
    case Fault::RebootBootOn:
    case Fault::RebootBootOff: {
      const bool on = p.fault == Fault::RebootBootOn;
      m->Shutdown();
      f.m.reset();
      // A reboot: no desired-state marker yet; signed in, so boot_connect decides.
      std::filesystem::remove(f.dir / "desired");
      ASSERT_TRUE(f.st->SaveCreds("user@example.com", "token", "https://panel.example"));
      store::Settings s = f.st->LoadSettings();
      s.BootConnect = on;
      ASSERT_TRUE(f.st->SaveSettings(s));
      m = &rebuild(f);
      m->MaybeAutoConnect();
      m->StartFirewallLoop(stop);
      if (on) {
        EXPECT_TRUE(captured(*m, p.plane)) << "boot connect";
        recovered = "at start, " + via(p.plane);
      } else {
        EXPECT_FALSE(m->Supervisor().Running());
        EXPECT_TRUE(direct()) << "boot_connect off";
        recovered = "at start, direct";
      }
      break;
    }
  }
  endLoops();
  m->Shutdown();
  EXPECT_TRUE(direct()) << "after the stop";
  record(recovered);
}

TEST_P(FaultMatrix, RecoversAndLeavesNoRules) {
  // Everything the manager starts must begin inside the router's namespace.
  gw().Within([&] { runCase(); });
  if (rows().empty() || rows().back().fault != faultName(GetParam().fault) || rows().back().backend != GetParam().backend ||
      rows().back().plane != GetParam().plane) {
    const Param& p = GetParam();
    rows().push_back({faultName(p.fault), p.backend, p.plane, "FAILED", snapshot() == clean_ ? "none" : "LEFT"});
  }
}

std::vector<Param> allCases() {
  std::vector<Param> out;
  for (Fault f : {Fault::DaemonKilled, Fault::FirewallReload, Fault::CoreCrashLoop, Fault::CoreWedged, Fault::PlaneSwitch,
                  Fault::Disconnect, Fault::Shutdown, Fault::RebootBootOn, Fault::RebootBootOff}) {
    for (const char* backend : {"nft", "iptables", "iptables-legacy"}) {
      for (const char* plane : {"tun", "redirect"}) out.push_back({f, backend, plane});
    }
  }
  // The NAS's gateway base is an iptables firewall's.
  for (const char* backend : {"iptables", "iptables-legacy"}) {
    for (const char* plane : {"tun", "redirect"}) out.push_back({Fault::NASDisconnect, backend, plane});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Capture, FaultMatrix, ::testing::ValuesIn(allCases()), paramName);

}  // namespace
}  // namespace quorlan::manager
