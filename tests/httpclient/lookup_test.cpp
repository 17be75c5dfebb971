// Host lookups against a resolver that never answers: each caller gives up
// at its own limit, and the lookups left hanging hold a fixed number of
// threads, not one more per call. The resolver is a silent UDP socket named
// in a private /etc/resolv.conf, inside private namespaces (needs root).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/process.h"
#include "httpclient/dial.h"
#include "httpclient/lookup.h"
#include "support/namespace.h"

namespace quorlan::httpclient {
namespace {

using namespace std::chrono_literals;

size_t threadCount() {
  auto it = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

TEST(Lookup, AHangingResolverHoldsBoundedThreads) {
  if (!quorlan::testing::IsRoot()) GTEST_SKIP() << "needs root for private namespaces";
  Command c;
  c.argv = quorlan::testing::PrivateNamespaceShell(R"SH(
    printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:1\n' > /tmp/resolv.conf
    mount --bind /tmp/resolv.conf /etc/resolv.conf
    QUORLAN_HANGING_RESOLVER=1 "$SELF" --gtest_filter=Lookup.InsideWithAHangingResolver)SH");
  c.extraEnv = {"SELF=" + std::filesystem::read_symlink("/proc/self/exe").string()};
  c.combineOutput = true;
  c.timeout = 60s;
  auto r = SystemRunner().Run(Context::Background(), c);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->exitCode, 0) << r->out;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

TEST(Lookup, InsideWithAHangingResolver) {
  if (std::getenv("QUORLAN_HANGING_RESOLVER") == nullptr) GTEST_SKIP() << "run by AHangingResolverHoldsBoundedThreads";
  // A resolver that takes every query and answers none.
  int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  const size_t before = threadCount();
  DialOptions dial;
  dial.connectTimeout = 100ms;
  auto url = ParseUrl("http://panel.hanging.test/");
  ASSERT_TRUE(url);
  for (int i = 0; i < 3 * static_cast<int>(kLookupThreads); ++i) {
    auto start = Clock::now();
    auto conn = Dial({}, *url, dial);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().what(), "Connection timed out after 100 milliseconds");
    EXPECT_LT(Clock::now() - start, 1s);
  }
  EXPECT_LE(threadCount(), before + kLookupThreads);
  ::close(dns);
}

}  // namespace
}  // namespace quorlan::httpclient
