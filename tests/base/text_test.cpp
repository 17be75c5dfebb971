// Duration text, tokens and the JSON writer.
#include <gtest/gtest.h>

#include <regex>

#include "base/duration.h"
#include "base/json.h"
#include "base/random.h"

namespace quorlan {
namespace {

using namespace std::chrono_literals;

// The largest unit comes first, with zero parts below it kept (2h gives 2h0m0s). Fractions replace
// smaller units (1500ms gives 1.5s), and values under a second use ms or ns.
TEST(DurationText, CompactForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},          {5s, "5s"},          {90s, "1m30s"},    {2h, "2h0m0s"},
      {1500ms, "1.5s"},     {250ms, "250ms"},    {30min, "30m0s"},  {3601s, "1h0m1s"},
      {1h + 500ms, "1h0m0.5s"}, {-5s, "-5s"},    {1500us, "1.5ms"}, {999ns, "999ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.text) << c.text;
}

TEST(RandToken, Is48LowercaseHexAndFresh) {
  std::string a = randToken(), b = randToken();
  // Two differing calls only hint at freshness; they cannot prove it.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{48}")));
  EXPECT_NE(a, b);
}

TEST(JsonText, EscapesHtmlCharactersOnlyWhenAsked) {
  Json v = {{"error", "<b>&</b>"}, {"n", 1}};
  EXPECT_EQ(JsonText(v), R"({"error":"\u003cb\u003e\u0026\u003c/b\u003e","n":1})");
  EXPECT_EQ(JsonText(v, {.escapeHTML = false}), R"({"error":"<b>&</b>","n":1})");
  EXPECT_EQ(JsonText(Json::object(), {.indent = 2}), "{}");
  EXPECT_EQ(JsonText(Json{{"a", 1}}, {.indent = 2}), "{\n  \"a\": 1\n}");
}

TEST(JsonText, InvalidUtf8FromOutsideIsReplacedNotThrown) {
  Json v = {{"node", std::string("香港\xff\xfe节点")}};
  std::string text;
  ASSERT_NO_THROW(text = JsonText(v));
  EXPECT_NE(text.find("香港"), std::string::npos);
  EXPECT_NE(text.find("\xef\xbf\xbd"), std::string::npos);  // U+FFFD
}

TEST(ParseFirstJson, ReadsTheFirstValueAndIgnoresTheRest) {
  // Only the first value counts. Text after it, even another whole object, is ignored, while
  // broken or empty input fails.
  auto v = ParseFirstJson(R"({"email":"a@b"} trailing {"x":1})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["email"], "a@b");
  EXPECT_FALSE(ParseFirstJson("{not json"));
  EXPECT_FALSE(ParseFirstJson(""));
}

}  // namespace
}  // namespace quorlan
