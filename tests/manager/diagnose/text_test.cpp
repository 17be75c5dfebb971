// The report's text rules and the exit-address check's answer formats, as
// tables; the warm-up retry with short waits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "endpoints/endpoints.h"
#include "manager/diagnose/diagnose.h"

namespace quorlan::manager::diag {
namespace {

using namespace std::chrono_literals;

// Tests the diagnostics report's text helpers from tables: cutting output to a line limit, judging
// whether an address is public, joining location parts, reading quoted values from scripts and
// release files, listing each proxy group's chosen node, and parsing each exit-address service's
// answer format. It also checks the endpoint config's built-in values and parse errors, the
// warm-up retry's stopping rules, and which fields the report's JSON drops. The retry cases shrink
// the waits to a few milliseconds and end runs with a context deadline or cancellation, so nothing
// waits for long. This helper builds n lines of the form "i: rule i", each ending in a newline, so
// numbered(45) is 45 lines with a trailing newline.
std::string numbered(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += fmt::format("{}: rule {}\n", i, i);
  return out;
}

// The output's line count is its newlines plus one. numbered(40) has 40 newlines but must count as
// 40 lines, so the trailing newline is trimmed before the limit is applied. numbered(45) with a
// limit of 40 keeps 40 lines and adds "…" as a 41st.
TEST(DiagText, CutLines) {
  struct Case {
    std::string in;
    size_t max;
    int wantLines;
    bool cut;
  };
  const Case cases[] = {
      {numbered(45), 40, 41, true},   // 40 lines and a 41st "…"
      {numbered(40), 40, 40, false},  // exactly the limit: nothing cut
      {numbered(41), 40, 41, true},
      {numbered(5), 3, 4, true},
      {"\n\n  one\n\n", 3, 1, false},  // trimmed first
      {"", 3, 0, false},
      {"   \n\t", 3, 0, false},
  };
  for (const auto& c : cases) {
    const std::string out = cutLines(c.in, c.max);
    // Empty output counts as zero lines rather than one, which matches the all-blank inputs.
    const int lines = out.empty() ? 0 : static_cast<int>(std::count(out.begin(), out.end(), '\n')) + 1;
    EXPECT_EQ(lines, c.wantLines) << out;
    // A cut is marked only by "…" on a line of its own at the very end.
    EXPECT_EQ(out.ends_with("\n…"), c.cut) << out;
  }
  // The first lines are the ones kept, not the last.
  EXPECT_EQ(cutLines(numbered(45), 40).substr(0, 12), "1: rule 1\n2:");
  EXPECT_NE(cutLines(numbered(45), 40).find("\n40: rule 40\n…"), std::string::npos);
}

TEST(DiagText, IsPublicIP) {
  const std::pair<const char*, bool> cases[] = {
      {"203.0.113.7", true},    {"8.8.8.8", true},         {"2400:3200::1", true},
      {"10.0.0.5", false},      {"172.16.0.1", false},     {"172.31.255.255", false},
      {"172.32.0.1", true},     {"192.168.1.1", false},    {"127.0.0.1", false},
      {"0.0.0.0", false},       {"169.254.1.1", false},    {"224.0.0.251", false},
      {"::1", false},           {"::", false},             {"fd00::1", false},
      {"fc00::1", false},       {"fe80::1", false},        {"ff02::1", false},
      {"::ffff:10.0.0.1", false}, {"::ffff:203.0.113.7", true}, {"", false},
      {"not an address", false}, {"<html>", false},       {" 203.0.113.7", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(isPublicIP(text), want) << text;
}

TEST(DiagText, JoinLocAndScriptValues) {
  // Each part is trimmed and blank parts are dropped, so five parts become three words joined by
  // single spaces.
  EXPECT_EQ(joinLoc({" 中国 ", "", "北京", "  ", "联通"}), "中国 北京 联通");
  EXPECT_EQ(joinLoc({}), "");
  const std::string sohu = R"(var returnCitySN = {"cip": "203.0.113.8", "cid": "110000", "cname": "北京市"};)";
  EXPECT_EQ(scriptValue(sohu, "cip"), "203.0.113.8");
  EXPECT_EQ(scriptValue(sohu, "cname"), "北京市");
  // Spaces are allowed around the colon.
  EXPECT_EQ(scriptValue(R"({"cip" :"1.2.3.4"})", "cip"), "1.2.3.4");
  // An unquoted value is treated as absent even when a quoted value follows later in the text.
  EXPECT_EQ(scriptValue(R"({"cip": 5, "x": "y"})", "cip"), std::nullopt) << "a value must be quoted";
  // The key must match whole; "xcip" does not match "cip".
  EXPECT_EQ(scriptValue(R"({"xcip": "1"})", "cip"), std::nullopt);
  // A quoted empty value returns "", which is distinct from the nullopt returned for a missing
  // key.
  EXPECT_EQ(scriptValue(R"({"cip": "", "cname": "a"})", "cip"), "");
}

TEST(DiagText, ReleaseValues) {
  const std::string openwrt = "DISTRIB_ID='OpenWrt'\nDISTRIB_DESCRIPTION='OpenWrt 23.05.3 r23809'\n";
  // Single or double quotes around the value are removed.
  EXPECT_EQ(releaseValue(openwrt, "DISTRIB_DESCRIPTION"), "OpenWrt 23.05.3 r23809");
  EXPECT_EQ(releaseValue("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "PRETTY_NAME"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(releaseValue("NAME=x\n", "PRETTY_NAME"), "");
  // Keys match whole lines only, and a missing key gives "" rather than an error.
  EXPECT_EQ(releaseValue("X_PRETTY_NAME=no\n", "PRETTY_NAME"), "");
}

// GLOBAL comes first, then the other groups in the map's sorted key order. Groups with an empty
// Now, Relay groups, and plain nodes such as the Shadowsocks entry are left out. URLTest, Fallback
// and LoadBalance groups get their type as a bracketed suffix.
TEST(DiagText, ActiveNodes) {
  auto group = [](std::string type, std::string now) {
    core::Proxy p;
    p.Type = std::move(type);
    p.Now = std::move(now);
    return p;
  };
  std::map<std::string, core::Proxy> proxies = {
      {"GLOBAL", group("Selector", "Proxy")},     {"Proxy", group("Selector", "香港 01")},
      {"Auto", group("URLTest", "日本 02")},       {"Backup", group("Fallback", "香港 01")},
      {"Balance", group("LoadBalance", "日本 02")}, {"Relay", group("Relay", "x")},
      {"Empty", group("Selector", "")},           {"香港 01", group("Shadowsocks", "")},
  };
  EXPECT_EQ(activeNodesText(proxies),
            "GLOBAL -> Proxy\n"
            "Auto -> 日本 02  [URLTest 自动]\n"
            "Backup -> 香港 01  [Fallback 自动]\n"
            "Balance -> 日本 02  [LoadBalance 自动]\n"
            "Proxy -> 香港 01");
  proxies.erase("GLOBAL");
  // Without GLOBAL the list starts at the smallest remaining key, "Auto".
  EXPECT_TRUE(activeNodesText(proxies).starts_with("Auto -> "));
  EXPECT_EQ(activeNodesText({}), "");
}

// Location parts are joined the way joinLoc joins them. In the IPInfo case the blank city is
// dropped and org is not used, giving "JP Tokyo". {"data":null} parses as a success with an empty
// ip and location.
TEST(DiagText, EchoFormats) {
  struct Case {
    EchoFormat format;
    std::string body;
    std::string ip;
    std::string location;
    std::string error;  // a part of the error text, "" for success
  };
  const Case cases[] = {
      {EchoFormat::DataJSON, R"({"ret":"ok","data":{"ip":"203.0.113.7","location":["中国","北京","","联通"]}})",
       "203.0.113.7", "中国 北京 联通", ""},
      {EchoFormat::DataJSON, "<html>busy</html>", "", "", "answer is not JSON"},
      {EchoFormat::DataJSON, R"({"data":null})", "", "", ""},
      {EchoFormat::PlainText, " 203.0.113.7\n", "203.0.113.7", "", ""},
      {EchoFormat::CityJSON, R"(var returnCitySN = {"cip": "203.0.113.8", "cname": "北京市"};)", "203.0.113.8",
       "北京市", ""},
      {EchoFormat::CityJSON, "var returnCitySN = {};", "", "", "no cip in response"},
      {EchoFormat::GeoIP, R"({"ip":"198.51.100.1","country":"United States","city":"Los Angeles","isp":"Example"})",
       "198.51.100.1", "United States Los Angeles Example", ""},
      {EchoFormat::IPInfo, R"({"ip":"198.51.100.2","country":"JP","region":"Tokyo","city":" ","org":"AS1 x"})",
       "198.51.100.2", "JP Tokyo", ""},
      {EchoFormat::CountryIs, R"({"ip":"198.51.100.3","country":"SG"})", "198.51.100.3", "SG", ""},
      {EchoFormat::CountryIs, R"(["198.51.100.3"])", "", "", "not a JSON object"},
      {EchoFormat::GeoIP, "", "", "", "answer is not JSON"},
  };
  for (const auto& c : cases) {
    auto got = parseEcho(c.format, c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.body;
      // Errors are matched by a substring, so only the key phrase is fixed.
      EXPECT_NE(got.error().what().find(c.error), std::string::npos) << got.error().what();
      continue;
    }
    // The error text is only evaluated when the assertion fails, and that happens only when got
    // holds an error.
    ASSERT_TRUE(got) << c.body << ": " << got.error().what();
    EXPECT_EQ(got->ip, c.ip);
    EXPECT_EQ(got->location, c.location);
  }
}

// Each built-in list has a fixed length, and the URL's ending at each index matches the echo
// format used for that position.
TEST(DiagText, EndpointKeys) {
  const auto builtIn = endpoints::BuiltIn();
  ASSERT_EQ(builtIn.chinaEcho.size(), 3u);
  ASSERT_EQ(builtIn.worldEcho.size(), 3u);
  ASSERT_EQ(builtIn.exitEcho.size(), 2u);
  // The paths and schemes the formats belong to.
  EXPECT_TRUE(builtIn.chinaEcho[0].url.starts_with("https://") && builtIn.chinaEcho[0].url.ends_with("/json"));
  EXPECT_TRUE(builtIn.chinaEcho[1].url.starts_with("http://") && builtIn.chinaEcho[1].url.ends_with("/"));
  EXPECT_TRUE(builtIn.chinaEcho[2].url.starts_with("http://") && builtIn.chinaEcho[2].url.ends_with("/cityjson?ie=utf-8"));
  EXPECT_TRUE(builtIn.worldEcho[0].url.starts_with("https://") && builtIn.worldEcho[0].url.ends_with("/geoip"));
  EXPECT_TRUE(builtIn.worldEcho[1].url.starts_with("https://") && builtIn.worldEcho[1].url.ends_with("/json"));
  EXPECT_TRUE(builtIn.worldEcho[2].url.starts_with("https://") && builtIn.worldEcho[2].url.ends_with("/"));
  EXPECT_TRUE(builtIn.exitEcho[0].url.ends_with("/geoip"));
  EXPECT_TRUE(builtIn.exitEcho[1].url.ends_with("/json/?fields=query,countryCode"));
  EXPECT_TRUE(builtIn.diagCheckURL.ends_with("/generate_204"));
  EXPECT_EQ(builtIn.wanIPv4Targets, (std::vector<std::string>{"223.5.5.5:443", "119.29.29.29:443"}));
  EXPECT_EQ(builtIn.wanIPv6Targets, (std::vector<std::string>{"[2400:3200::1]:443", "[2400:3200:baba::1]:443"}));

  auto parsed = endpoints::Parse(R"({"exit_ip_services":[{"label":"a","url":"http://127.0.0.1:1/geoip"},)"
                                 R"({"label":"b","url":"http://127.0.0.1:2/json/?fields=query,countryCode"}],)"
                                 R"("diag_check_url":"http://check.test/generate_204",)"
                                 R"("wan_ipv4_targets":["127.0.0.1:9"],"wan_ipv6_targets":["[::1]:9"]})");
  ASSERT_TRUE(parsed) << parsed.error().what();
  EXPECT_EQ(parsed->exitEcho[1].label, "b");
  EXPECT_EQ(parsed->diagCheckURL, "http://check.test/generate_204");
  EXPECT_EQ(parsed->wanIPv6Targets, std::vector<std::string>{"[::1]:9"});
  // Parse overrides only the keys present in its input.
  EXPECT_EQ(parsed->chinaEcho[0].url, builtIn.chinaEcho[0].url) << "keys not given keep their built-in values";

  const std::pair<const char*, const char*> bad[] = {
      {R"({"ipcheck_china":[{"label":"a","url":"http://x/"}]})", "list of 3 objects"},
      {R"({"ipcheck_world":[{"label":"","url":"https://x/"},{"label":"b","url":"https://x/"},{"label":"c","url":"https://x/"}]})",
       "\"label\""},
      {R"({"exit_ip_services":[{"label":"a","url":"ftp://x/"},{"label":"b","url":"http://x/"}]})", "\"url\""},
      {R"({"diag_check_url":"check.test"})", "diag_check_url"},
      {R"({"wan_ipv4_targets":["[::1]:9"]})", "not an IPv4 address"},
      {R"({"wan_ipv6_targets":["127.0.0.1:9"]})", "not an IPv6 address"},
      {R"({"wan_ipv4_targets":["127.0.0.1:70000"]})", "not an IPv4 address"},
      {R"({"wan_ipv4_targets":[]})", "at least one"},
  };
  for (const auto& [text, why] : bad) {
    auto r = endpoints::Parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().what().find(why), std::string::npos) << r.error().what();
  }
}

// With failures set to 2, runs 1 and 2 return the "HTTP 502" entry and run 3 succeeds, so the
// table expects 3 runs. When warming() is false, only one run happens no matter how many failures
// are set. With a 130 ms deadline, below the floor plus margin of 100 + 50 = 150 ms, the table
// expects a single run.
TEST(DiagWarmupRetry, StopsWhereItMust) {
  struct Case {
    const char* name;
    int failures;        // runs that fail before one succeeds
    bool warming;
    Clock::duration deadline;  // zero: none
    int wantRuns;
    bool wantOK;
  };
  const Case cases[] = {
      {"success at once", 0, true, {}, 1, true},
      {"not warming: one run", 5, false, {}, 1, false},
      {"warming: runs until success", 2, true, {}, 3, true},
      {"at most 8 runs", 100, true, {}, 8, false},
      {"caller's time nearly up", 100, true, 130ms, 1, false},
  };
  for (const auto& c : cases) {
    WarmupRetry retry;
    retry.warming = [&] { return c.warming; };
    retry.wait = 5ms;
    retry.floor = 100ms;
    retry.margin = 50ms;
    int runs = 0;
    auto ctx = c.deadline == Clock::duration::zero() ? Context::Background()
                                                    : Context::WithTimeout(Context::Background(), c.deadline);
    IPEntry got = probeWithWarmupRetry(ctx, [&] {
      ++runs;
      // The error is the entry's last field; it is empty only on success, which is what wantOK
      // checks.
      return runs > c.failures ? IPEntry{"203.0.113.1", "", "s", ""} : IPEntry{"", "", "", "s: HTTP 502"};
    }, retry);
    EXPECT_EQ(runs, c.wantRuns) << c.name;
    EXPECT_EQ(got.error.empty(), c.wantOK) << c.name;
  }
}

// Cancelling after 50 ms must cut short the 10 s wait. The elapsed-time bound of 5 s shows the
// wait watched the context, and the last failed entry is returned unchanged.
TEST(DiagWarmupRetry, TheCallersEndStopsTheWait) {
  WarmupRetry retry;
  retry.warming = [] { return true; };
  retry.wait = 10s;
  auto ctx = Context::WithCancel(Context::Background());
  // std::jthread joins when it goes out of scope, so the canceller has finished before the test
  // returns.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx->Cancel();
  });
  const auto start = Clock::now();
  int runs = 0;
  IPEntry got = probeWithWarmupRetry(ctx, [&] {
    ++runs;
    return IPEntry{"", "", "", "failed"};
  }, retry);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(got.error, "failed");
}

TEST(DiagJson, OmissionRules) {
  Diagnostics d;
  d.time = "2024-05-01 08:30:00";
  d.agent_version = "1.1.49";
  d.arch = "amd64";
  d.platform = "server";
  d.mode = "tun";
  d.proxy_mode = "rule";
  d.fw_backend = "none";
  // Booleans and counters appear even when false or zero, in a fixed key order. String fields that
  // are unset are left out.
  EXPECT_EQ(JsonText(ToJson(d)),
            R"({"time":"2024-05-01 08:30:00","agent_version":"1.1.49","arch":"amd64","platform":"server",)"
            R"("mode":"tun","proxy_mode":"rule","wan_guard":false,"connected":false,"core_running":false,)"
            R"("has_subscription":false,"tun_present":false,"fw_backend":"none","fw_forward_packets":0,)"
            R"("fw_dns_packets":0,"fw_mark_packets":0,"fw_steered_packets":0,"fw_before_flow_offload":false,)"
            R"("dns_hijacked":false,"core_dns_ok":false,"probe_204_ok":false,"wan_ipv4_ok":false,"wan_ipv6_ok":false})");
  d.firewall = false;  // the server edition runs none
  // Turning the firewall off drops every fw_ key as well as wan_guard.
  EXPECT_EQ(JsonText(ToJson(d)).find("fw_"), std::string::npos);
  EXPECT_FALSE(ToJson(d).contains("wan_guard"));
  d.profile = DiagProfile{"quorlan", "Quorlan", "quorlan", 0, 0};
  // A size and updated_at of zero are left out of the profile.
  EXPECT_EQ(JsonText(ToJson(d)["profile"]), R"({"id":"quorlan","name":"Quorlan","kind":"quorlan"})");
  d.profile = DiagProfile{"p1", "x", "url", 12, 1700000000};
  EXPECT_EQ(JsonText(ToJson(d)["profile"]), R"({"id":"p1","name":"x","kind":"url","size":12,"updated_at":1700000000})");
  // Empty fields of each IPEntry are left out, so a failed side shows only its error.
  EXPECT_EQ(JsonText(ToJson(IPCheckResult{{"203.0.113.1", "", "a", ""}, {"", "", "", "all probes failed"}})),
            R"({"china":{"ip":"203.0.113.1","source":"a"},"world":{"error":"all probes failed"}})");
}

}  // namespace
}  // namespace quorlan::manager::diag
