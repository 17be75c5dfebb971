// The check that stands between the release storage and running its
// install script as root.
#include "cmd/agent/server/release_check.h"

#include <gtest/gtest.h>

#include "endpoints/endpoints.h"
#include "selfupdate/signature.h"
#include "support/signing_key.h"

namespace quorlan::agent::server {
namespace {

// SumFor reads sha256sum output. It takes the text-mode "two spaces" or binary-mode " *"
// separator, CRLF endings and a last line without a newline. The first matching line wins, and an
// upper-case digest comes back in lower case. The name must match exactly, and the digest must be
// 64 hex digits; anything else gives an empty string.
TEST(ReleaseCheck, SumForReadsTheLinesSha256sumWrites) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  struct Case {
    const char* name;
    std::string sums;
    std::string want;
  };
  const Case cases[] = {
      {"text mode", a + "  install.sh\n", a},
      {"binary mode", a + " *install.sh\n", a},
      {"among others, CRLF", b + "  VERSION\r\n" + a + "  install.sh\r\n", a},
      {"last line without newline", b + "  VERSION\n" + a + "  install.sh", a},
      {"the first line wins", a + "  install.sh\n" + b + "  install.sh\n", a},
      {"upper case digest", std::string(64, 'A') + "  install.sh\n", a},
      {"a longer name", a + "  install.sh.old\n", ""},
      {"a name in a directory", a + "  x/install.sh\n", ""},
      {"short digest", std::string(63, 'a') + "  install.sh\n", ""},
      {"not hexadecimal", std::string(64, 'g') + "  install.sh\n", ""},
      {"no line", b + "  VERSION\n", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SumFor(c.sums, "install.sh"), c.want) << c.name;
}

// Installs a freshly generated key as the release key. VerifyInstaller then needs the signature to
// verify the exact sums text under that key, a line for the script, and the script's SHA-256 to
// match that line. The endpoints record is reset at the end for other tests.
TEST(ReleaseCheck, TheScriptRunsOnlyWhenSignedSumsVouchForIt) {
  testing::SigningKey key;
  testing::SigningKey other;
  endpoints::Endpoints record = endpoints::BuiltIn();
  record.releaseKeyPEM = key.PublicPEM();
  endpoints::Set(record);

  const std::string script = "#!/bin/sh\necho install\n";
  // The sums text lists VERSION and install.sh the way sha256sum prints them.
  const std::string sums = selfupdate::Sha256Hex("1.2.3\n") + "  VERSION\n" + selfupdate::Sha256Hex(script) +
                           "  install.sh\n";
  // A validly signable sums text that has no line for the script.
  const std::string unlisted = selfupdate::Sha256Hex("1.2.3\n") + "  VERSION\n";
  struct Case {
    const char* name;
    InstallerFiles files;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"as released", {sums, key.Sign(sums), script}, nullptr},
      {"script changed", {sums, key.Sign(sums), script + "rm -rf /\n"}, "install.sh does not match its checksum"},
      {"no signature", {sums, "", script}, "the release is not signed"},
      {"signed by another key", {sums, other.Sign(sums), script}, "not signed with the release key"},
      {"signature of other sums", {sums, key.Sign(unlisted), script}, "not signed with the release key"},
      {"signed sums without the script", {unlisted, key.Sign(unlisted), script}, "no line for install.sh"},
  };
  for (const auto& c : cases) {
    auto verified = VerifyInstaller(c.files);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error().what();
    } else {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_NE(verified.error().what().find(c.refusal), std::string::npos) << c.name << ": " << verified.error().what();
    }
  }
  endpoints::Reset();
}

TEST(ReleaseCheck, OnlyAnHttpsReleaseDirectory) {
  for (const char* base : {"http://127.0.0.1:1/server/latest", "ftp://x/y", "127.0.0.1/server", ""}) {
    auto files = FetchInstallerFiles(Context::Background(), base);
    ASSERT_FALSE(files) << base;
    EXPECT_NE(files.error().what().find("must be an https:// URL"), std::string::npos) << files.error().what();
  }
}

}  // namespace
}  // namespace quorlan::agent::server
