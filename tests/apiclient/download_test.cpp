// The plan download against loopback fakes: candidates, checks, the size
// limit, both timers on real sockets, and TLS verification.
#include <gtest/gtest.h>

#include "apiclient/download.h"
#include "common.h"
#include "endpoints/endpoints.h"
#include "fakes/panel_fake.h"
#include "fakes/test_ca.h"

namespace quorlan::apiclient {
namespace {

using fakes::PanelFake;
using fakes::Reply;
using Route = PanelFake::Route;
using namespace testing;

// Runs Client::DownloadClash against PanelFake servers and checks several behaviours: the order of
// the candidate bases, the checks on the body's content, the size limit, the stall and no-response
// timers on real sockets, the caller's deadline, and certificate checking with a TestCA. Subscribe
// bases from the config are tried before the panel base passed in, a duplicate candidate is
// dropped, and when every candidate fails the caller gets the last error. planReply wraps a body
// as a 200 text/yaml reply that the tests install on the plan route.
Reply planReply(std::string body) { return Reply::Make(200, std::move(body), "text/yaml"); }

TEST(DownloadClashTest, FetchesFromSubscribeBasesFirstWithFlagAndFigures) {
  PanelFake sub, panel;
  auto client = QuickClient(ConfigOf({panel.Base()}, {sub.Base() + "/"}));
  auto plan = client.DownloadClash(Bg(), panel.Base(), sub.Opts().subToken);
  ASSERT_TRUE(plan) << plan.error().what();
  EXPECT_EQ(plan->body, PanelFake::DefaultPlan());
  EXPECT_EQ(plan->info, (UserInfo{100, 200, 1073741824, 1767225600}));
  // The sub base answers, so the panel never sees a plan request. The UserInfo figures come from
  // the fake's default plan reply.
  auto reqs = sub.Requests(Route::Plan);
  ASSERT_EQ(reqs.size(), 1u);
  // The token goes into the path under /subscribes/ with flag=clash. The trailing slash on the
  // configured base does not double the slash in the path.
  EXPECT_EQ(reqs[0].target, "/subscribes/subtok0123?flag=clash");
  EXPECT_EQ(reqs[0].Header("User-Agent"), userAgent());
  EXPECT_EQ(reqs[0].Header("Accept"), "*/*");
  EXPECT_EQ(panel.Count(Route::Plan), 0u);
}

TEST(DownloadClashTest, FallsBackToTheAnsweringPanelBaseAndReturnsTheLastError) {
  PanelFake sub, panel;
  sub.Always(Route::Plan, Reply::Html(404, "<html>gone</html>"));
  // The two subscribe bases differ only by a trailing slash, so they form one candidate. It
  // answers 404, and the panel base then serves the plan.
  auto client = QuickClient(ConfigOf({}, {sub.Base(), sub.Base() + "/"}));
  auto plan = client.DownloadClash(Bg(), panel.Base(), panel.Opts().subToken);
  ASSERT_TRUE(plan) << plan.error().what();
  EXPECT_EQ(sub.Count(Route::Plan), 1u);  // the duplicate candidate is dropped
  EXPECT_EQ(panel.Count(Route::Plan), 1u);

  // With every candidate failing, the error is the panel's 500, because the panel was tried last.
  // The link inside the HTML snippet is replaced by [url] in the error text.
  panel.Always(Route::Plan, Reply::Html(500, "<html>oops <a href=\"https://x.example/t\">x</a></html>"));
  plan = client.DownloadClash(Bg(), panel.Base(), panel.Opts().subToken);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().what(), "subscription http 500: <html>oops <a href=\"[url]\">x</a></html>");
  const auto* se = As<statusError>(plan.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, 500);

