/*
 * Checks both Base64 forms: random inputs of 0 to 69 bytes must round-trip, the raw form must
 * contain no '=' and the padded form must be a multiple of four long, while malformed text must
 * decode to nullopt.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include "base/random.h"

namespace quorlan {
namespace {

TEST(Base64, RoundTripsWithAndWithoutPadding) {
  for (size_t n = 0; n < 70; ++n) {
    std::string bytes(n, '\0');
    if (n > 0) {
      ASSERT_TRUE(RandomBytes(bytes.data(), n));
    }
    std::string raw = Base64RawEncode(bytes);
    EXPECT_EQ(raw.find('='), std::string::npos);
    EXPECT_EQ(Base64RawDecode(raw), bytes) << n;
    std::string padded = Base64Encode(bytes);
    EXPECT_EQ(padded.size() % 4, 0u);
    EXPECT_EQ(Base64Decode(padded), bytes) << n;
  }
  EXPECT_EQ(Base64RawEncode("ab"), "YWI");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Encode("a"), "YQ==");
}

TEST(Base64, MalformedTextIsRefused) {
  for (const char* bad : {"YWI", "a===", "!!!!", "QQ=A", "QQ==QQ==", "Y-I=", "===="}) {
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
  }
  // The raw decoder refuses padding, a lone leftover character and characters outside the standard
  // alphabet, such as '_' or a space.
  for (const char* bad : {"YWI=", "Y", "YW_", "YW I"}) EXPECT_EQ(Base64RawDecode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace quorlan
