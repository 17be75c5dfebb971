/*
 * Tests the manager's config-file helpers: reading the stamp comment on the first line, telling
 * which traffic plane and route table a rendered config uses, and installing a candidate only
 * after a core test passes. swapConfig writes a candidate, runs the test and then the optional
 * beforeSwap hook. It replaces the live file only when both succeed and leaves no ".new" file
 * otherwise. testOnly and RunCoreTest check a config without installing it, and IsCoreTestError
 * separates their failures from other errors.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "manager/config_file.h"
#include "store/store.h"
#include "support/tempdir.h"

namespace quorlan::manager {
namespace {

using quorlan::testing::TempDir;

TEST(ConfigFile, StampReading) {
  TempDir dir;
  const std::string path = dir / "config.yaml";
  struct Case {
    std::optional<std::string> content;
    const char* id;
    const char* version;
  } cases[] = {
      {std::nullopt, "quorlan", ""},
      {"# quorlan-profile: quorlan 1.1.49\nmixed-port: 7890\n", "quorlan", "1.1.49"},
      {"# quorlan-profile: p0123abcd 1.1.48\n", "p0123abcd", "1.1.48"},
      {"# quorlan-profile: p0123abcd\n", "p0123abcd", ""},
      {"# quorlan-profile: pXYZ 1.1.49\n", "quorlan", ""},
      {"# quorlan-profile: p0123abcd 1 2\n", "quorlan", ""},
      {"# quorlan-profile: p0123abcd 1.1.49", "quorlan", ""},  // no newline: no stamp
      {"mixed-port: 7890\n", "quorlan", ""},
      {"# quorlan-profile: " + std::string(600, 'x') + "\n", "quorlan", ""},
  };
  // Each case starts from no file, so a missing file reads as the default id with an empty
  // version. An id such as "pXYZ", a version with a space, a stamp with no newline, or a 600-byte
  // line also gives that fallback.
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    if (c.content) {
      ASSERT_TRUE(store::WriteFile(path, *c.content, 0600));
    }
    Stamp s = ConfigStamp(path);
    EXPECT_EQ(s.id, c.id) << c.content.value_or("(none)");
    EXPECT_EQ(s.version, c.version) << c.content.value_or("(none)");
  }
  // StampLine turns each run of spaces and tabs in the version into one underscore, so "1.1.49
  // beta\t 2" becomes "1.1.49_beta_2".
  EXPECT_EQ(StampLine("quorlan", "1.1.49 beta\t 2"), "# quorlan-profile: quorlan 1.1.49_beta_2\n");
}

TEST(ConfigFile, PlaneAndTable) {
  TempDir dir;
  const std::string path = dir / "config.yaml";
  struct Case {
    std::optional<std::string> content;
    const char* plane;
    std::optional<int> table;
  } cases[] = {
      {std::nullopt, "", std::nullopt},
      {"tun:\n  enable: true\n  iproute2-table-index: 493\n", "tun", 493},
      {"tun:\n  iproute2-table-index:  494 \n", "tun", 494},
      {"tun:\n  iproute2-table-index: abc\n", "port", std::nullopt},
      {"redir-port: 7892\n", "redirect", std::nullopt},
      {"# stamp\nmixed-port: 7890\nredir-port: 7892\n", "redirect", std::nullopt},
      {"mixed-port: 7890\n  redir-port: 1\n", "port", std::nullopt},
  };
  // A numeric table index under tun gives plane tun and that table, with spaces around the number
  // allowed. A non-numeric index gives no table, and the plane falls to port. A top-level
  // redir-port means redirect; an indented one is not top level and is ignored.
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    if (c.content) {
      ASSERT_TRUE(store::WriteFile(path, *c.content, 0600));
    }
    EXPECT_EQ(ConfigPlane(path), c.plane) << c.content.value_or("(none)");
    EXPECT_EQ(ConfigTable(path), c.table) << c.content.value_or("(none)");
  }
}

TEST(ConfigFile, SwapTestsBeforeReplacing) {
  TempDir dir;
  const std::string live = dir / "config.yaml";
  CoreTest pass = [](const std::string&) -> Result<void> { return {}; };
  CoreTest reject = [](const std::string&) -> Result<void> { return Fail("proxy 0: unsupported type"); };

  // First install: no old file, so the plain prefix.
  auto r = swapConfig(dir.path(), "mixed-port: 7890\n", "quorlan", "1.1.49", reject, nullptr);
  ASSERT_FALSE(r);
  // With no live config, the failure uses the first-install prefix, counts as a core-test error
  // and leaves no ".new" candidate.
  EXPECT_EQ(r.error().what(), "配置校验失败: proxy 0: unsupported type");
  EXPECT_TRUE(IsCoreTestError(r.error()));
  EXPECT_FALSE(std::filesystem::exists(live + ".new"));

  ASSERT_TRUE(swapConfig(dir.path(), "mixed-port: 7890\n", "quorlan", "1.1.49", pass, nullptr));
  // A passing test installs the content behind a stamp line, with mode 0600.
  EXPECT_EQ(*store::ReadFile(live), "# quorlan-profile: quorlan 1.1.49\nmixed-port: 7890\n");
  struct stat st{};
  ::stat(live.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Once a live config exists, a rejection uses the keep-current prefix and leaves the live file
  // untouched.
  r = swapConfig(dir.path(), "mixed-port: 1\n", "quorlan", "1.1.49", reject, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "新配置校验失败，已保留当前配置: proxy 0: unsupported type");
  EXPECT_EQ(*store::ReadFile(live), "# quorlan-profile: quorlan 1.1.49\nmixed-port: 7890\n");

  // A failing beforeSwap leaves the old file and no candidate.
  bool ran = false;
  r = swapConfig(dir.path(), "mixed-port: 2\n", "quorlan", "1.1.49", pass, [&]() -> Result<void> {
    ran = true;
    return Fail("save subscription: disk full");
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(ran);
  // beforeSwap runs after a passing test, and its failure is not a core-test error; the live file
  // still holds the earlier content.
  EXPECT_FALSE(IsCoreTestError(r.error()));
  EXPECT_FALSE(std::filesystem::exists(live + ".new"));
  EXPECT_NE(store::ReadFile(live)->find("7890"), std::string::npos);
}

TEST(ConfigFile, TestOnlyAlwaysRemovesItsCopy) {
  TempDir dir;
  // testOnly writes the text to config.yaml.check and hands that path to the test. It removes the
  // copy even when the test fails, and returns the test's error without a prefix but still counted
  // as a core-test error.
  auto r = testOnly(dir.path(), "x: 1\n", [](const std::string& path) -> Result<void> {
    EXPECT_EQ(*store::ReadFile(path), "x: 1\n");
    return Fail("bad");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "bad");
  EXPECT_TRUE(IsCoreTestError(r.error()));
  EXPECT_FALSE(std::filesystem::exists(dir / "config.yaml.check"));
}

TEST(ConfigFile, CoreTestJudgesTheCoreOutput) {
  TempDir dir;
  const std::string core = dir / "mihomo";
  struct Case {
    const char* script;
    bool passes;
    const char* message;
  } cases[] = {
      {"exit 0", true, ""},
      {"exit 1", true, ""},  // failed without a word: passes
      {"echo 'level=error msg=\"proxy 0: missing server\"'; exit 1", false,
       "level=error msg=\"proxy 0: missing server\""},
      {"echo 'fetch https://sub.example/x?token=1 failed'; exit 1", false, "fetch [url] failed"},
  };
  // A nonzero exit with no output counts as a pass. With output, the redacted output becomes the
  // error text.
  for (const auto& c : cases) {
    ASSERT_TRUE(store::WriteFile(core, std::string("#!/bin/sh\n") + c.script + "\n", 0755));
    auto r = RunCoreTest(core, dir.path(), dir / "config.yaml");
    EXPECT_EQ(r.has_value(), c.passes) << c.script;
    if (!r) {
      EXPECT_EQ(r.error().what(), c.message);
    }
  }
  // 1000 bytes plus "END" exceed the 300-byte cap. The tail is what is kept, so the message ends
  // with the last output.
  ASSERT_TRUE(store::WriteFile(core, "#!/bin/sh\nhead -c 1000 /dev/zero | tr '\\0' 'a'; echo END; exit 1\n", 0755));
  auto r = RunCoreTest(core, dir.path(), dir / "config.yaml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what().size(), 300u);
  EXPECT_TRUE(r.error().what().ends_with("aaaEND"));
  // A core path that does not exist passes, so the config is installed untested.
  EXPECT_TRUE(RunCoreTest(dir / "missing-core", dir.path(), dir / "config.yaml")) << "no core: installed untested";
}

}  // namespace
}  // namespace quorlan::manager
