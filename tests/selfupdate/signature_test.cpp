/*
 * Tests for release-signature checking: VerifySignature against a given PEM key,
 * VerifyReleaseSignature switching from its built-in key to the one named by an endpoints file,
 * and the SHA-256 helpers, where hashing in pieces must match hashing at once.
 */
#include "selfupdate/signature.h"

#include <gtest/gtest.h>

#include "endpoints/endpoints.h"
#include "support/signing_key.h"
#include "support/tempdir.h"

namespace quorlan::selfupdate {
namespace {

TEST(ReleaseSignature, VerifiesOnlyTheSignedBytesUnderTheRightKey) {
  testing::SigningKey key;
  testing::SigningKey other;
  const std::string manifest = R"({"version":"1.2.3"})";
  const std::string sig = key.Sign(manifest);

  struct Case {
    const char* name;
    std::string pem;
    std::string data;
    std::string sig;
    bool ok;
  };
  std::string flipped = sig;
  // Flips the lowest bit of the middle byte, so the signature keeps its length and differs in
  // exactly one bit.
  flipped[flipped.size() / 2] ^= 1;
  const Case cases[] = {
      {"signed bytes", key.PublicPEM(), manifest, sig, true},
      {"one byte more", key.PublicPEM(), manifest + "\n", sig, false},
      {"changed version", key.PublicPEM(), R"({"version":"1.2.4"})", sig, false},
      {"other key", other.PublicPEM(), manifest, sig, false},
      {"damaged signature", key.PublicPEM(), manifest, flipped, false},
      {"empty signature", key.PublicPEM(), manifest, "", false},
      {"oversized signature", key.PublicPEM(), manifest, std::string(2000, 'x'), false},
      {"not a key", "hello", manifest, sig, false},
  };
  for (const auto& c : cases) {
    // Only has_value() is checked, so a case passes or fails on acceptance alone; the name labels
    // a failing case.
    EXPECT_EQ(VerifySignature(c.pem, c.data, c.sig).has_value(), c.ok) << c.name;
  }
}

TEST(ReleaseSignature, TheEndpointsFileReplacesTheBuiltInKey) {
  testing::SigningKey key;
  const std::string data = "SHA256SUMS";
  const std::string sig = key.Sign(data);
  EXPECT_FALSE(VerifyReleaseSignature(data, sig)) << "the built-in key must not accept a test key's signature";

  testing::TempDir dir;
  const std::string pem = key.WritePublic(dir.path() + "/release.pem");
  auto parsed = endpoints::Parse(R"({"release_key":")" + pem + R"("})");
  ASSERT_TRUE(parsed) << parsed.error().what();
  // While set, the parsed endpoints supply the key that VerifyReleaseSignature uses; Reset
  // restores the built-in key so later tests are unaffected.
  endpoints::Set(*parsed);
  EXPECT_TRUE(VerifyReleaseSignature(data, sig));
  endpoints::Reset();

  // A release_key path to a file that does not exist makes Parse itself fail.
  EXPECT_FALSE(endpoints::Parse(R"({"release_key":")" + dir.path() + R"(/missing.pem"})"));
}

TEST(ReleaseSignature, Sha256InPiecesEqualsWhole) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  h.Update("ab");
  h.Update("c");
  EXPECT_EQ(h.HexDigest(), Sha256Hex("abc"));
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quorlan::selfupdate
