// The panel client against real servers on loopback: Python's http.server
// (which writes a reply's header section and body separately), and nginx in
// front of it with gzip and sendfile each on and off, over HTTPS with a
// run-time test CA and over plain HTTP: sign-in, subscription, an 8 MiB plan.
#include <gtest/gtest.h>

#include <fstream>

#include "base/process.h"
#include "apiclient/profile.h"
#include "common.h"
#include "endpoints/endpoints.h"
#include "fakes/panel_fake.h"
#include "fakes/test_ca.h"
#include "support/tempdir.h"

namespace quorlan::apiclient {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const std::string kHosts = std::string(QUORLAN_SOURCE_DIR) + "/tests/fakes/panel-hosts";

// The servers `panel-hosts` starts in a directory of their own, stopped and
// removed with the object.
class Hosts {
 public:
  explicit Hosts(std::vector<std::string> args) {
    Command c;
    c.argv = {kHosts, "start", dir_.path() + "/hosts"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.timeout = 30s;
    auto r = SystemRunner().Run(Context::Background(), c);
    EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->err : r.error().what());
    std::ifstream in(dir_.path() + "/hosts/base");
    std::getline(in, base_);
  }
  ~Hosts() {
    Command c;
    c.argv = {kHosts, "stop", dir_.path() + "/hosts"};
    c.timeout = 30s;
    (void)SystemRunner().Run(Context::Background(), c);
  }
  Hosts(const Hosts&) = delete;
  Hosts& operator=(const Hosts&) = delete;

  const std::string& Base() const { return base_; }

 private:
  quorlan::testing::TempDir dir_;
  std::string base_;
};

TEST(RealServers, SignInSubscriptionAndAnEightMiBPlan) {
  fakes::TestCA ca;
  quorlan::testing::TempDir dir;
  const std::string planFile = dir.path() + "/plan.yaml";
  const std::string plan = fakes::PanelFake::PlanOfSize(kPlanLimit);
  std::ofstream(planFile) << plan;
  auto e = endpoints::BuiltIn();
  e.caFile = ca.CAFile();
  endpoints::Set(e);
  struct ResetOnExit {
    ~ResetOnExit() { endpoints::Reset(); }
  } reset;

  const std::vector<std::string> https = {"--cert", ca.CertFile(), "--key", ca.KeyFile()};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = {"--plan", planFile};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  auto tls = [&](std::vector<std::string> more) {
    more.insert(more.end(), https.begin(), https.end());
    return with(more);
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"http.server", with({})},
      {"http.server, HTTPS", tls({})},
      {"nginx, HTTPS, gzip, sendfile", tls({"--nginx", "--gzip"})},
      {"nginx, HTTPS, gzip, no sendfile", tls({"--nginx", "--gzip", "--no-sendfile"})},
      {"nginx, HTTPS, sendfile", tls({"--nginx"})},
      {"nginx, HTTPS, no sendfile", tls({"--nginx", "--no-sendfile"})},
      {"nginx, gzip", with({"--nginx", "--gzip"})},
      {"nginx, sendfile", with({"--nginx"})},  // TLS or gzip would leave sendfile unused
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hosts hosts(c.args);
    ASSERT_FALSE(hosts.Base().empty());
    Client client(ConfigOf({hosts.Base()}, {hosts.Base()}), false);
    auto login = client.Login(Bg(), "user@example.com", "correct horse");
    ASSERT_TRUE(login) << login.error().what();
    EXPECT_EQ(login->token, "sess-0a1b2c3d");
    auto sub = client.GetSubscribe(Bg(), login->base, login->token);
    ASSERT_TRUE(sub) << sub.error().what();
    EXPECT_EQ(sub->token, "subtok0123");
    ASSERT_TRUE(sub->info);
    EXPECT_EQ(sub->info->Total, 1073741824);
    auto got = client.DownloadClash(Bg(), sub->base, sub->token);
    ASSERT_TRUE(got) << got.error().what();
    EXPECT_TRUE(got->body == plan) << got->body.size() << " bytes";
    ASSERT_TRUE(got->info);
    EXPECT_EQ(got->info->Download, 200);
  }
}

// A profile link served by the same real servers: the profile client (no
// connection reuse, the redirect policy, the profile checks) over plain HTTP
// and over HTTPS with gzip.
TEST(RealServers, ProfileDownloads) {
  fakes::TestCA ca;
  quorlan::testing::TempDir dir;
  const std::string planFile = dir.path() + "/plan.yaml";
  std::string plan = "proxies:\n  - {name: a, type: ss, server: 192.0.2.1, port: 1, cipher: aes-128-gcm, password: x}\n#";
  plan.append(kProfileLimit - plan.size() - 1, 'x');
  plan += '\n';
  std::ofstream(planFile) << plan;
  auto e = endpoints::BuiltIn();
  e.caFile = ca.CAFile();
  endpoints::Set(e);
  struct ResetOnExit {
    ~ResetOnExit() { endpoints::Reset(); }
  } reset;
  struct Case {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"http.server", {"--plan", planFile}},
      {"nginx, HTTPS, gzip", {"--plan", planFile, "--nginx", "--gzip", "--cert", ca.CertFile(), "--key", ca.KeyFile()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hosts hosts(c.args);
    ASSERT_FALSE(hosts.Base().empty());
    Client client = NewProfileClient(false);
    auto got = client.DownloadProfile(Bg(), hosts.Base() + "/subscribes/subtok0123", "");
    ASSERT_TRUE(got) << got.error().what();
    EXPECT_TRUE(got->content == plan) << got->content.size() << " bytes";
    ASSERT_TRUE(got->meta.UserInfo);
    EXPECT_EQ(got->meta.UserInfo->Download, 200);
  }
}

}  // namespace
}  // namespace quorlan::apiclient
