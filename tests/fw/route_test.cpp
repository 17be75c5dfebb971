// Reading the default route from a route table in the kernel's text form.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fw/fw.h"

namespace quorlan::fw {
namespace {

// Header row of the kernel's route table; each case body below is appended after it, one
// tab-separated row per route with these same eleven columns.
constexpr const char* kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

struct RouteFile {
  // The directory name carries the process id so concurrent test runs do not share files; each
  // case rewrites it, and the destructor removes it before the next case starts.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("quorlan-route-" + std::to_string(::getpid()));
  explicit RouteFile(const std::string& body) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "route") << kHeader << body;
  }
  ~RouteFile() { std::filesystem::remove_all(dir); }
};

TEST(DefaultRoute, FromTheRouteTable) {
  struct Case {
    const char* name;
    std::string body;
    DefaultRoute want;
  };
  std::vector<Case> cases = {
      {"lowest metric wins",
       "br-lan\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "eth1\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
       "br-lan\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       {"eth1", "10.0.0.1"}},
      {"equal metrics: the first", 
       "br-lan\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
       "eth1\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       {"br-lan", "192.168.1.1"}},
      {"a route that is down is skipped",
       "eth1\t00000000\t0100000A\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
       "br-lan\t00000000\t0101A8C0\t0003\t0\t0\t5\t00000000\t0\t0\t0\n",
       {"br-lan", "192.168.1.1"}},
      {"no gateway", "wg0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", {"wg0", ""}},
      {"no default route", "br-lan\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", {}},
      {"short lines", "br-lan\t00000000\t0101A8C0\t0003\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteFile f(c.body);
    DefaultRoute got = readDefaultRoute(f.dir.string());
    EXPECT_EQ(got.device, c.want.device);
    EXPECT_EQ(got.gateway, c.want.gateway);
  }
  // A directory with no route file yields an empty device rather than an error.
  DefaultRoute none = readDefaultRoute("/nonexistent");
  EXPECT_EQ(none.device, "");
}

}  // namespace
}  // namespace quorlan::fw
