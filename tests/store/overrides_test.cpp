/*
 * Tests how the store keeps override records and custom lists. SaveOverride gzips a record, seals
 * it under the store's key and writes it to overrides/<id>.enc. LoadOverride undoes those steps,
 * and it tells a missing record (ErrOverrideNotStored) apart from a damaged one
 * (ErrOverrideUnreadable). A damaged file stays on disk. Ids are checked before any path is used,
 * size limits apply to the record, and OverrideIDs lists only valid names. The custom rule, group,
 * provider and fake-IP lists are plain JSON files with mode 0644, and any damaged one reads as an
 * empty list.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json.h"
#include "store/store.h"
#include "support/gzip.h"
#include "support/tempdir.h"

namespace quorlan::store {
namespace {

using quorlan::testing::TempDir;

// Returns only the permission bits, or 0 when stat fails, so a missing path never matches an
// expected mode.
unsigned modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions returning
// void.
Store open(const TempDir& tmp) {
  auto st = Store::New(tmp.path() + "/state");
  EXPECT_TRUE(st.has_value());
  return std::move(*st);
}

TEST(Overrides, SavedRecordReadsBackSealedAndCompressed) {
  TempDir tmp;
  Store st = open(tmp);
  // The yaml holds '<', '&' and '#', so the checks below show it comes back byte for byte;
  // updatedAt must also come back unchanged.
  ASSERT_TRUE(st.SaveOverride("quorlan", true, "rules:\n  - MATCH,DIRECT # <&>\n", 1700000000));
  const std::string path = st.Path("overrides/quorlan.enc");
  EXPECT_EQ(modeOf(st.Path("overrides")), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  auto loaded = st.LoadOverride("quorlan");
  ASSERT_TRUE(loaded) << loaded.error().what();
  EXPECT_TRUE(loaded->enabled);
  EXPECT_EQ(loaded->yaml, "rules:\n  - MATCH,DIRECT # <&>\n");
  EXPECT_EQ(loaded->updatedAt, 1700000000);
  // Sealed gzip: the file shows neither the text nor the gzip magic.
  auto blob = ReadFile(path);
  ASSERT_TRUE(blob);
  // If "MATCH" does not appear in the raw file, the text was not stored in plain form.
  EXPECT_EQ(blob->find("MATCH"), std::string::npos);
  EXPECT_GT(st.OverrideFileSize("quorlan"), 0);
  // An id with no file reports size 0 rather than an error.
  EXPECT_EQ(st.OverrideFileSize("p00000001"), 0);
  // Open reverses Seal, and the plaintext starts with the gzip magic 0x1f 0x8b, so compression
  // happens before sealing.
  auto plain = st.Open(*blob);
  ASSERT_TRUE(plain);
  EXPECT_EQ(static_cast<uint8_t>((*plain)[0]), 0x1f);
  EXPECT_EQ(static_cast<uint8_t>((*plain)[1]), 0x8b);
}

TEST(Overrides, MissingAndInvalidIDs) {
  TempDir tmp;
  Store st = open(tmp);
  auto missing = st.LoadOverride("quorlan");
  ASSERT_FALSE(missing);
  // The two error kinds stay distinct, so callers can tell "never saved" from "saved but damaged".
  EXPECT_TRUE(Is(missing.error(), ErrOverrideNotStored));
  EXPECT_FALSE(Is(missing.error(), ErrOverrideUnreadable));
  // Deleting an override that was never stored still succeeds.
  EXPECT_TRUE(st.DeleteOverride("quorlan"));
  // The ids break the rules in different ways: a path component, seven digits, an upper-case P,
  // non-hex letters, an empty id and a slash. Delete and save both reject each one, and the error
  // quotes the id.
  for (const char* bad : {"../quorlan", "p0000000", "P00000001", "pabcdefg1", "", "quorlan/x"}) {
    auto del = st.DeleteOverride(bad);
    ASSERT_FALSE(del) << bad;
    EXPECT_EQ(del.error().what(), fmt::format("invalid override id \"{}\"", bad));
    EXPECT_FALSE(st.SaveOverride(bad, false, "", 0)) << bad;
  }
}

// Damaged files: each reads as "override unreadable: <reason>" and is kept.
TEST(Overrides, DamagedFilesAreUnreadableAndKept) {
  TempDir tmp;
  Store st = open(tmp);
  auto gz = [](const std::string& s) { return quorlan::testing::Gzipped(s); };
  struct Case {
    const char* name;
    std::function<std::string()> blob;
    std::string want;
  };
  // This second store lives at another path and uses a key of its own, so its sealed blob fails to
  // decrypt in st.
  auto other = Store::New(tmp.path() + "/other");
  ASSERT_TRUE(other);
  std::vector<Case> cases = {
      {"plain JSON, not gzip", [&] { return *st.Seal(R"({"version":1,"enabled":true,"yaml":""})"); },
       "override unreadable: override data is not gzip"},
      {"another key", [&] { return *other->SealOverride(true, "rules: []", 1); }, "override unreadable: decrypt override: "},
      {"not JSON", [&] { return *st.Seal(gz("{nope")); }, "override unreadable: override corrupt: "},
      {"version 2", [&] { return *st.Seal(gz(R"({"version":2,"enabled":true})")); },
       "override unreadable: override format version 2 not supported"},
      {"truncated gzip", [&] { std::string g = gz(std::string(1000, 'x')); return *st.Seal(g.substr(0, g.size() / 2)); },
       "override unreadable: decompress override: "},
      {"too large", [&] { return *st.Seal(gz(std::string(kMaxOverrideJSON + 1, ' '))); },
       fmt::format("override unreadable: override larger than {} bytes", kMaxOverrideJSON)},
  };
  // WriteOverride stores the blob as given, with no checks. The message is compared by prefix
  // only, because the reason after the colon comes from the library.
  for (const auto& c : cases) {
    ASSERT_TRUE(st.WriteOverride("p0123abcd", c.blob())) << c.name;
    auto loaded = st.LoadOverride("p0123abcd");
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_TRUE(Is(loaded.error(), ErrOverrideUnreadable)) << c.name;
    EXPECT_TRUE(loaded.error().what().starts_with(c.want)) << c.name << ": " << loaded.error().what();
    // The damaged file is still there after the failed load, so loading never deletes.
    EXPECT_GT(st.OverrideFileSize("p0123abcd"), 0) << c.name;
  }
}

TEST(Overrides, TooLargeRecordIsNotSealed) {
  TempDir tmp;
  Store st = open(tmp);
  // A yaml of exactly kMaxOverrideJSON bytes is refused because the JSON wrapped around it pushes
  // the record past the limit. A yaml of 4 MiB (4u << 20) still fits.
  auto sealed = st.SealOverride(true, std::string(kMaxOverrideJSON, 'a'), 1);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().what(), "覆写内容过大，无法保存");
  EXPECT_TRUE(st.SealOverride(true, std::string(4u << 20, 'a'), 1));
}

TEST(Overrides, IDsListsOnlyValidNames) {
  TempDir tmp;
  Store st = open(tmp);
  ASSERT_TRUE(st.SaveOverride("quorlan", false, "", 1));
  ASSERT_TRUE(st.SaveOverride("p0000000a", false, "", 1));
  // These names have seven digits, are not an id, carry the .tmp suffix or use an upper-case P, so
  // none of them may be listed.
  for (const char* junk : {"p000000a.enc", "x.enc", "p0000000b.enc.tmp", "P0000000C.enc"}) {
    ASSERT_TRUE(WriteFile(st.Path(std::string("overrides/") + junk), "x", 0600));
  }
  auto ids = st.OverrideIDs();
  ASSERT_TRUE(ids);
  // The list comes back sorted by name, with "p0000000a" before "quorlan".
  EXPECT_EQ(*ids, (std::vector<std::string>{"p0000000a", "quorlan"}));
}

TEST(CustomLists, RoundTripKeyOrderModeAndEmptyForms) {
  TempDir tmp;
  Store st = open(tmp);
  // A list file that does not exist reads as an empty list.
  EXPECT_TRUE(st.LoadCustomRules().empty());
  ASSERT_TRUE(st.SaveCustomRules({{"DOMAIN", "a.com", "DIRECT", ""}, {"MATCH", "", "G", "last"}}));
  mihomo::CustomGroup group;
  group.Name = "G";
  group.Type = "select";
  group.Proxies = {"DIRECT"};
  ASSERT_TRUE(st.SaveCustomGroups({group}));
  mihomo::CustomProvider provider;
  provider.Kind = "rule";
  provider.Name = "r";
  provider.URL = "https://x.test/r";
  provider.Behavior = "domain";
  ASSERT_TRUE(st.SaveCustomProviders({provider}));
  ASSERT_TRUE(st.SaveFakeIPFilter({}));
  auto rules = ReadFile(st.Path("custom_rules.json"));
  ASSERT_TRUE(rules);
  // The output is pretty-printed with two-space indents and version 1. Keys come in a fixed order,
  // an empty "comment" is left out, and an empty "value" is written.
  EXPECT_EQ(*rules, R"({
  "version": 1,
  "rules": [
    {
      "type": "DOMAIN",
      "value": "a.com",
      "target": "DIRECT"
    },
    {
      "type": "MATCH",
      "value": "",
      "target": "G",
      "comment": "last"
    }
  ]
}
)");
  // These lists are written with mode 0644, unlike the sealed files, which use 0600.
  for (const char* f : {"custom_rules.json", "custom_groups.json", "custom_providers.json", "fake_ip_filter.json"}) {
    EXPECT_EQ(modeOf(st.Path(f)), 0644u) << f;
  }
  // An empty filter is written as an empty array, not null and not left out.
  EXPECT_NE(ReadFile(st.Path("fake_ip_filter.json"))->find("\"domains\": []"), std::string::npos);
  ASSERT_EQ(st.LoadCustomRules().size(), 2u);
  EXPECT_EQ(st.LoadCustomRules()[1].Comment, "last");
  ASSERT_EQ(st.LoadCustomGroups().size(), 1u);
  EXPECT_EQ(st.LoadCustomGroups()[0].Proxies, std::vector<std::string>{"DIRECT"});
  EXPECT_EQ(st.LoadCustomProviders()[0].Behavior, "domain");
  // A field never set, such as Interval, reads back as 0.
  EXPECT_EQ(st.LoadCustomGroups()[0].Interval, 0);

  // Damaged files read as empty lists.
  for (const char* text : {"{}", "not json", R"({"version":1,"groups":{"a":1}})", R"({"groups":[{"name":5}]})"}) {
    // The damaged forms cover a missing groups key, text that is not JSON, groups given as an
    // object, and a name of the wrong type. Each reads as an empty list and raises no error.
    ASSERT_TRUE(WriteFile(st.Path("custom_groups.json"), text, 0644));
    EXPECT_TRUE(st.LoadCustomGroups().empty()) << text;
  }
}

}  // namespace
}  // namespace quorlan::store
