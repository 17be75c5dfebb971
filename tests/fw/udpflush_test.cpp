// The un-NATed UDP flush without root: record parsing, flow selection over
// a large generated listing, and the delete loop's limits and reports
// against a scripted conntrack.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <arpa/inet.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fw/udpflush.h"
#include "logwatch.h"
#include "scripted.h"

namespace quorlan::fw {
namespace {

using namespace std::chrono_literals;
using fwtest::failed;
using fwtest::LogWatch;
using fwtest::ok;
using fwtest::ScriptedRunner;

uint32_t ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

// The router of the cases below: 192.168.1.1/24 on the LAN, 203.0.113.1 on
// the WAN.
HostAddrs router() {
  HostAddrs h;
  // These local addresses are what the "from the router itself" and "to the router itself"
  // selection cases are checked against.
  h.local = {ip("192.168.1.1"), ip("203.0.113.1")};
  h.broadcast = {ip("192.168.1.255"), ip("203.0.113.255")};
  return h;
}

// A conntrack -L line of an untranslated UDP flow.
std::string plainUDP(const std::string& src, const std::string& dst, int sport, int dport, bool assured = false) {
  return fmt::format("udp      17 29 src={0} dst={1} sport={2} dport={3} src={1} dst={0} sport={3} dport={2}{4} mark=0 use=1",
                     src, dst, sport, dport, assured ? " [ASSURED]" : "");
}

TEST(ConntrackParse, LineShapes) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<ctTuple> want;
  };
  // The tuple follows the line: protocol, the request's four values, the reply's four values, then
  // whether [ASSURED] appeared. The proc-file line and the conntrack -L line must both yield this
  // same tuple, so the "ipv4 2" prefix, [UNREPLIED] and zone= are all skipped.
  ctTuple proc{"udp", "192.168.1.20", "8.8.8.8", "5353", "53", "8.8.8.8", "192.168.1.20", "53", "5353", true};
  // The reply destination is the router's WAN address, so this is a masqueraded flow; with no
  // [ASSURED] flag, assured is false. The state word ESTABLISHED has to be passed over.
  ctTuple tcp{"tcp", "192.168.1.20", "1.1.1.1", "40000", "443", "1.1.1.1", "203.0.113.1", "443", "40000", false};
  // Every line without both a request and a reply direction parses to nothing, including the
  // tool's summary, an empty line, garbage bytes and a single 100,000-character word.
  std::vector<Case> cases = {
      {"/proc/net/nf_conntrack line",
       "ipv4     2 udp      17 29 src=192.168.1.20 dst=8.8.8.8 sport=5353 dport=53 src=8.8.8.8 dst=192.168.1.20 "
       "sport=53 dport=5353 [ASSURED] mark=0 zone=0 use=2",
       proc},
      {"conntrack -L line, unreplied",
       "udp      17 29 src=192.168.1.20 dst=8.8.8.8 sport=5353 dport=53 [UNREPLIED] src=8.8.8.8 dst=192.168.1.20 "
       "sport=53 dport=5353 [ASSURED] mark=0 use=1",
       proc},
      {"tcp with a state word",
       "tcp      6 431999 ESTABLISHED src=192.168.1.20 dst=1.1.1.1 sport=40000 dport=443 src=1.1.1.1 "
       "dst=203.0.113.1 sport=443 dport=40000 mark=0 use=1",
       tcp},
      {"the tool's summary line", "conntrack v1.4.7 (conntrack-tools): 3 flow entries have been shown.", std::nullopt},
      {"empty", "", std::nullopt},
      {"only a request direction", "udp 17 29 src=10.0.0.1 dst=10.0.0.2 sport=1 dport=2", std::nullopt},
      {"garbage", "=== \x01\xff src= dst= ===", std::nullopt},
      {"a very long word", std::string(100000, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseConntrackLine(c.line), c.want);
  }
  // ICMP has no ports: its second src= overwrites the first, and the record
  // never gets a reply direction.
  EXPECT_EQ(parseConntrackLine("icmp     1 29 src=192.168.1.20 dst=8.8.8.8 type=8 code=0 id=7 src=8.8.8.8 "
                               "dst=192.168.1.20 type=0 code=0 id=7 mark=0 use=1"),
            std::nullopt);
}

TEST(ConntrackSelect, WhatIsFlushed) {
  struct Case {
    const char* name;
    std::string line;
    bool flushed;
  };
  std::vector<Case> cases = {
      {"LAN client to a WAN host, untranslated", plainUDP("192.168.1.20", "203.0.113.50", 4000, 443), true},
      {"masqueraded", "udp 17 29 src=192.168.1.20 dst=203.0.113.50 sport=4000 dport=443 src=203.0.113.50 "
                      "dst=203.0.113.1 sport=443 dport=4000 mark=0 use=1",
       false},
      {"port translated", "udp 17 29 src=192.168.1.20 dst=203.0.113.50 sport=4000 dport=443 src=203.0.113.50 "
                          "dst=192.168.1.20 sport=443 dport=61000 mark=0 use=1",
       false},
      {"redirected", "udp 17 29 src=192.168.1.20 dst=203.0.113.50 sport=4000 dport=53 src=192.168.1.1 "
                     "dst=192.168.1.20 sport=1053 dport=4000 mark=0 use=1",
       false},
      {"TCP", "tcp 6 100 ESTABLISHED src=192.168.1.20 dst=203.0.113.50 sport=4000 dport=443 src=203.0.113.50 "
              "dst=192.168.1.20 sport=443 dport=4000 [ASSURED] mark=0 use=1",
       false},
      {"mDNS multicast", plainUDP("192.168.1.20", "224.0.0.251", 5353, 5353), false},
      {"LAN broadcast", plainUDP("192.168.1.20", "192.168.1.255", 6000, 6000), false},
      {"limited broadcast", plainUDP("192.168.1.20", "255.255.255.255", 68, 67), false},
      {"from the router itself", plainUDP("192.168.1.1", "203.0.113.50", 4000, 443), false},
      {"to the router itself", plainUDP("192.168.1.20", "203.0.113.1", 4000, 53), false},
      {"loopback", plainUDP("127.0.0.1", "127.0.0.53", 4000, 53), false},
      {"fake-IP range", plainUDP("192.168.1.20", "198.19.3.4", 4000, 443), false},
      {"reserved range", plainUDP("192.168.1.20", "240.0.0.9", 4000, 443), false},
      {"from 0.0.0.0", plainUDP("0.0.0.0", "203.0.113.50", 68, 67), false},
      {"IPv6", plainUDP("fd00::20", "2001:db8::50", 4000, 443), false},
      {"a LAN-to-LAN flow through the router", plainUDP("192.168.1.20", "192.168.1.30", 4000, 9000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unNATedUDPFlows(c.line, router()).size(), c.flushed ? 1u : 0u);
  }
  // Duplicates are kept once; assured flows come first, in listing order.
  std::string listing = plainUDP("192.168.1.20", "203.0.113.50", 1, 1) + "\n" +
                        plainUDP("192.168.1.21", "203.0.113.50", 2, 2, true) + "\n" +
                        plainUDP("192.168.1.20", "203.0.113.50", 1, 1) + "\n" +
                        plainUDP("192.168.1.22", "203.0.113.50", 3, 3, true) + "\n";
  auto flows = unNATedUDPFlows(listing, router());
  // Of the four lines, the third repeats the first, which leaves three flows.
  ASSERT_EQ(flows.size(), 3u);
  // The two assured flows (.21 and .22) come first, in the order they were listed; the unassured
  // .20 comes last.
  EXPECT_EQ(flows[0].src, "192.168.1.21");
  EXPECT_EQ(flows[1].src, "192.168.1.22");
  EXPECT_EQ(flows[2].src, "192.168.1.20");
}

TEST(ConntrackSelect, HundredThousandLines) {
  // Ten kinds of lines, 10,000 each, interleaved; only the untranslated UDP
  // ones (two kinds, one of them assured) are selected.
  std::string listing;
  // This reserves room for 100,000 lines at roughly 180 bytes each.
  listing.reserve(100000 * 180);
  for (int i = 0; i < 10000; ++i) {
    // The host part runs from 2 to 251, so it never hits the router's .1 or a .255 broadcast. At
    // i=9999 this gives 192.168.40.251.
    std::string lan = fmt::format("192.168.{}.{}", 1 + i / 250, 2 + i % 250);
    int port = 10000 + i;
    listing += plainUDP(lan, "203.0.113.50", port, 443) + "\n";
    listing += plainUDP(lan, "203.0.113.51", port, 443, true) + "\n";
    listing += fmt::format("ipv4 2 udp 17 29 src={} dst=203.0.113.52 sport={} dport=443 src=203.0.113.52 "
                           "dst=203.0.113.1 sport=443 dport={} mark=0 zone=0 use=2\n",
                           lan, port, port);
    listing += fmt::format("tcp 6 300 ESTABLISHED src={0} dst=203.0.113.53 sport={1} dport=443 src=203.0.113.53 "
                           "dst={0} sport=443 dport={1} [ASSURED] mark=0 use=1\n",
                           lan, port);
    listing += plainUDP(lan, "224.0.0.251", port, 5353) + "\n";
    listing += plainUDP(lan, "198.18.0.9", port, 443) + "\n";
    listing += plainUDP("192.168.1.1", "203.0.113.54", port, 443) + "\n";
    listing += "conntrack v1.4.7 (conntrack-tools): a line of another shape\n";
    // ICMP lines never parse (see the LineShapes test), so these drop out before selection.
    listing += fmt::format("icmp 1 29 src={} dst=203.0.113.55 type=8 code=0 id={} src=203.0.113.55 dst={} type=0 code=0 "
                           "id={} mark=0 use=1\n",
                           lan, port, lan, port);
    listing += plainUDP(lan, "203.0.113.50", port, 443) + "\n";  // a duplicate
  }
  auto flows = unNATedUDPFlows(listing, router());
  // 10,000 unassured flows to .50 plus 10,000 assured flows to .51.
  ASSERT_EQ(flows.size(), 20000u);
  // Assured flows fill the first half and unassured flows the second, each half in listing order.
  EXPECT_TRUE(std::all_of(flows.begin(), flows.begin() + 10000, [](const ctTuple& t) { return t.assured; }));
  EXPECT_TRUE(std::none_of(flows.begin() + 10000, flows.end(), [](const ctTuple& t) { return t.assured; }));
  EXPECT_EQ(flows.front().dst, "203.0.113.51");
  EXPECT_EQ(flows.back().dst, "203.0.113.50");
  // The last flow comes from i=9999, whose port is 10000+9999.
  EXPECT_EQ(flows.back().sport, "19999");
}

// A scripted conntrack: `-L` prints `listing`, `-D` answers from `onDelete`.
struct FakeConntrack {
  std::string listing;
  std::function<Outcome(int)> onDelete = [](int) { return ok("1 flow entries have been deleted."); };
  // These are atomic because in RequestsDuringAFlushMergeIntoOneMore the counters are bumped on
  // the flushing thread while the test thread reads them.
  std::atomic<int> deletes{0};
  std::atomic<int> listings{0};
  // Any command whose second word is -L counts as a listing. Every other command is treated as a
  // delete and numbered from 1 before it is passed to onDelete.
  ScriptedRunner runner{[this](const std::vector<std::string>& argv) {
    if (argv.size() > 1 && argv[1] == "-L") {
      ++listings;
      return ok(listing);
    }
    return onDelete(++deletes);
  }};

  FlushOptions options(bool present = true) {
    FlushOptions o;
    o.tools.runner = &runner;
    // With present false, no tool is found on the path, including conntrack.
    o.tools.onPath = [present](const std::string& t) { return present && t == "conntrack"; };
    // An empty file name makes the flusher list through `conntrack -L -p udp`, as the first runner
    // line in DeletesAtMost48PerFlush shows.
    o.conntrackFile = "";
    // The router function itself is stored, not its result, so hostAddrs takes a callable.
    o.hostAddrs = router;
    return o;
  }
};

std::string candidates(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += plainUDP(fmt::format("192.168.1.{}", 20 + i), "203.0.113.50", 4000 + i, 443) + "\n";
  return out;
}

TEST(UDPFlush, DeletesAtMost48PerFlush) {
  FakeConntrack ct;
  ct.listing = candidates(100);
  UDPFlusher flusher(ct.options());
  LogWatch log;
  flusher.Flush(12s);
  EXPECT_EQ(ct.deletes, 48);
  EXPECT_EQ(log.Count("[INFO] firewall: cleared 48 UDP conntrack entries left without NAT by the capture plane; "
                      "stopped at 48 of 100 flows"),
            1);
  auto lines = ct.runner.Lines();
  // One listing plus 48 deletes; the other 52 candidates are left alone.
  ASSERT_EQ(lines.size(), 49u);
  EXPECT_EQ(lines[0], "conntrack -L -p udp");
  // A delete names the protocol and the request direction of the first candidate, whose source is
  // 192.168.1.20.
  EXPECT_EQ(lines[1], "conntrack -D -p udp -s 192.168.1.20 -d 203.0.113.50 --sport 4000 --dport 443");
}

TEST(UDPFlush, FailuresAndGoneRecords) {
  struct Case {
    const char* name;
    // These numbers are matched against the 1-based delete count passed to onDelete.
    std::vector<int> failing;  // which deletes fail (1-based); others succeed
    std::vector<int> gone;     // which deletes find the record gone
    int deletes;               // how many deletes run
    std::string log;
  };
  std::vector<Case> cases = {
      {"six failures in a row stop", {1, 2, 3, 4, 5, 6}, {}, 6,
       "[WARN] firewall: conntrack cleanup: cleared 0, 6 failed (conntrack -D: Operation not permitted); 6 deletes in a "
       "row failed"},
      {"a gone record between failures resets the run", {1, 2, 3, 4, 5, 7, 8, 9, 10}, {6}, 10,
       "[WARN] firewall: conntrack cleanup: cleared 0, 9 failed (conntrack -D: Operation not permitted)"},
      {"gone records are not counted", {}, {1, 2}, 10,
       "[INFO] firewall: cleared 8 UDP conntrack entries left without NAT by the capture plane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConntrack ct;
    ct.listing = candidates(10);
    ct.onDelete = [&](int n) {
      // Failure is checked before "gone", so a number listed in both counts as failed.
      if (std::count(c.failing.begin(), c.failing.end(), n)) return failed("Operation not permitted");
      if (std::count(c.gone.begin(), c.gone.end(), n)) {
        // A record already gone shows up as a failed run whose text reports 0 entries deleted; the
        // flusher has to tell it apart from a real failure.
        return failed("conntrack v1.4.7 (conntrack-tools): 0 flow entries have been deleted.");
      }
      return ok();
    };
    UDPFlusher flusher(ct.options());
    LogWatch log;
    flusher.Flush(12s);
    EXPECT_EQ(ct.deletes, c.deletes);
    auto lines = log.Since();
    // Each flush writes exactly one summary line, whether it is INFO or WARN.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.log), std::string::npos) << lines[0];
    if (std::string(c.name) == "a gone record between failures resets the run") {
      EXPECT_EQ(lines[0].find("in a row"), std::string::npos) << "the run of 5, a gone record, then 4 more never reaches 6";
    }
  }
}

TEST(UDPFlush, TimeBudget) {
  FakeConntrack ct;
  ct.listing = candidates(10);
  // At 40 ms per delete, a 100 ms budget allows only a few deletes. The test asserts only that the
  // count falls strictly between 0 and 10, and requires the log to name that exact count.
  ct.onDelete = [](int) {
    std::this_thread::sleep_for(40ms);
    return ok();
  };
  UDPFlusher flusher(ct.options());
  LogWatch log;
  flusher.Flush(100ms);
  EXPECT_LT(ct.deletes, 10);
  EXPECT_GT(ct.deletes, 0);
  EXPECT_EQ(log.Count(fmt::format("; time budget used up after {} of 10 flows", ct.deletes.load())), 1)
      << fmt::format("{}", fmt::join(log.Since(), "\n"));
}

TEST(UDPFlush, ToolMissingOrFailing) {
  {
    FakeConntrack ct;
    ct.listing = candidates(3);
    UDPFlusher flusher(ct.options(false));
    LogWatch log;
    flusher.Flush(12s);
    // The second flush logs nothing more, so the missing-tool notice appears once per flusher, and
    // the runner is never called.
    flusher.Flush(12s);
    EXPECT_EQ(log.Count("[INFO] firewall: no conntrack tool (package conntrack); LAN UDP flows the proxy carried may "
                        "stay cut off until they go idle after it stops"),
              1);
    EXPECT_EQ(ct.runner.Lines(), std::vector<std::string>{});
  }
  {
    ScriptedRunner runner([](const std::vector<std::string>&) {
      return failed("conntrack v1.4.7 (conntrack-tools): Operation failed: Protocol not supported\nmore");
    });
    FlushOptions o;
    o.tools.runner = &runner;
    o.tools.onPath = [](const std::string&) { return true; };
    // A file that cannot be read leads to listing through the tool, as the single runner line
    // below shows.
    o.conntrackFile = "/nonexistent/nf_conntrack";
    o.hostAddrs = router;
    UDPFlusher flusher(o);
    LogWatch log;
    flusher.Flush(12s);
    // Only the first line of the tool's error text is logged; the trailing "more" is dropped. A
    // failed listing is followed by no deletes.
    EXPECT_EQ(log.Count("[WARN] firewall: conntrack cleanup: conntrack -L: conntrack v1.4.7 (conntrack-tools): "
                        "Operation failed: Protocol not supported"),
              1)
        << fmt::format("{}", fmt::join(log.Since(), "\n"));
    EXPECT_EQ(runner.Lines(), std::vector<std::string>{"conntrack -L -p udp"});
  }
  {
    // Nothing to clear: nothing logged.
    FakeConntrack ct;
    // A listing that holds only the summary line yields no candidates, and the flush stays silent.
    ct.listing = "conntrack v1.4.7 (conntrack-tools): 0 flow entries have been shown.\n";
    UDPFlusher flusher(ct.options());
    LogWatch log;
    flusher.Flush(12s);
    EXPECT_EQ(log.Since(), std::vector<std::string>{});
  }
}

TEST(UDPFlush, RequestsDuringAFlushMergeIntoOneMore) {
  FakeConntrack ct;
  ct.listing = candidates(1);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // The first delete blocks until the test releases it, which holds the first Flush in mid-run.
  ct.onDelete = [&](int n) {
    if (n == 1) {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return ok();
  };
  UDPFlusher flusher(ct.options());
  std::thread first([&] { flusher.Flush(12s); });
  {
    std::unique_lock lock(mu);
    // This waits, for at most 5 s, until the first flush has reached its delete.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  // Two requests while the first flush runs return at once.
  flusher.Flush(12s);
  flusher.Flush(12s);
  EXPECT_EQ(ct.listings, 1);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  // Both requests made during the run have merged into a single further flush, which has finished
  // by the time the first Flush returns.
  EXPECT_EQ(ct.listings, 2) << "exactly one further flush";
}

}  // namespace
}  // namespace quorlan::fw
