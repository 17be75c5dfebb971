// Tests of the firewall manager that need no root: command execution and its
// error texts, the flag table, the disabled switch, backend fallback, the
// once-only log lines, and the core DNS probe with its liveness bookkeeping.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "fw/dnslive.h"
#include "fw/fw.h"
#include "logx/log.h"
#include "logwatch.h"
#include "scripted.h"

namespace quorlan::fw {
namespace {

using fwtest::failed;
using fwtest::ok;
using fwtest::ScriptedRunner;
using fwtest::LogWatch;

// Builds Tools that send every command to `runner`. The default `onPath` reports each tool as
// present, so backend detection finds nft, fw4 and iptables unless a test passes a narrower
// predicate.
Tools toolsWith(Runner& runner, std::function<bool(const std::string&)> onPath = [](const std::string&) { return true; }) {
  Tools t;
  t.runner = &runner;
  t.onPath = std::move(onPath);
  return t;
}

// Exec built from default Tools starts real processes. The error text is the argv joined by
// spaces, then the exit status, then the first stderr line with its surrounding spaces trimmed.
// Stdout never appears in it, and the later stderr lines are dropped.
TEST(Exec, RunErrorQuotesFirstLineOfStderr) {
  Exec exec(Tools{});
  auto r = exec.run({"sh", "-c", "echo out; echo '  first line  ' >&2; echo second >&2; echo third >&2; exit 3"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(),
            "sh -c echo out; echo '  first line  ' >&2; echo second >&2; echo third >&2; exit 3: exit status 3: first line");

  // With nothing on stderr, the text ends after the exit status and has no trailing colon.
  auto quiet = exec.run({"sh", "-c", "exit 4"});
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().what(), "sh -c exit 4: exit status 4");

  // The stderr line is 300 characters long, but the error quotes only its first 200, so the
  // expected suffix is exactly 200 zeros.
  auto longLine = exec.run({"sh", "-c", "printf '%0300d\\n' 0 >&2; exit 1"});
  ASSERT_FALSE(longLine);
  EXPECT_EQ(longLine.error().what(), "sh -c printf '%0300d\\n' 0 >&2; exit 1: exit status 1: " + std::string(200, '0'));

  // A tool that cannot be found fails before it has any exit status. The error is its own text
  // quoting argv[0].
  auto missing = exec.run({"quorlan-no-such-tool", "x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "quorlan-no-such-tool x: exec: \"quorlan-no-such-tool\": executable file not found in $PATH");

  // Output on stderr alone is not a failure. Only a nonzero exit or a failed start makes run()
  // fail.
  EXPECT_TRUE(exec.run({"sh", "-c", "echo fine >&2"}));
}

// output() keeps stdout and stderr as one text in the order they arrived. On failure, `err`
// carries the trimmed first line of that text, while `text` keeps it untrimmed.
TEST(Exec, OutputCombinesStreamsAndFailsWithTheText) {
  Exec exec(Tools{});
  auto good = exec.output({"sh", "-c", "echo a; echo b >&2"});
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(good.text, "a\nb\n");
  auto bad = exec.output({"sh", "-c", "echo '  Usage: ip rule  '; exit 255"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err->what(), "Usage: ip rule");
  EXPECT_EQ(bad.text, "  Usage: ip rule  \n");
}

// With a 300 ms limit, the child is killed and the error names the signal instead of an exit
// status. The 5 s bound shows the 30 s sleep was not waited out.
TEST(Exec, HangingToolIsKilledAtTheLimit) {
  Tools t;
  t.limit = std::chrono::milliseconds(300);
  Exec exec(t);
  auto start = std::chrono::steady_clock::now();
  auto r = exec.run({"sleep", "30"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "sleep 30: signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Each case starts from DefaultSettings and applies `edit`. It then compares FlagsFromSettings
// with a Flags built from a default-constructed value by `want`, so every field a case expects
// must be set in `want`.
TEST(Flags, FromSettings) {
  struct Case {
    const char* name;
    std::function<void(store::Settings&)> edit;
    bool portOnly, gateway;
    std::function<void(Flags&)> want;
  } cases[] = {
      {"defaults", [](store::Settings&) {}, false, false,
       [](Flags& f) {
         f.DNSRedirect = true;
         f.SideRouter = "auto";
         f.DataPlane = "tun";
       }},
      {"block_ipv6 with ipv6 off",
       [](store::Settings& s) { s.BlockIPv6 = true; }, false, false,
       [](Flags& f) {
         f.BlockIPv6 = true;
         f.DNSRedirect = true;
         f.SideRouter = "auto";
         f.DataPlane = "tun";
       }},
      {"block_ipv6 with ipv6 on",
       [](store::Settings& s) {
         s.BlockIPv6 = true;
         s.IPv6 = true;
       },
       false, false,
       [](Flags& f) {
         // With IPv6 on, BlockIPv6 in the settings does not reach the flags.
         f.DNSRedirect = true;
         f.SideRouter = "auto";
         f.DataPlane = "tun";
       }},
      {"dns_hijack with port-only",
       [](store::Settings& s) { s.PortOnly = true; }, true, false,
       [](Flags& f) {
         // Port-only leaves DNSRedirect off, unlike the defaults case, where it is on.
         f.PortOnly = true;
         f.SideRouter = "auto";
         f.DataPlane = "tun";
       }},
      {"redirect plane on the gateway with QUIC blocked",
       [](store::Settings& s) {
         // Mode "redirect" becomes DataPlane "redirect". DNSHijack false drops DNSRedirect,
         // SideRouterCompat is copied into SideRouter, and the `gateway` argument sets Gateway.
         s.Mode = "redirect";
         s.BlockQUIC = true;
         s.DNSHijack = false;
         s.SideRouterCompat = "off";
       },
       false, true,
       [](Flags& f) {
         f.BlockQUIC = true;
         f.SideRouter = "off";
         f.DataPlane = "redirect";
         f.Gateway = true;
       }},
      {"the control ports",
       [](store::Settings& s) {
         s.APIPort = 8081;
         s.ControllerPort = 9999;
       },
       false, false,
       [](Flags& f) {
         f.DNSRedirect = true;
         f.SideRouter = "auto";
         f.DataPlane = "tun";
         f.APIPort = 8081;
         f.ControllerPort = 9999;
       }},
  };
  for (auto& c : cases) {
    store::Settings s = store::DefaultSettings();
    s.APIPort = store::kDefaultAPIPort;  // whatever QUORLAN_API_PORT says here
    c.edit(s);
    Flags want;
    c.want(want);
    // The case name goes into the failure message, because a plain loop gives no other way to tell
    // the cases apart.
    EXPECT_EQ(FlagsFromSettings(s, c.portOnly, c.gateway), want) << c.name;
  }
}

// The guard refuses each control port once per family; a port that is not
// set (0) or repeats adds nothing.
TEST(Manager, ControlGuardRulesPerPort) {
  // The nft list puts both IPv4 rules before the IPv6 ones. For iptables, only the IPv4 rules are
  // compared; the IPv6 variant is checked for the same count. The third case also shows that a
  // controller port above 65535 adds no rule.
  struct Case {
    int api, controller;
    std::vector<std::string> nft, ipt4;
  } cases[] = {
      {9091, 9090,
       {"meta mark & 0xfff == 0x1ee ip daddr 127.0.0.0/8 tcp dport 9091 counter reject with tcp reset",
        "meta mark & 0xfff == 0x1ee ip daddr 127.0.0.0/8 tcp dport 9090 counter reject with tcp reset",
        "meta mark & 0xfff == 0x1ee ip6 daddr ::1 tcp dport 9091 counter reject with tcp reset",
        "meta mark & 0xfff == 0x1ee ip6 daddr ::1 tcp dport 9090 counter reject with tcp reset"},
       {"-d 127.0.0.0/8 -p tcp --dport 9091 -m mark --mark 0x1ee/0xfff -j REJECT --reject-with tcp-reset",
        "-d 127.0.0.0/8 -p tcp --dport 9090 -m mark --mark 0x1ee/0xfff -j REJECT --reject-with tcp-reset"}},
      {9091, 9091,
       {"meta mark & 0xfff == 0x1ee ip daddr 127.0.0.0/8 tcp dport 9091 counter reject with tcp reset",
        "meta mark & 0xfff == 0x1ee ip6 daddr ::1 tcp dport 9091 counter reject with tcp reset"},
       {"-d 127.0.0.0/8 -p tcp --dport 9091 -m mark --mark 0x1ee/0xfff -j REJECT --reject-with tcp-reset"}},
      {0, 70000, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.api, c.controller));
    // Every command succeeds here. The rule texts are read straight from the manager, not from the
    // commands it ran.
    ScriptedRunner runner([](const auto&) { return ok(); });
    Manager m(kDevice, kDNSPort, kTunTable, toolsWith(runner));
    Flags f;
    f.APIPort = c.api;
    f.ControllerPort = c.controller;
    m.SetFlags(f);
    EXPECT_EQ(m.controlGuardRules(), c.nft);
    EXPECT_EQ(m.iptControlGuardRules(false), c.ipt4);
    EXPECT_EQ(m.iptControlGuardRules(true).size(), c.ipt4.size());
  }
}

// Disabled is process-wide state. It is cleared before any assertion runs, so the ASSERT_FALSE
// below, which returns early, cannot leave it set for later tests.
TEST(Manager, DisabledRunsNothing) {
  ScriptedRunner runner([](const auto&) { return ok(); });
  Manager m(kDevice, kDNSPort, kTunTable, toolsWith(runner));
  Disabled.store(true);
  m.Enable();
  EXPECT_TRUE(m.Ensure());
  m.Remove();
  Inspection ins = m.Inspect();
  Exec exec(toolsWith(runner));
  auto r = exec.run({"nft", "list", "ruleset"});
  auto o = exec.output({"nft", "list", "ruleset"});
  Disabled.store(false);
  // Not one command reached the runner, and that includes the two direct Exec calls made while
  // disabled.
  EXPECT_TRUE(runner.Lines().empty());
  EXPECT_EQ(ins.Backend, "none");
  EXPECT_TRUE(ins.BeforeFlowOffload);
  EXPECT_EQ(ins.ForwardPackets + ins.DNSPackets + ins.MarkPackets + ins.SteeredPackets, 0u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "firewall management disabled");
  EXPECT_EQ(o.err->what(), "firewall management disabled");
}

// When onPath finds no tool at all, Ensure still succeeds, runs nothing, and Inspect reports
// backend "none".
TEST(Manager, NoToolsMeansBackendNone) {
  ScriptedRunner runner([](const auto&) { return ok(); });
  Manager m(kDevice, kDNSPort, kTunTable, toolsWith(runner, [](const std::string&) { return false; }));
  m.Enable();
  EXPECT_TRUE(m.Ensure());
  Inspection ins = m.Inspect();
  m.Remove();
  EXPECT_EQ(ins.Backend, "none");
  EXPECT_TRUE(ins.BeforeFlowOffload);
  EXPECT_EQ(ins.ForwardPackets, 0u);
  EXPECT_TRUE(runner.Lines().empty()) << fmt::format("{}", fmt::join(runner.Lines(), "\n"));
}

// `nftFailures` is how many `nft list table` probes fail before one succeeds. With fw4 on the
// path, detection tries twice: one failure still ends on nft after two attempts, and two failures
// fall back to iptables. Without fw4, only one attempt is made.
TEST(Manager, DetectionFallsBackInOrder) {
  struct Case {
    const char* name;
    bool fw4OnPath;
    int nftFailures;  // failing `nft list table inet fw4` attempts
    bool iptablesWorks;
    const char* want;
    int nftAttempts;
  } cases[] = {
      {"nft with fw4", true, 0, true, "nft", 1},
      {"fw4 still starting", true, 1, true, "nft", 2},
      {"no fw4 table", true, 2, true, "iptables", 2},
      {"one attempt without fw4 tool", false, 1, true, "iptables", 1},
      {"nothing works", false, 1, false, "none", 1},
  };
  for (const auto& c : cases) {
    int nftCalls = 0;
    ScriptedRunner runner([&](const std::vector<std::string>& argv) {
      // argv[2] == "table" matches only the table probe; every other nft command succeeds.
      if (argv[0] == "nft" && argv[2] == "table") {
        return ++nftCalls <= c.nftFailures ? failed("Error: No such file or directory") : ok();
      }
      if (argv[0] == "iptables") return c.iptablesWorks ? ok() : failed("iptables: not found");
      return ok();
    });
    Manager m(kDevice, kDNSPort, kTunTable,
              toolsWith(runner, [&](const std::string& tool) { return tool != "fw4" || c.fw4OnPath; }));
    EXPECT_EQ(m.Inspect().Backend, c.want) << c.name;
    EXPECT_EQ(nftCalls, c.nftAttempts) << c.name;
    // A second Inspect must not probe again, because the manager keeps the backend it detected.
    m.Inspect();
    EXPECT_EQ(nftCalls, c.nftAttempts) << c.name << ": detection is kept";
  }
}

TEST(Manager, RepeatedErrorIsLoggedOnce) {
  // fw4 is there, but every change fails the same way.
  ScriptedRunner runner([](const std::vector<std::string>& argv) {
    // Listing the table succeeds, so detection picks nft, and `ip route` succeeds. Every change
    // then fails with a two-line error, of which only the first line is quoted.
    if (argv.size() >= 3 && argv[1] == "list" && argv[2] == "table") return ok();
    if (argv[0] == "ip" && argv[1] == "route") return ok();
    return failed("Error: Could not process rule: Operation not supported\nsecond line");
  });
  Manager m(kDevice, kDNSPort, kTunTable, toolsWith(runner));
  Flags f;
  f.DataPlane = "tun";
  m.SetFlags(f);
  m.Enable();
  // The watch starts before the first Ensure so that it sees the log lines of both passes.
  LogWatch log;
  auto first = m.Ensure();
  auto second = m.Ensure();
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error().what(), second.error().what());
  EXPECT_EQ(first.error().what(),
            "nft add chain inet fw4 quorlan: exit status 1: Error: Could not process rule: Operation not supported");
  // The same failure on two passes gives one log line, while each pass still returns the error.
  EXPECT_EQ(log.Count("[ERROR] firewall (nft): nft add chain inet fw4 quorlan"), 1);
  // The error is kept on the manager and also reported through Inspect.
  EXPECT_EQ(m.LastError(), first.error().what());
  EXPECT_EQ(m.Inspect().LastError, first.error().what());
}

TEST(Manager, IptablesBackendWithoutFw4) {
  ScriptedRunner runner([](const std::vector<std::string>& argv) {
    // Every nft call fails. Since fw4 is not on the path, detection makes one attempt and falls
    // back to iptables.
    return argv[0] == "nft" ? failed("Error: No such file or directory") : ok();
  });
  Manager m(kDevice, kDNSPort, kTunTable, toolsWith(runner, [](const std::string& t) { return t != "fw4"; }));
  m.Enable();
  ASSERT_TRUE(m.Ensure()) << m.LastError();
  EXPECT_EQ(m.Backend(), "iptables");
  auto lines = runner.Lines();
  // The jump into QUORLAN is inserted at position 1 of FORWARD, ahead of the firmware's own rules.
  // The second check looks for the accept of traffic leaving utun.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "iptables -t filter -I FORWARD 1 -j QUORLAN"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "iptables -t filter -A QUORLAN -o utun -j ACCEPT"), lines.end());
}

// A guard that cannot be installed leaves the capture standing; it is
// logged once and shown as the firewall's error until it is in place.
TEST(Manager, ControlGuardFailureIsLoggedOnceAndShown) {
  bool guardFails = true;
  ScriptedRunner runner([&](const std::vector<std::string>& argv) {
    // A command fails only when its argv names the quorlan_guard chain and `guardFails` is still
    // set.
    const bool guard = std::find(argv.begin(), argv.end(), "quorlan_guard") != argv.end();
    return guard && guardFails ? failed("Error: Could not process rule: No such file or directory") : ok();
  });
  Manager m(kDevice, kDNSPort, kTunTable, toolsWith(runner));
  Flags f;
  f.DataPlane = "tun";
  m.SetFlags(f);
  m.Enable();
  LogWatch log;
  // Ensure succeeds while the guard fails, so capture does not depend on the guard.
  ASSERT_TRUE(m.Ensure());
  ASSERT_TRUE(m.Ensure());
  EXPECT_EQ(log.Count("[WARN] firewall: guard of the control ports against the core failed: nft add chain inet fw4 "
                      "quorlan_guard"),
            1);
  EXPECT_TRUE(m.LastError().starts_with("guard of the control ports against the core failed: ")) << m.LastError();
  // Once the guard goes in, the next pass clears LastError.
  guardFails = false;
  ASSERT_TRUE(m.Ensure());
  EXPECT_EQ(m.LastError(), "");
}

// ---- Core DNS probe ----

// A loopback UDP responder; `answer` turns a query into the reply ("" = silent).
class Responder {
 public:
  // The socket binds to port 0 on loopback so the kernel picks a free port, which getsockname then
  // reads back.
  explicit Responder(std::function<std::string(const std::string&)> answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // poll waits at most 50 ms, so stop_ is seen soon after it is set. Each datagram is stored in
    // last_ under mu_ before answer_ runs.
    thread_ = std::thread([this] {
      char buf[512];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        {
          std::lock_guard lock(mu_);
          last_.assign(buf, static_cast<size_t>(n));
        }
        std::string reply = answer_(std::string(buf, static_cast<size_t>(n)));
        // The reply goes to the address the query came from, so the prober's own socket receives
        // it.
        if (!reply.empty()) ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  // stop_ is set and the thread joined before the descriptor is closed, so the thread never polls
  // a closed fd.
  ~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Returns a copy taken under the lock, because the responder thread may write last_ at any
  // moment.
  std::string last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::function<std::string(const std::string&)> answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string last_;
  std::thread thread_;
};

TEST(DNSProbe, QueryAndAnswers) {
  // The probe query has a fixed size of 31 bytes. The test pins its first four bytes and the
  // encoded question name starting at offset 12.
  std::string q = DNSProbeQuery();
  ASSERT_EQ(q.size(), 31u);
  EXPECT_EQ(q.substr(0, 4), std::string("\xED\x01\x01\x00", 4));
  EXPECT_EQ(q.substr(12, 15), std::string("\x05probe\x07quorlan\x00", 15));

  // Echoing the 12-byte header of the query counts as an answer. One byte shorter, different first
  // two bytes, or silence each count as no answer.
  Responder echo([](const std::string& query) { return query.substr(0, 12); });
  // Cases that should succeed get 1000 ms. Cases expected to fail get 200 ms, which keeps the test
  // short.
  EXPECT_TRUE(CoreDNSAnswers("127.0.0.1", echo.port(), std::chrono::milliseconds(1000)));
  // The responder saw exactly the bytes DNSProbeQuery builds, so CoreDNSAnswers sends that query
  // unchanged.
  EXPECT_EQ(echo.last(), q);

  Responder shortReply([](const std::string& query) { return query.substr(0, 11); });
  EXPECT_FALSE(CoreDNSAnswers("127.0.0.1", shortReply.port(), std::chrono::milliseconds(200)));
  Responder otherId([](const std::string& query) { return "\xEE\x01" + query.substr(2); });
  EXPECT_FALSE(CoreDNSAnswers("127.0.0.1", otherId.port(), std::chrono::milliseconds(200)));
  Responder silent([](const std::string&) { return std::string(); });
  EXPECT_FALSE(CoreDNSAnswers("127.0.0.1", silent.port(), std::chrono::milliseconds(200)));
}

TEST(DNSLiveness, ThirdSilentProbeMarksDead) {
  ScriptedRunner runner([](const auto&) { return ok(); });
  Manager m(kDevice, kDNSPort, kTunTable, toolsWith(runner, [](const std::string&) { return false; }));
  bool answers = true;
  // Each Update(true) calls the probe. Misses count silent probes, and the third one in a row
  // marks the DNS dead.
  DNSLiveness live(m, [&] { return answers; });
  live.Update(true);
  EXPECT_TRUE(m.DNSLive());
  answers = false;
  live.Update(true);
  live.Update(true);
  EXPECT_TRUE(m.DNSLive()) << "two silent probes keep the rules";
  EXPECT_EQ(live.Misses(), 2);
  live.Update(true);
  EXPECT_FALSE(m.DNSLive());
  answers = true;
  // One answer after being marked dead makes the DNS live again.
  live.Update(true);
  EXPECT_TRUE(m.DNSLive());
  // Update(false) marks the DNS dead without probing and resets the miss count to 0.
  live.Update(false);
  EXPECT_FALSE(m.DNSLive()) << "a core that is not alive has no DNS";
  EXPECT_EQ(live.Misses(), 0);
}

TEST(DNSLiveness, ArmEnsuresOnceTheCoreAnswers) {
  ScriptedRunner runner([](const auto&) { return ok(); });
  Manager m(kDevice, kDNSPort, kTunTable, toolsWith(runner, [](const std::string& t) { return t == "nft"; }));
  // The DNS is set live first, so the test can see StartArm mark it dead.
  m.SetDNSLive(true);
  m.Enable();
  std::atomic<int> probes{0};
  // The probe answers from its third call on.
  DNSLiveness live(m, [&] { return ++probes >= 3; });
  auto ctx = Context::WithCancel(Context::Background());
  {
    // The assertions after this block rely on the task having finished by the time it is
    // destroyed. That is why probes reads exactly 3.
    auto task = live.StartArm(ctx, [] { return true; }, std::chrono::milliseconds(5));
    EXPECT_FALSE(m.DNSLive()) << "connect marks the DNS dead first";
  }
  EXPECT_EQ(probes.load(), 3);
  EXPECT_TRUE(m.DNSLive());
  EXPECT_FALSE(runner.Lines().empty()) << "the rules were re-applied";

  // A core that stops before it answers ends the task without a change.
  std::atomic<int> calls{0};
  // The alive predicate returns false, so the probe is never called and the DNS stays dead.
  DNSLiveness stopped(m, [&] { return ++calls > 0; });
  { auto task = stopped.StartArm(ctx, [] { return false; }, std::chrono::milliseconds(5)); }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_FALSE(m.DNSLive());

  // The daemon's stop ends the wait.
  ctx->Cancel();
  // The context is already cancelled, so a task with a 10 s interval must end well within 2 s.
  auto start = std::chrono::steady_clock::now();
  { auto task = stopped.StartArm(ctx, [] { return true; }, std::chrono::seconds(10)); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace quorlan::fw
