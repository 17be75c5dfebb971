/*
 * Checks the error type in four ways. A sentinel stays findable by Is through Wrap, Marked and
 * WithCause, while each layer sets or prefixes the visible text. As finds a typed detail even
 * under a wrapper. PathError reads like a system error and formats directly with fmt.
 */
#include <gtest/gtest.h>

#include "base/error.h"

namespace quorlan {
namespace {

const Sentinel kNotFound{"not found"};
const Sentinel kOther{"other"};

// A typed detail for As to find. It carries its own message, apart from the error's text.
struct PanelRefusal : ErrorDetail {
  explicit PanelRefusal(std::string m) : message(std::move(m)) {}
  std::string message;
};

// Fails with kNotFound for false and returns 7 for true, so both sides of Result are used.
Result<int> lookup(bool ok) {
  if (!ok) return Fail(Error(kNotFound));
  return 7;
}

TEST(Error, WrapKeepsTextAndIdentityThroughLayers) {
  auto r = lookup(false);
  ASSERT_FALSE(r);
  Error outer = Error::Wrap(Error::Wrap(r.error(), "load plan"), "connect");
  EXPECT_EQ(outer.what(), "connect: load plan: not found");
  EXPECT_TRUE(Is(outer, kNotFound));
  EXPECT_FALSE(Is(outer, kOther));
  EXPECT_EQ(*lookup(true), 7);
}

TEST(Error, MarkedAndWithCause) {
  Error marked = Error::Marked(kNotFound, "no such profile: x");
  EXPECT_TRUE(Is(marked, kNotFound));
  EXPECT_EQ(marked.what(), "no such profile: x");
  // WithCause shows only the new text, yet the sentinel of the cause is still found by Is.
  Error hidden = Error::WithCause("登录已过期", marked);
  EXPECT_EQ(hidden.what(), "登录已过期");
  EXPECT_TRUE(Is(hidden, kNotFound));
}

TEST(Error, AsFindsTypedDetailAnywhereInTheChain) {
  Error base = Error("session rejected").WithDetail(std::make_shared<PanelRefusal>("token invalid"));
  Error wrapped = Error::Wrap(base, "refresh");
  const auto* detail = As<PanelRefusal>(wrapped);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->message, "token invalid");
  EXPECT_EQ(As<PanelRefusal>(Error("plain")), nullptr);
}

TEST(Error, PathErrorReadsLikeTheSystem) {
  EXPECT_EQ(PathError("open", "/x/y", ENOENT).what(), "open /x/y: no such file or directory");
  EXPECT_EQ(fmt::format("store: {}", PathError("mkdir", "/p", EACCES)), "store: mkdir /p: permission denied");
}

}  // namespace
}  // namespace quorlan
