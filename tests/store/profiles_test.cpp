/*
 * Tests how the store keeps profiles. Profile ids follow a fixed pattern that is also checked for
 * overrides. The sealed profiles/index.enc holds compact JSON with fixed key order, and its
 * version is always 1. LoadProfileIndexChecked returns the index plus an intact flag. On any
 * damage it logs a reason and deletes nothing, and SetAsideProfileIndex then moves the damaged
 * index to index.enc.corrupt, only once. Each profile's content is a separate sealed,
 * best-compressed gzip file, whose load errors, cleanup and behaviour on a full disk are checked.
 * The log stays in memory, and the tests read it through logx::Recent.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "logx/log.h"
#include "store/store.h"
#include "support/small_disk.h"
#include "support/tempdir.h"

namespace quorlan::store {
namespace {

using quorlan::testing::TempDir;
namespace fs = std::filesystem;

// The log stays in memory: the ring is what these tests read.
const bool kQuietLog = [] {
  // This runs while the namespace-scope constant is initialised, which happens before any test
  // starts.
  logx::SetFile("");
  return true;
}();

unsigned modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Matches a substring of the recent log lines, because the end of each message comes from the
// library.
bool logged(std::string_view text) {
  for (const auto& line : logx::Recent()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// The name holds '<', '&' and '>' so the tests can check the JSON writes them unescaped. The
// sha256 is a fixed 64-character digest.
Profile sample(std::string id, std::string kind = "url") {
  Profile p;
  p.id = std::move(id);
  p.name = "Airport <A&B>";
  p.kind = std::move(kind);
  p.created_at = 100;
  p.updated_at = 200;
  p.size = 5;
  p.sha256 = std::string(64, 'a');
  return p;
}

// The index's plaintext, written sealed under this store's key.
void writeIndexPlain(const Store& st, const std::string& plain) {
  // Skips SaveProfileIndex, so a test can plant any plaintext, even broken JSON, under this
  // store's key.
  ASSERT_TRUE(MkdirAll(st.ProfilesDir(), 0700));
  ASSERT_TRUE(WriteFile(st.ProfilesDir() + "/index.enc", *st.Seal(plain), 0600));
}

TEST(ProfileFiles, IDs) {
  struct Case {
    std::string id;
    bool profile;
    bool override;
  } cases[] = {
      {"p0123abcd", true, true},   {"quorlan", false, true},    {"P0123abcd", false, false},
      {"p0123ABCD", false, false}, {"p0123abc", false, false},  {"p0123abcde", false, false},
      {"p0123abc/", false, false}, {"../p0123ab", false, false}, {"", false, false},
      {"q0123abcd", false, false}, {"p0123abcg", false, false}, {"Quorlan", false, false},
  };
  // A profile id is 'p' followed by eight lower-case hex digits. Override ids accept those and
  // also the literal "quorlan". Case, length, '/', "..", a wrong first letter and non-hex 'g' all
  // fail.
  for (const auto& c : cases) {
    EXPECT_EQ(ValidProfileID(c.id), c.profile) << c.id;
    EXPECT_EQ(ValidOverrideID(c.id), c.override) << c.id;
  }
}

TEST(ProfileFiles, IndexRoundTripKeyOrderAndEmptyList) {
  TempDir tmp;
  auto st = Store::New(tmp.path());
  ASSERT_TRUE(st);
  // A missing index counts as intact and empty, because absence is not treated as damage.
  auto missing = st->LoadProfileIndexChecked();
  EXPECT_TRUE(missing.intact);
  EXPECT_TRUE(missing.index.profiles.empty());

  ProfileIndex empty;
  empty.version = 7;  // written as 1 whatever the caller holds
  ASSERT_TRUE(st->SaveProfileIndex(empty));
  // The JSON is compact, with keys in the order version, active, profiles, and an empty list is
  // written as [] rather than null.
  EXPECT_EQ(*st->Open(*ReadFile(tmp / "profiles/index.enc")), R"({"version":1,"active":"","profiles":[]})");
  EXPECT_EQ(modeOf(tmp / "profiles"), 0700u);
  EXPECT_EQ(modeOf(tmp / "profiles/index.enc"), 0600u);

  ProfileIndex index;
  index.active = "p00000001";
  Profile full = sample("p00000001");
  full.url = "https://example.com/sub?a=1&b=2";
  full.ua = "clash.meta";
  full.interval_hours = 24;
  full.last_attempt = 300;
  full.last_error = "订阅链接返回 HTTP 500";
  full.sub_info = SubInfo{1, 2, 3, 4, 5};
  // The second profile, of kind "file", shows that optional fields are left out when unset. The
  // first shows them all in fixed order, with the URL's '&' and the non-ASCII error written raw.
  index.profiles = {full, sample("p00000002", "file")};
  ASSERT_TRUE(st->SaveProfileIndex(index));
  EXPECT_EQ(*st->Open(*ReadFile(tmp / "profiles/index.enc")),
            R"({"version":1,"active":"p00000001","profiles":[)"
            R"({"id":"p00000001","name":"Airport <A&B>","kind":"url","url":"https://example.com/sub?a=1&b=2",)"
            R"("ua":"clash.meta","interval_hours":24,"created_at":100,"updated_at":200,"last_attempt":300,)"
            R"("last_error":"订阅链接返回 HTTP 500","size":5,"sha256":")" +
                std::string(64, 'a') +
                R"(","sub_info":{"upload":1,"download":2,"total":3,"expire":4,"updated_at":5}},)"
                R"({"id":"p00000002","name":"Airport <A&B>","kind":"file","created_at":100,"updated_at":200,)"
                R"("size":5,"sha256":")" +
                std::string(64, 'a') + R"("}]})");

  auto loaded = st->LoadProfileIndexChecked();
  EXPECT_TRUE(loaded.intact);
  EXPECT_EQ(loaded.index.version, 1);
  EXPECT_EQ(loaded.index.active, "p00000001");
  // The profiles must compare equal as whole values, so every field survives the round trip.
  EXPECT_EQ(loaded.index.profiles, index.profiles);
}

TEST(ProfileFiles, VersionIsForcedToOneOnRead) {
  TempDir tmp;
  auto st = Store::New(tmp.path());
  // A version of 5 reads as 1 and "profiles": null reads as an empty list, and the index still
  // counts as intact.
  writeIndexPlain(*st, R"({"version":5,"active":"quorlan","profiles":null})");
  auto loaded = st->LoadProfileIndexChecked();
  EXPECT_TRUE(loaded.intact);
  EXPECT_EQ(loaded.index.version, 1);
  EXPECT_EQ(loaded.index.active, "quorlan");
}

// Every way an index can fail to load: nothing is deleted, the result is
// empty (or filtered) and not intact, and the reason is logged.
TEST(ProfileFiles, DamagedIndexIsNotIntactAndNothingIsDeleted) {
  // Each case holds a way of damaging the index, the log text it must produce, and how many
  // entries the load keeps.
  struct Case {
    const char* name;
    std::function<void(const Store&, const std::string& dir)> damage;
    const char* logLine;
    size_t kept;
  } cases[] = {
      {"garbage", [](const Store&, const std::string& dir) { (void)WriteFile(dir + "/index.enc", "garbage!garbage!garbage!garbage!", 0600); },
       "profiles: index does not decrypt (cipher: message authentication failed); imported configs unavailable", 0},
      {"short", [](const Store&, const std::string& dir) { (void)WriteFile(dir + "/index.enc", "short", 0600); },
       "profiles: index does not decrypt (ciphertext too short)", 0},
      {"foreign key",
       [](const Store&, const std::string& dir) {
         // A store at another path seals with a different key, so its index fails authentication
         // here.
         TempDir other;
         auto foreign = Store::New(other.path());
         (void)WriteFile(dir + "/index.enc", *foreign->Seal(R"({"version":1,"active":"","profiles":[]})"), 0600);
       },
       "profiles: index does not decrypt", 0},
      {"not json", [](const Store& st, const std::string&) { writeIndexPlain(st, "{\"version\":1,"); },
       "profiles: index corrupt (", 0},
      {"wrong type", [](const Store& st, const std::string&) { writeIndexPlain(st, R"({"profiles":[{"id":5}]})"); },
       "profiles: index corrupt (", 0},
      {"duplicate id",
       [](const Store& st, const std::string&) {
         // Only one of two entries that share an id survives, and the drop is logged with that id.
         writeIndexPlain(st, R"({"profiles":[{"id":"p00000001","kind":"url","name":"a"},)"
                             R"({"id":"p00000001","kind":"file","name":"b"}]})");
       },
       "profiles: dropping invalid index entry \"p00000001\"", 1},
      {"upper-case P and kind quorlan",
       [](const Store& st, const std::string&) {
         // The upper-case id and the "quorlan" kind are dropped, while the "file" entry p00000003
         // is kept, which gives a count of 1.
         writeIndexPlain(st, R"({"profiles":[{"id":"P00000001","kind":"url"},{"id":"p00000002","kind":"quorlan"},)"
                             R"({"id":"p00000003","kind":"file"}]})");
       },
       "profiles: dropping invalid index entry \"p00000002\"", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto st = Store::New(tmp.path());
    // The content files, including p00000009, which no index lists, exist before the damage, so
    // the test can show that a failed load removes none of them.
    ASSERT_TRUE(st->WriteProfileData("p00000001", *st->SealProfileData("proxies: []\n")));
    ASSERT_TRUE(st->WriteProfileData("p00000009", *st->SealProfileData("unlisted")));
    c.damage(*st, st->ProfilesDir());
    // The damaged bytes are saved so the test can show the load neither rewrites nor moves the
    // file.
    const std::string before = *ReadFile(tmp / "profiles/index.enc");

    auto loaded = st->LoadProfileIndexChecked();
    EXPECT_FALSE(loaded.intact);
    EXPECT_EQ(loaded.index.profiles.size(), c.kept);
    EXPECT_TRUE(logged(c.logLine)) << c.logLine;
    EXPECT_EQ(*ReadFile(tmp / "profiles/index.enc"), before);
    EXPECT_TRUE(st->HasProfileData("p00000001"));
    EXPECT_TRUE(st->HasProfileData("p00000009"));
    // Loading alone never sets the index aside.
    EXPECT_FALSE(fs::exists(tmp / "profiles/index.enc.corrupt"));
  }
}

TEST(ProfileFiles, SetAsideKeepsTheFirstDamagedIndex) {
  TempDir tmp;
  auto st = Store::New(tmp.path());
  // With no index present, setting aside succeeds and creates nothing.
  ASSERT_TRUE(st->SetAsideProfileIndex());  // nothing to set aside: fine
  EXPECT_FALSE(fs::exists(tmp / "profiles/index.enc.corrupt"));

  ASSERT_TRUE(MkdirAll(st->ProfilesDir(), 0700));
  ASSERT_TRUE(WriteFile(tmp / "profiles/index.enc", "first damage", 0600));
  // The index is renamed, so index.enc is gone and .corrupt holds its bytes.
  ASSERT_TRUE(st->SetAsideProfileIndex());
  EXPECT_EQ(*ReadFile(tmp / "profiles/index.enc.corrupt"), "first damage");
  EXPECT_FALSE(fs::exists(tmp / "profiles/index.enc"));

  // A good index beside the set-aside one: not intact, and setting aside
  // again leaves both files alone.
  ASSERT_TRUE(st->SaveProfileIndex(ProfileIndex{}));
  const std::string good = *ReadFile(tmp / "profiles/index.enc");
  auto loaded = st->LoadProfileIndexChecked();
  // A .corrupt file alone makes the load not intact, even beside a good index.
  EXPECT_FALSE(loaded.intact);
  EXPECT_TRUE(logged("profiles: index.enc.corrupt present (an index that could not be read); every stored config file is kept"));
  // Once .corrupt exists, a later call keeps both files, so the first damaged copy is preserved.
  ASSERT_TRUE(st->SetAsideProfileIndex());
  EXPECT_EQ(*ReadFile(tmp / "profiles/index.enc"), good);
  EXPECT_EQ(*ReadFile(tmp / "profiles/index.enc.corrupt"), "first damage");
}

TEST(ProfileFiles, ContentIsSealedGzipBestByteForByte) {
  TempDir tmp;
  auto st = Store::New(tmp.path());
  // The NUL, the 0xff and 0xfe bytes and the CRLF show the content is handled as binary.
  std::string content = "proxies:\n  - {name: a, type: ss}\n";
  content.push_back('\0');
  content += "\xff\xfe binary tail\r\n";
  ASSERT_TRUE(st->WriteProfileData("p0000abcd", *st->SealProfileData(content)));
  EXPECT_EQ(modeOf(tmp / "profiles/p0000abcd.enc"), 0600u);
  auto plain = st->Open(*ReadFile(tmp / "profiles/p0000abcd.enc"));
  ASSERT_TRUE(plain);
  ASSERT_GE(plain->size(), 10u);
  EXPECT_EQ(plain->substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(static_cast<unsigned char>((*plain)[8]), 2u);  // XFL: the slowest, best compression
  EXPECT_EQ(*st->LoadProfileData("p0000abcd", 1 << 20), content);
  EXPECT_TRUE(st->HasProfileData("p0000abcd"));
  ASSERT_TRUE(st->DeleteProfileData("p0000abcd"));
  EXPECT_FALSE(st->HasProfileData("p0000abcd"));
  EXPECT_TRUE(st->DeleteProfileData("p0000abcd"));  // already gone: fine
}

TEST(ProfileFiles, LoadingFailures) {
  TempDir tmp;
  auto st = Store::New(tmp.path());
  ASSERT_TRUE(st->WriteProfileData("p00000010", *st->SealProfileData("0123456789")));
  ASSERT_TRUE(st->WriteProfileData("p00000011", *st->SealProfileData("0123456789A")));
  // The limit is inclusive: 10 bytes are accepted and 11 are refused.
  EXPECT_EQ(*st->LoadProfileData("p00000010", 10), "0123456789");
  EXPECT_EQ(st->LoadProfileData("p00000011", 10).error().what(), "profile larger than 10 bytes");

  auto missing = st->LoadProfileData("p00000012", 10);
  ASSERT_FALSE(missing);
  // A missing file is ErrNotExist, with an "open <path>" message in the style of the OS error.
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().what(), "open " + (tmp / "profiles/p00000012.enc") + ": no such file or directory");

  ASSERT_TRUE(WriteFile(tmp / "profiles/p00000013.enc", *st->Seal("plain text, not gzip"), 0600));
  EXPECT_EQ(st->LoadProfileData("p00000013", 100).error().what(), "profile data is not gzip");
  ASSERT_TRUE(WriteFile(tmp / "profiles/p00000014.enc", "garbage-garbage-garbage-garbage", 0600));
  EXPECT_EQ(st->LoadProfileData("p00000014", 100).error().what(),
            "decrypt profile: cipher: message authentication failed");
  // An authentication failure is not ErrNotExist, so callers can tell damage from absence.
  EXPECT_FALSE(Is(st->LoadProfileData("p00000014", 100).error(), ErrNotExist));
  std::string cut = *GzipBest(std::string(1000, 'x'));
  // Dropping the last 6 bytes cuts into the 8-byte gzip trailer, so decompression fails.
  ASSERT_TRUE(WriteFile(tmp / "profiles/p00000015.enc", *st->Seal(cut.substr(0, cut.size() - 6)), 0600));
  EXPECT_TRUE(st->LoadProfileData("p00000015", 5000).error().what().starts_with("decompress profile: "));

  // Bad ids are rejected before any path is built, and the next check shows nothing was written
  // outside profiles.
  for (const char* bad : {"../creds", "p0000001/", "quorlan"}) {
    EXPECT_EQ(st->LoadProfileData(bad, 10).error().what(), fmt::format("invalid profile id \"{}\"", bad));
    EXPECT_EQ(st->WriteProfileData(bad, "x").error().what(), fmt::format("invalid profile id \"{}\"", bad));
  }
  EXPECT_FALSE(fs::exists(tmp / "creds.enc"));
}

TEST(ProfileFiles, RemoveUnlistedTouchesOnlyProfileContents) {
  TempDir tmp;
  auto st = Store::New(tmp.path());
  // The index written next lists none of the three ids, and only the keep-set passed to
  // RemoveUnlistedProfileData decides what survives.
  for (const char* id : {"p00000001", "p00000002", "p00000003"}) ASSERT_TRUE(st->WriteProfileData(id, "x"));
  ASSERT_TRUE(st->SaveProfileIndex(ProfileIndex{}));
  for (const char* name : {"p0000001.enc", "P00000004.enc", "p00000005.enc.corrupt", "notes.enc"}) {
    ASSERT_TRUE(WriteFile(tmp / ("profiles/" + std::string(name)), "keep", 0600));
  }
  // Only names of a valid id plus ".enc" are candidates for removal. The index, a short id, an
  // upper-case id, a .corrupt file and other names are all left alone.
  auto removed = st->RemoveUnlistedProfileData({"p00000002"});
  EXPECT_FALSE(removed.err);
  // The order of removal is not fixed, so the list is sorted before comparing.
  std::sort(removed.removed.begin(), removed.removed.end());
  EXPECT_EQ(removed.removed, (std::vector<std::string>{"p00000001", "p00000003"}));
  EXPECT_TRUE(st->HasProfileData("p00000002"));
  for (const char* name : {"index.enc", "p0000001.enc", "P00000004.enc", "p00000005.enc.corrupt", "notes.enc"}) {
    EXPECT_TRUE(fs::exists(tmp / ("profiles/" + std::string(name)))) << name;
  }
}

// A disk that fills while a profile is replaced: the old content and the old
// index stay whole and readable, and no temporary is left behind. The state
// directory is a 512 KiB tmpfs in a mount namespace of this test's own.
TEST(ProfileFiles, FullDiskLeavesOldContentAndIndexWhole) {
  // Creating the mount namespace needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  TempDir tmp;
  // OnSmallDisk runs the lambda with the state directory on a small tmpfs and returns its string.
  // An empty string means every check passed.
  EXPECT_EQ(quorlan::testing::OnSmallDisk(tmp.path(), "512k", [&]() -> std::string {
    std::string failure;
    auto st = Store::New(tmp / "state");
    if (!st) {
      return st.error().what();
    }
    const std::string old = "proxies:\n  - {name: old, type: ss}\n";
    ProfileIndex index;
    index.profiles = {sample("p00000001", "file")};
    if (!st->WriteProfileData("p00000001", *st->SealProfileData(old)) || !st->SaveProfileIndex(index)) {
      return "first write failed";
    }
    // Fill the file system up.
    std::string block(64 * 1024, 'f');
    // Blocks are written until a write fails, which leaves the file system full.
    for (int i = 0; WriteFile(tmp / ("state/fill" + std::to_string(i)), block, 0600); ++i) {
    }
    // Random bytes do not compress: the new content cannot fit.
    std::string fresh(200 * 1024, '\0');
    for (size_t i = 0; i < fresh.size(); ++i) fresh[i] = static_cast<char>((i * 2654435761u) >> 13);
    auto sealed = st->SealProfileData(fresh);
    auto written = st->WriteProfileData("p00000001", *sealed);
    ProfileIndex bigger = index;
    // 3000 extra entries make the new index too large to fit. Their ids start at 16, so they pass
    // ValidProfileID and never collide with p00000001.
    for (int i = 0; i < 3000; ++i) bigger.profiles.push_back(sample(fmt::format("p{:08x}", i + 16)));
    auto indexWritten = st->SaveProfileIndex(bigger);

    // The content write must fail with the no-space error, which rules out any other cause. The
    // checks then run in order, and the first one that fails sets the result.
    if (written || written.error().what().find("no space left on device") == std::string::npos) {
      failure = "content write did not fail for lack of space: " + (written ? "it succeeded" : written.error().what());
    } else if (indexWritten) {
      failure = "index write did not fail";
    } else if (auto back = st->LoadProfileData("p00000001", 1 << 20); !back || *back != old) {
      failure = "old content damaged";
    } else if (auto loaded = st->LoadProfileIndexChecked(); !loaded.intact || loaded.index.profiles != index.profiles) {
      failure = "old index damaged";
    } else {
      // Any leftover .tmp file fails the test, because a failed write must clean up after itself.
      for (const auto& e : fs::directory_iterator(st->ProfilesDir())) {
        if (e.path().string().ends_with(".tmp")) failure = "temporary left: " + e.path().string();
      }
    }
    return failure;
  }), "");
}

}  // namespace
}  // namespace quorlan::store
