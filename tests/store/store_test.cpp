/*
 * Checks Store's on-disk state: the directory and its 32-byte .devkey, the sealed .enc files,
 * small plain records, the desired marker and the cleanup of temporaries. A sealed blob is laid
 * out as a 12-byte nonce, then the ciphertext, then a 16-byte GCM tag. openIndependently decrypts
 * that layout with OpenSSL alone, so the format is pinned from outside Store. The marker tests
 * that need root use a forked child running as "nobody" to plant files in a sticky shared
 * directory before the daemon-side call. Each test uses its own TempDir.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>

#include "codec/codec.h"
#include "store/store.h"
#include "support/other_user.h"
#include "support/tempdir.h"

namespace quorlan::store {
namespace {

using quorlan::testing::ScopedEnv;
using quorlan::testing::TempDir;

// Returns only the permission bits, or 0 when stat fails, so a missing file also fails a mode
// check.
unsigned modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// AES-256-GCM open written against OpenSSL directly, independent of Store.
std::optional<std::string> openIndependently(const std::string& key, const std::string& blob) {
  // 28 bytes are the 12-byte nonce plus the 16-byte tag. For a 100-byte blob, the nonce is bytes 0
  // to 11, the ciphertext bytes 12 to 83 (72 bytes) and the tag bytes 84 to 99.
  if (blob.size() < 28) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
  std::string plain(blob.size() - 28, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // GCM's default IV length in OpenSSL is 12, so passing b uses exactly the nonce. The tag has to
  // be set before DecryptFinal_ex, which is the call that checks it. The && chain stops at the
  // first failing step.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), b) &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, b + 12,
                              static_cast<int>(plain.size())) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(b + blob.size() - 16)) &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len);
  // The context is freed whether or not decryption succeeded.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

// Missing parent directories are created. The key is 32 bytes (an AES-256 key) with mode 0600, and
// run/ is created beside it.
TEST(Store, NewCreatesDirectoryAndKey) {
  TempDir tmp;
  auto st = Store::New(tmp / "a/b/state");
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(ReadFile(tmp / "a/b/state/.devkey")->size(), 32u);
  EXPECT_EQ(modeOf(tmp / "a/b/state/.devkey"), 0600u);
  EXPECT_EQ(st->RunDir(), tmp / "a/b/state/run");
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "a/b/state/run"));
}

TEST(Store, EmptyDirMeansEnvironmentDirectory) {
  TempDir tmp;
  ScopedEnv env("QUORLAN_DIR", tmp / "from-env");
  // An empty path means the directory comes from QUORLAN_DIR.
  auto st = Store::New("");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Dir(), tmp / "from-env");
}

TEST(Store, DirectoryThatCannotBeCreatedFails) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp / "file", "x", 0644));
  // A regular file in the middle of the path makes New fail, and the reason ends up in the error
  // text.
  auto st = Store::New(tmp / "file/state");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().what().find("not a directory"), std::string::npos) << st.error().what();
}

// A key file of any length other than 32 is replaced with a fresh key. Blobs sealed under the old
// key then fail to open, but they stay on disk. An exact 32-byte key is kept, and the blob still
// opens.
TEST(Store, KeyFileOfWrongLengthIsReplacedAndOldBlobsNoLongerOpen) {
  struct Case {
    const char* name;
    size_t keyBytes;
    bool replaced;
  } cases[] = {{"33 bytes", 33, true}, {"empty", 0, true}, {"31 bytes", 31, true}, {"exact", 32, false}};
  for (const auto& c : cases) {
    TempDir tmp;
    auto first = Store::New(tmp.path());
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->SaveCreds("a@example.com", "tok", "https://panel.example"));
    std::string key = *ReadFile(tmp / ".devkey");
    // The exact case writes back the same key, so no replacement is expected.
    std::string planted = c.keyBytes == 32 ? key : std::string(c.keyBytes, 'k');
    ASSERT_TRUE(WriteFile(tmp / ".devkey", planted, 0600));

    auto second = Store::New(tmp.path());
    ASSERT_TRUE(second) << c.name;
    std::string now = *ReadFile(tmp / ".devkey");
    EXPECT_EQ(now.size(), 32u) << c.name;
    EXPECT_EQ(now != planted, c.replaced) << c.name;
    EXPECT_EQ(second->LoadCreds().has_value(), !c.replaced) << c.name;
    EXPECT_TRUE(second->HasCreds()) << c.name << ": nothing is deleted";
  }
}

TEST(Store, SealedBlobIsNonceCiphertextTagUnderDevkey) {
  TempDir tmp;
  auto st = Store::New(tmp.path());
  ASSERT_TRUE(st);
  const std::string plan = "proxies:\n  - {name: 香港 01, type: ss}\n";
  ASSERT_TRUE(st->SaveSubscription(plan));
  std::string blob = *ReadFile(tmp / "subscription.enc");
  // The overhead is always 28 bytes, counted in bytes: the UTF-8 characters in the plan take
  // several bytes each.
  EXPECT_EQ(blob.size(), plan.size() + 28);
  EXPECT_EQ(openIndependently(*ReadFile(tmp / ".devkey"), blob), plan);
  EXPECT_EQ(modeOf(tmp / "subscription.enc"), 0600u);

  // Every seal draws a fresh nonce.
  ASSERT_TRUE(st->SaveSubscription(plan));
  // The same plaintext sealed twice gives different files, because the nonce changes.
  EXPECT_NE(*ReadFile(tmp / "subscription.enc"), blob);
}

TEST(Store, DamagedSealedFilesFailToOpen) {
  TempDir tmp;
  auto st = Store::New(tmp.path());
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->SaveCreds("a@example.com", "tok", "b"));
  std::string good = *ReadFile(tmp / "creds.enc");
  std::string tampered = good;
  // Byte 20 lies inside the ciphertext, past the 12-byte nonce, so only the tag check can catch
  // the change.
  tampered[20] ^= 1;
  struct Case {
    const char* name;
    std::string content;
    const char* error;
  } cases[] = {
      {"11 bytes", std::string(11, 'x'), "ciphertext too short"},
      {"12 bytes", std::string(12, 'x'), "cipher: message authentication failed"},
      {"truncated", good.substr(0, good.size() - 1), "cipher: message authentication failed"},
      {"tampered", tampered, "cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFile(tmp / "creds.enc", c.content, 0600));
    auto creds = st->LoadCreds();
    ASSERT_FALSE(creds) << c.name;
    EXPECT_EQ(creds.error().what(), c.error) << c.name;
  }
  // Sealed under another installation's key.
  TempDir other;
  // A blob that is intact but sealed under a different key also fails to open.
  auto foreign = Store::New(other.path());
  ASSERT_TRUE(foreign->SaveCreds("a@example.com", "tok", "b"));
  ASSERT_TRUE(WriteFile(tmp / "creds.enc", *ReadFile(other / "creds.enc"), 0600));
  EXPECT_FALSE(st->LoadCreds());
}

TEST(Store, CredentialsAndSessionNote) {
  TempDir tmp;
  auto st = Store::New(tmp.path());
  EXPECT_FALSE(st->HasCreds());
  // Clearing credentials that were never saved still succeeds.
  EXPECT_TRUE(st->ClearCreds()) << "clearing a missing file succeeds";
  ASSERT_TRUE(st->SaveCreds("u@example.com", "t0k", "https://a.example"));
  auto creds = st->LoadCreds();
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->email, "u@example.com");
  EXPECT_EQ(creds->token, "t0k");
  EXPECT_EQ(creds->base, "https://a.example");
  auto plain = st->Open(*ReadFile(tmp / "creds.enc"));
  // The sealed plaintext is compact JSON with the keys in the order email, token, base.
  EXPECT_EQ(*plain, R"({"email":"u@example.com","token":"t0k","base":"https://a.example"})");
  ASSERT_TRUE(st->ClearCreds());
  EXPECT_FALSE(st->HasCreds());

  EXPECT_FALSE(st->LoadSessionExpired());
  ASSERT_TRUE(st->SaveSessionExpired("u@example.com", 1765000000));
  auto note = st->LoadSessionExpired();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->email, "u@example.com");
  EXPECT_EQ(note->at, 1765000000);
  ASSERT_TRUE(st->ClearSessionExpired());
  // A second clear, with nothing left to remove, still succeeds.
  EXPECT_TRUE(st->ClearSessionExpired());
}

TEST(Store, SubscriptionStatReportsPlaintextSize) {
  TempDir tmp;
  auto st = Store::New(tmp.path());
  EXPECT_FALSE(st->SubscriptionStat());
  // A 20-byte file cannot even hold the 28-byte overhead, and its size reads as 0 rather than an
  // error.
  ASSERT_TRUE(WriteFile(tmp / "subscription.enc", std::string(20, 'x'), 0600));
  EXPECT_EQ(st->SubscriptionStat()->size, 0);
  ASSERT_TRUE(st->SaveSubscription(std::string(100, 'p')));
  // The size is that of the plaintext: the file on disk is 128 bytes.
  EXPECT_EQ(st->SubscriptionStat()->size, 100);
  ASSERT_TRUE(st->TouchSubscription());
}

TEST(Store, SubInfoRoundTripAndSmallRecords) {
  TempDir tmp;
  auto st = Store::New(tmp.path());
  SubInfo info{1, 2, 3, 4, 5};
  ASSERT_TRUE(st->SaveSubInfo(info));
  // The record is compact JSON in field order. It is stored unsealed with mode 0644, unlike the
  // 0600 sealed files.
  EXPECT_EQ(*ReadFile(tmp / "subinfo.json"), R"({"upload":1,"download":2,"total":3,"expire":4,"updated_at":5})");
  EXPECT_EQ(st->LoadSubInfo(), info);
  EXPECT_EQ(modeOf(tmp / "subinfo.json"), 0644u);

  ASSERT_TRUE(st->SaveSubAgentVersion("1.1.49"));
  // The version is written with a trailing newline, which loading strips.
  EXPECT_EQ(*ReadFile(tmp / "sub_agent_version"), "1.1.49\n");
  EXPECT_EQ(st->LoadSubAgentVersion(), "1.1.49");
}

TEST(Store, DashSecretNeedsSixteenCharacters) {
  TempDir tmp;
  auto st = Store::New(tmp.path());
  EXPECT_FALSE(st->LoadDashSecret());
  // Fifteen characters plus a newline make 16 bytes, yet the secret is rejected, so the newline
  // does not count towards the 16.
  ASSERT_TRUE(WriteFile(tmp / "dash.secret", "0123456789abcde\n", 0600));
  EXPECT_FALSE(st->LoadDashSecret()) << "15 characters";
  ASSERT_TRUE(st->SaveDashSecret("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(st->LoadDashSecret(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(modeOf(tmp / "dash.secret"), 0600u);
}

TEST(Store, DesiredMarkerStates) {
  TempDir tmp;
  ScopedEnv env("QUORLAN_DESIRED", tmp / "run/sub/desired");
  EXPECT_EQ(LoadDesired(), std::nullopt);
  // The marker holds "1" or "0" with no newline. Its path comes from QUORLAN_DESIRED.
  ASSERT_TRUE(SaveDesired(true)) << "creates the parent directory";
  EXPECT_EQ(*ReadFile(tmp / "run/sub/desired"), "1");
  EXPECT_EQ(LoadDesired(), true);
  ASSERT_TRUE(SaveDesired(false));
  EXPECT_EQ(*ReadFile(tmp / "run/sub/desired"), "0");
  EXPECT_EQ(LoadDesired(), false);
  ASSERT_TRUE(WriteFile(tmp / "run/sub/desired", "", 0644));
  // An empty marker counts as present but false, while a missing one is nullopt.
  EXPECT_EQ(LoadDesired(), false) << "an empty marker is read but not desired";
  ASSERT_TRUE(WriteFile(tmp / "run/sub/desired", "1\n", 0644));
  EXPECT_EQ(LoadDesired(), true);
}

// What another user may plant at the marker's path in a shared directory
// before the daemon writes it.
enum class Planted { Symlink, HardLink, OwnFile };

// Whatever "nobody" puts at the marker path, SaveDesired must leave the victim unchanged and end
// with one regular, root-owned file that has a single link. No temporary file may be left beside
// it.
TEST(Store, DesiredMarkerNeverWritesThroughWhatAnotherUserPlanted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const auto nobody = quorlan::testing::Nobody();
  struct Case {
    Planted planted;
    bool desired;
  } cases[] = {{Planted::Symlink, false}, {Planted::HardLink, true}, {Planted::OwnFile, false}};
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string shared = quorlan::testing::SharedStickyDir(tmp.path(), nobody);
    ASSERT_FALSE(shared.empty());
    const std::string marker = shared + "/.quorlan-desired";
    ScopedEnv env("QUORLAN_DESIRED", marker);
    // A root-only file; for the hard link it must be one that protected
    // hard links let another user link to (read and write for all).
    const std::string victim = tmp / "victim";
    // Protected hard links only let another user link to a file they can read and write, so the
    // hard-link victim has to be 0666.
    ASSERT_TRUE(WriteFile(victim, "precious", c.planted == Planted::HardLink ? 0666 : 0600));
    ::chmod(victim.c_str(), c.planted == Planted::HardLink ? 0666 : 0600);
    // RunAs reports the step's result through the child's exit status, and false means the plant
    // failed.
    ASSERT_TRUE(quorlan::testing::RunAs(nobody, [&] {
      switch (c.planted) {
        case Planted::Symlink: return ::symlink(victim.c_str(), marker.c_str()) == 0;
        case Planted::HardLink: return ::link(victim.c_str(), marker.c_str()) == 0;
        case Planted::OwnFile: return WriteFile(marker, "1", 0644).has_value();
      }
      return false;
    })) << static_cast<int>(c.planted);

    ASSERT_TRUE(SaveDesired(c.desired)) << static_cast<int>(c.planted);
    EXPECT_EQ(*ReadFile(victim), "precious") << static_cast<int>(c.planted);
    struct stat st{};
    // lstat is used so that a symlink left at the path would show up as a link, not as its target.
    ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << static_cast<int>(c.planted);
    EXPECT_EQ(st.st_uid, 0u);
    // A link count of 1 shows the marker is a new file, not the victim linked in.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(LoadDesired(), c.desired);
    std::error_code ec;
    size_t entries = 0;
    for (auto it = std::filesystem::directory_iterator(shared, ec); !ec && it != std::filesystem::directory_iterator();
         ++it) {
      ++entries;
    }
    EXPECT_EQ(entries, 1u) << "no temporary file is left beside the marker";
  }
}

// LoadDesired ignores a symlink and a file owned by another user, and returns nullopt, just as for
// a missing marker.
TEST(Store, DesiredMarkerOfAnotherUserIsNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const auto nobody = quorlan::testing::Nobody();
  TempDir tmp;
  const std::string shared = quorlan::testing::SharedStickyDir(tmp.path(), nobody);
  ASSERT_FALSE(shared.empty());
  const std::string marker = shared + "/.quorlan-desired";
  ScopedEnv env("QUORLAN_DESIRED", marker);
  ASSERT_TRUE(WriteFile(tmp / "root-file", "1", 0600));
  ASSERT_TRUE(quorlan::testing::RunAs(nobody, [&] { return ::symlink((tmp / "root-file").c_str(), marker.c_str()) == 0; }));
  EXPECT_EQ(LoadDesired(), std::nullopt) << "a symlink is not followed";
  ASSERT_EQ(::unlink(marker.c_str()), 0);
  ASSERT_TRUE(quorlan::testing::RunAs(nobody, [&] { return WriteFile(marker, "1", 0644).has_value(); }));
  EXPECT_EQ(LoadDesired(), std::nullopt) << "a marker another user wrote decides nothing";
}

TEST(Store, DesiredMarkerDefaultPath) {
  ScopedEnv env("QUORLAN_DESIRED", "");
  // With the variable empty, the default path under /tmp is used.
  EXPECT_EQ(DesiredPath(), "/tmp/.quorlan-desired");
}

// Only the store's own temporaries are removed: custom_rules.json.tmp at the top level stays, as
// does the non-.tmp file in profiles.
TEST(Store, CleanStaleTempRemovesOnlyItsOwnTemporaries) {
  TempDir tmp;
  auto st = Store::New(tmp.path());
  std::filesystem::create_directories(tmp / "profiles");
  std::filesystem::create_directories(tmp / "overrides");
  for (const char* name : {"creds.enc.tmp", "settings.json.tmp", "webui.json.tmp", "profiles/x.tmp",
                           "overrides/y.yaml.tmp", "custom_rules.json.tmp", "profiles/keep.enc"}) {
    ASSERT_TRUE(WriteFile(tmp / name, "x", 0600));
  }
  st->CleanStaleTemp();
  for (const char* gone : {"creds.enc.tmp", "settings.json.tmp", "webui.json.tmp", "profiles/x.tmp", "overrides/y.yaml.tmp"}) {
    EXPECT_FALSE(std::filesystem::exists(tmp / gone)) << gone;
  }
  EXPECT_TRUE(std::filesystem::exists(tmp / "custom_rules.json.tmp"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "profiles/keep.enc"));
}

TEST(Codec, DecodeInvertsEncodeAndRejectsBadBase64) {
  // The round trip covers the empty string, lengths 1 and 2 (which need padding) and non-printable
  // bytes.
  for (const std::string& plain : std::vector<std::string>{"", "a", "ab", "https://panel-one.example/api/v1", std::string(100, '\x01')}) {
    EXPECT_EQ(codec::Decode(codec::Encode(plain)), plain);
  }
  // Bad length, misplaced padding, invalid characters and data after padding all decode to "".
  for (const char* bad : {"abc", "a===", "!!!!", "QQ=A", "QQ==QQ=="}) EXPECT_EQ(codec::Decode(bad), "") << bad;
}

}  // namespace
}  // namespace quorlan::store
