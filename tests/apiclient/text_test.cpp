// Pure functions of the panel client: headers, panel messages, base order,
// query pairs, error wording and the plan check.
#include <gtest/gtest.h>

#include "apiclient/client.h"
#include "apiclient/download.h"
#include "platform/platform.h"

namespace quorlan::apiclient {
namespace {

// Each usable key=value field fills its field, and keys match whatever their case and spacing, as
// "Total = 5" shows. A bare key or a non-numeric value is skipped while the other fields still
// count. A later duplicate overwrites the earlier one, so upload 1 then 9 gives 9. Negative and
// '+'-signed numbers are accepted. A header left with no usable field, whether empty, unknown,
// overflowing or "4=5", gives nullopt.
TEST(UserInfoHeaderTest, Table) {
  struct Case {
    std::string value;
    std::optional<UserInfo> want;
  };
  const std::vector<Case> cases = {
      {"upload=1; download=2; total=3; expire=0", UserInfo{1, 2, 3, 0}},
      {"Total = 5", UserInfo{0, 0, 5, 0}},
      {"foo=1", std::nullopt},
      {"", std::nullopt},
      {"upload; download=x; total=+7; expire=-1", UserInfo{0, 0, 7, -1}},
      {"upload=1;upload=9", UserInfo{9, 0, 0, 0}},
      {"upload=99999999999999999999", std::nullopt},
      {"download=4=5", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseUserInfoHeader(c.value), c.want) << c.value;
  }
}

TEST(PanelMessageTest, Table) {
  // A message is taken only from a JSON object with a non-empty string "message". Whitespace
  // around it is allowed. Trailing text, an array, HTML, a non-string or empty message, or an
  // accompanying success:false all give nullopt.
  EXPECT_EQ(panelMessage(R"(  {"message":"bad"} )"), "bad");
  EXPECT_EQ(panelMessage(R"({"success":false,"message":"bad"})"), std::nullopt);
  EXPECT_EQ(panelMessage(R"({"message":""})"), std::nullopt);
  EXPECT_EQ(panelMessage(R"({"message":5})"), std::nullopt);
  EXPECT_EQ(panelMessage(R"(["message"])"), std::nullopt);
  EXPECT_EQ(panelMessage("<html>403 Forbidden</html>"), std::nullopt);
  EXPECT_EQ(panelMessage(R"({"message":"a"} trailing)"), std::nullopt);
  // An auth rejection needs status 401 or 403 together with a body of the kind panelMessage
  // accepts. A 500, or a body carrying success:false, is not one.
  EXPECT_TRUE(panelAuthRejected(401, R"({"message":"expired"})"));
  EXPECT_TRUE(panelAuthRejected(403, R"({"message":"expired"})"));
  EXPECT_FALSE(panelAuthRejected(500, R"({"message":"expired"})"));
  EXPECT_FALSE(panelAuthRejected(401, R"({"success":false,"message":"expired"})"));
}

TEST(BasesFromTest, PreferredFirstAndDuplicatesByTrailingSlash) {
  EXPECT_EQ(basesFrom("https://b.example/", {"https://a.example", "https://b.example", "", "/", "https://a.example//"}),
            (std::vector<std::string>{"https://b.example/", "https://a.example"}));
  EXPECT_EQ(basesFrom("", {}), std::vector<std::string>{});
}

// The pair is joined with '?' or '&' depending on whether a query exists. A URL that already has
// the key keeps its own value.
TEST(EnsureQueryTest, Table) {
  EXPECT_EQ(ensureQuery("https://h/s/t", "flag", "clash"), "https://h/s/t?flag=clash");
  EXPECT_EQ(ensureQuery("https://h/s/t?x=1", "flag", "clash"), "https://h/s/t?x=1&flag=clash");
  EXPECT_EQ(ensureQuery("https://h/s/t?flag=meta", "flag", "clash"), "https://h/s/t?flag=meta");
}

// The context's cancel cause decides the wording before the passed error does. kNoResponse gives
// the no-response text, while kStalled reports the bytes received in KB, rounded up, so 102400
// bytes show as 100 KB and 1 byte as 1 KB. Without a cause, a deadline error gets its own text and
// any other error is appended as is.
TEST(DownloadErrTest, WordingByCauseAndBytes) {
  auto canceledWith = [](std::optional<Error> cause) {
    auto ctx = Context::WithCancel(Context::Background());
    ctx->Cancel(std::move(cause));
    return ctx;
  };
  Error canceled(kCanceled);
  EXPECT_EQ(downloadErr(canceledWith(Error(kNoResponse)), 0, canceled).what(), "订阅下载失败：45s 内服务器没有响应");
  EXPECT_EQ(downloadErr(canceledWith(Error(kStalled)), 100 * 1024, canceled).what(),
            "订阅下载不完整：收到 100 KB 后中断（连续 30s 没有收到数据），请重试");
  EXPECT_EQ(downloadErr(canceledWith(Error(kStalled)), 1, canceled).what(),
            "订阅下载不完整：收到 1 KB 后中断（连续 30s 没有收到数据），请重试");
  EXPECT_EQ(downloadErr(Context::Background(), 0, Error(kDeadlineExceeded)).what(), "订阅下载失败：下载超时");
  EXPECT_EQ(downloadErr(Context::Background(), 0, Error("Connection refused")).what(),
            "订阅下载失败：Connection refused");
  // The underlying error stays reachable.
  EXPECT_TRUE(Is(downloadErr(Context::Background(), 0, Error(kDeadlineExceeded)), kDeadlineExceeded));
}

// The agent text is built from platform::kVersion and archName, and on x86_64 that name is
// "amd64".
TEST(UserAgentTest, SameTextInEveryEdition) {
  EXPECT_EQ(userAgent(), std::string("vazuradoveda-router/") + platform::kVersion + " (OpenWrt; " + archName() + ")");
#if defined(__x86_64__)
  EXPECT_STREQ(archName(), "amd64");
#endif
}

// Only a top-level "proxies" key passes. One nested in a list or mapping gives false. YAML that
// fails to parse comes back as an error rather than false.
TEST(PlanCheckTest, TopLevelProxiesAndParseErrors) {
  EXPECT_EQ(basicPlanCheck("proxies: []\nrules: []\n"), true);
  EXPECT_EQ(basicPlanCheck("rules:\n  - proxies: 1\nproxy-groups: []\n"), false);
  EXPECT_EQ(basicPlanCheck("a: {proxies: 1}\n"), false);
  auto bad = basicPlanCheck("proxies:\n  - name: a\n bad: [\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().what().starts_with("parse subscription yaml")) << bad.error().what();
}

}  // namespace
}  // namespace quorlan::apiclient