  // With no panel base, only the sub candidate is tried, so its 404 becomes the error.
  EXPECT_EQ(client.DownloadClash(Bg(), "", "tok").error().what(), "subscription http 404: <html>gone</html>");
  // An empty token fails before any request is sent.
  EXPECT_EQ(client.DownloadClash(Bg(), panel.Base(), "").error().what(), "no subscribe token");
  EXPECT_TRUE(LogsFreeOf(panel.Opts().subToken));  // the token travels only in the URL
}

TEST(DownloadClashTest, ContentChecks) {
  struct Case {
    std::string body;
    std::string wantPrefix;  // "" for success
  };
  // A JSON body with success false is rejected and quoted in full. HTML, and YAML without a
  // proxies key, are not Clash configs. Broken YAML reports its parse error. An empty proxies list
  // is still accepted.
  const std::vector<Case> cases = {
      {R"(  {"success":false,"message":"套餐已过期"})", R"(subscription rejected:   {"success":false,"message":"套餐已过期"})"},
      {"<html><body>Welcome</body></html>", "subscription did not contain a clash config"},
      {"proxies:\n  - {name: a\n  bad: [\n", "订阅内容不完整或格式错误：parse subscription yaml"},
      {"rules:\n  - proxies\n", "subscription did not contain a clash config"},
      {"proxies: []\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    PanelFake sub;
    sub.Always(Route::Plan, planReply(c.body));
    auto plan = QuickClient(ConfigOf({}, {sub.Base()})).DownloadClash(Bg(), "", sub.Opts().subToken);
    if (c.wantPrefix.empty()) {
      ASSERT_TRUE(plan) << plan.error().what();
      EXPECT_EQ(plan->info, std::nullopt);  // no header, no figures
    } else {
      ASSERT_FALSE(plan);
      EXPECT_TRUE(plan.error().what().starts_with(c.wantPrefix)) << plan.error().what();
    }
  }
}

TEST(DownloadClashTest, SizeLimitIsInclusive) {
  PanelFake sub;
  auto client = QuickClient(ConfigOf({}, {sub.Base()}));
  // A body of exactly kPlanLimit bytes passes.
  sub.Push(Route::Plan, planReply(PanelFake::PlanOfSize(kPlanLimit)));
  auto plan = client.DownloadClash(Bg(), "", sub.Opts().subToken);
  ASSERT_TRUE(plan) << plan.error().what();
  EXPECT_EQ(plan->body.size(), static_cast<size_t>(kPlanLimit));

  // One byte more fails with a tooLargeError that carries the limit, which is named in the text as
  // 8 MB.
  sub.Push(Route::Plan, planReply(PanelFake::PlanOfSize(kPlanLimit + 1)));
  plan = client.DownloadClash(Bg(), "", sub.Opts().subToken);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().what(), "订阅超过 8 MB，已拒绝");
  ASSERT_NE(As<tooLargeError>(plan.error()), nullptr);
  EXPECT_EQ(As<tooLargeError>(plan.error())->limit, kPlanLimit);
}

TEST(DownloadClashTest, StallAfterDataEndsWithTheKilobyteFigure) {
  PanelFake sub;
  Reply stall = planReply(PanelFake::PlanOfSize(300 * 1024));
  // The server sends 100 KiB of a 300 KiB body and then pauses. With a 500 ms stall timer, the
  // text names the 100 KB received and the timer, and the elapsed time falls between 500 ms and 5
  // s.
  stall.stallAfter = 100 * 1024;
  sub.Always(Route::Plan, stall);
  auto client = QuickClient(ConfigOf({}, {sub.Base()}));
  client.Timers().stall = std::chrono::milliseconds(500);
  auto start = Clock::now();
  auto plan = client.DownloadClash(Bg(), "", sub.Opts().subToken);
  auto took = Clock::now() - start;
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().what(), "订阅下载不完整：收到 100 KB 后中断（连续 500ms 没有收到数据），请重试");
  EXPECT_GE(took, std::chrono::milliseconds(500));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(DownloadClashTest, SilentServerEndsWithTheNoResponseText) {
  PanelFake sub;
  Reply silent;
  silent.noAnswer = true;
  sub.Always(Route::Plan, silent);
  auto client = QuickClient(ConfigOf({}, {sub.Base()}));
  client.Timers().noResponse = std::chrono::milliseconds(300);
  client.Timers().stall = std::chrono::milliseconds(50);  // must not fire before any header
  auto start = Clock::now();
  auto plan = client.DownloadClash(Bg(), "", sub.Opts().subToken);
  ASSERT_FALSE(plan);
  // The no-response timer, not the shorter stall timer, ends a wait for the first header, and its
  // 300 ms value appears in the text.
  EXPECT_EQ(plan.error().what(), "订阅下载失败：300ms 内服务器没有响应");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
}

TEST(DownloadClashTest, CallerDeadlineStopsTheCandidatesWithTheTimeoutText) {
  PanelFake a, b;
  Reply silent;
  silent.noAnswer = true;
  a.Always(Route::Plan, silent);
  auto client = QuickClient(ConfigOf({}, {a.Base(), b.Base()}));
  client.Timers().noResponse = std::chrono::seconds(30);
  // The 200 ms deadline ends the download while the first candidate is silent and the 30 s
  // no-response timer is far off. The second candidate is never tried.
  auto ctx = Context::WithTimeout(Bg(), std::chrono::milliseconds(200));
  auto plan = client.DownloadClash(ctx, "", a.Opts().subToken);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().what(), "订阅下载失败：下载超时");
  EXPECT_EQ(b.Count(Route::Plan), 0u);
}

class TLSTest : public ::testing::Test {
 protected:
  // Each test resets endpoints, because TrustedByTheExtraRootsAndRefusedWithoutThem installs the
  // CA file into the shared configuration.
  void TearDown() override { endpoints::Reset(); }
  fakes::TestCA ca_;
};

TEST_F(TLSTest, TrustedByTheExtraRootsAndRefusedWithoutThem) {
  PanelFake sub(PanelFake::Options{.tls = &ca_});
  auto untrusted = QuickClient(ConfigOf({}, {sub.Base()}));
  auto plan = untrusted.DownloadClash(Bg(), "", sub.Opts().subToken);
  // Without the CA, the handshake fails with a certificate error, and the request never reaches
  // the plan route.
  ASSERT_FALSE(plan);
  EXPECT_TRUE(plan.error().what().starts_with("订阅下载失败：SSL certificate problem")) << plan.error().what();
  EXPECT_EQ(sub.Count(Route::Plan), 0u);

  auto e = endpoints::BuiltIn();
  e.caFile = ca_.CAFile();
  endpoints::Set(e);
  // Once the CA is the configured caFile, both the plan download and the login succeed over HTTPS
  // against the same server.
  auto trusted = QuickClient(ConfigOf({sub.Base()}, {sub.Base()}));
  plan = trusted.DownloadClash(Bg(), "", sub.Opts().subToken);
  ASSERT_TRUE(plan) << plan.error().what();
  auto login = trusted.Login(Bg(), sub.Opts().email, sub.Opts().password);
  ASSERT_TRUE(login) << login.error().what();
}

}  // namespace
}  // namespace quorlan::apiclient
