// Directories only the daemon's user may change: what another local user
// ("nobody") plants on the way, before or at the end of a path, is refused;
// work beneath an opened directory never follows a link.

#include "base/own_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/namespace.h"
#include "support/other_user.h"
#include "support/tempdir.h"

namespace quorlan {
namespace {

namespace fs = std::filesystem;
using testing::Nobody;
using testing::RunAs;

// Gives an empty string on success, so a case's expected error can be compared with a plain
// substring search.
std::string errorOf(const Result<UniqueFd>& r) { return r ? "" : r.error().what(); }

// An empty expected error demands a valid open descriptor. Otherwise the expected text need only
// appear somewhere in the message, so only a part of it is matched.
void expectOutcome(const Result<UniqueFd>& got, const std::string& error, const std::string& name) {
  if (error.empty()) {
    EXPECT_TRUE(got && got->valid()) << name << ": " << errorOf(got);
  } else {
    EXPECT_NE(errorOf(got).find(error), std::string::npos) << name << ": " << errorOf(got);
  }
}

// A directory tree with the shapes a hostile local user can arrange: their
// own directories and links in a shared sticky directory, plus the
// daemon's user's own directories, links and files.
class OwnDirTest : public ::testing::Test {
 protected:
  // Runs only as root, since entries must be made as the nobody user. An empty shared path means
  // the sticky directory could not be made, which stops the fixture.
  void SetUp() override {
    if (!testing::IsRoot()) GTEST_SKIP() << "needs root to act as another user";
    shared = testing::SharedStickyDir(t.path(), {0, 0});
    ASSERT_FALSE(shared.empty());
    // own (0700) is acceptable. group (0770) and open (0777) can be changed by others and are
    // refused, and open also refuses every path beneath it, such as open/own2.
    fs::create_directories(t / "own/sub");
    ::chmod((t / "own").c_str(), 0700);
    fs::create_directory(t / "group");
    ::chmod((t / "group").c_str(), 0770);
    fs::create_directories(t / "open/own2");
    ::chmod((t / "open").c_str(), 0777);
    // rootdir is a strict directory inside the sticky shared one. The cases show it opens while
    // shared itself, at the end of a path, is refused, so a sticky directory is tolerated only on
    // the way.
    fs::create_directory(shared + "/rootdir");
    ::chmod((shared + "/rootdir").c_str(), 0700);
    // rootlink is absolute, rellink relative, and dotlink climbs out through .. and back in. loop
    // points at itself, so any lookup through it fails with too many link levels.
    fs::create_directory_symlink(t / "own", t / "rootlink");
    fs::create_directory_symlink("own/sub", t / "rellink");
    fs::create_directory_symlink("../" + fs::path(t.path()).filename().string() + "/own", t / "dotlink");
    fs::create_directory_symlink(t / "loop", t / "loop");
    testing::WriteFileWithMode(t / "file", "x");
    const std::string own = t / "own";
    // Made as nobody: a directory with a private inner one, and a link to own. These check that
    // another user's entries are refused at the end of a path, in the middle, and as a parent
    // where a directory would be created.
    ASSERT_TRUE(RunAs(Nobody(), [&] {
      return ::mkdir((shared + "/nobodydir").c_str(), 0755) == 0 &&
             ::mkdir((shared + "/nobodydir/inner").c_str(), 0700) == 0 &&
             ::symlink(own.c_str(), (shared + "/nobodylink").c_str()) == 0;
    }));
  }

  testing::TempDir t;
  std::string shared;
};

TEST_F(OwnDirTest, OpenOwnDirRules) {
  // The cases show a link at the end of a path is refused (rootlink, rellink) but followed in the
  // middle (rootlink/sub, dotlink/sub). A link owned by nobody is refused with its own message.
  struct Case {
    std::string path;
    bool create;
    std::string error;  // "" = opens; else a part of the error
  } cases[] = {
      {t / "own", false, ""},
      {t / "own/sub", false, ""},
      {t / "own/./sub/../sub", false, ""},
      {t / "missing", false, "missing: no such file or directory"},
      {t / "made/deeper", true, ""},
      {t / "group", false, "group: not a directory only this user may change (owner 0, mode 0770)"},
      {t / "open/own2", false, "open: not a directory only this user may change (owner 0, mode 0777)"},
      {shared, false, "shared: not a directory only this user may change (owner 0, mode 1777)"},
      {shared + "/rootdir", false, ""},
      {shared + "/nobodydir", false, "nobodydir: not a directory only this user may change (owner 65534, mode 0755)"},
      {shared + "/nobodydir/inner", false, "nobodydir: not a directory only this user may change (owner 65534"},
      {shared + "/nobodydir/new", true, "nobodydir: not a directory only this user may change (owner 65534"},
      {shared + "/nobodylink", false, "nobodylink: a link of another user (owner 65534)"},
      {t / "rootlink", false, "rootlink: a link, not a directory"},
      {t / "rootlink/sub", false, ""},
      {t / "rellink", false, "rellink: a link, not a directory"},
      {t / "dotlink/sub", false, ""},
      {t / "file", false, "file: not a directory"},
      {t / "loop/x", false, "too many levels of symbolic links"},
      {"relative/path", false, "relative/path: not an absolute path"},
  };
  // Cases run in table order; the mode checks below rely on the made/deeper case having created
  // both directories.
  for (const auto& c : cases) expectOutcome(OpenOwnDir(c.path, c.create), c.error, c.path);
  // Directories created on the way get mode 0700, the intermediate made as well as the final
  // deeper.
  EXPECT_EQ(testing::FileMode(t / "made"), 0700u);
  EXPECT_EQ(testing::FileMode(t / "made/deeper"), 0700u);
  EXPECT_FALSE(fs::exists(shared + "/nobodydir/new")) << "nothing is made in another user's directory";
}

// A file passes only if it is regular, owned by this user and has exactly one link. So both names
// of the hard-linked pair fail, the final symlink is not followed, and a fifo, a directory or
// nobody's file fail too.
TEST_F(OwnDirTest, OpenOwnFileTakesOnlyOurOwnSingleFile) {
  testing::WriteFileWithMode(t / "own/archive", "ours");
  testing::WriteFileWithMode(t / "own/twice", "ours");
  ASSERT_EQ(::link((t / "own/twice").c_str(), (t / "own/twice2").c_str()), 0);
  fs::create_symlink(t / "own/archive", t / "own/link");
  ASSERT_EQ(::mkfifo((t / "own/fifo").c_str(), 0600), 0);
  const std::string theirs = shared + "/theirs";
  // theirs exists and holds data but belongs to nobody, so only its owner makes it fail.
  ASSERT_TRUE(RunAs(Nobody(), [&] {
    int fd = ::open(theirs.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    return fd >= 0 && ::write(fd, "x", 1) == 1 && ::close(fd) == 0;
  }));
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {t / "own/archive", ""},
      {t / "own/twice", "not a regular file of this user with a single link"},
      {t / "own/twice2", "not a regular file of this user with a single link"},
      {t / "own/link", "too many levels of symbolic links"},
      {t / "own/fifo", "not a regular file of this user with a single link"},
      {t / "own/sub", "not a regular file of this user with a single link"},
      {theirs, "not a regular file of this user with a single link"},
  };
  for (const auto& c : cases) expectOutcome(OpenOwnFile(c.path), c.error, c.path);
}

// OpenBeneath takes only plain relative names. ., .. and the empty string are rejected, while a
// doubled slash is accepted. A link in any component fails: as a directory it gives not a
// directory, and as the final file too many levels.
TEST_F(OwnDirTest, OpenBeneathFollowsNoLink) {
  testing::WriteFileWithMode(t / "own/sub/file.txt", "x");
  fs::create_directory_symlink(t / "own/sub", t / "own/ln");
  fs::create_symlink(t / "own/sub/file.txt", t / "own/sub/fl");
  auto root = OpenOwnDir(t / "own");
  ASSERT_TRUE(root);
  struct Case {
    std::string relative;
    std::string error;
  } cases[] = {
      {"sub/file.txt", ""},
      {"sub//file.txt", ""},
      {"ln/file.txt", "not a directory"},
      {"sub/fl", "too many levels of symbolic links"},
      {"../own/sub/file.txt", "not a plain relative name"},
      {"sub/../sub/file.txt", "not a plain relative name"},
      {"./sub/file.txt", "not a plain relative name"},
      {"", "not a plain relative name"},
  };
  for (const auto& c : cases) expectOutcome(OpenBeneath(root->get(), c.relative, O_RDONLY), c.error, c.relative);
}

// RemoveTreeAt removes links themselves, not what they point at. outside/keep must survive both
// the directory link a/out and the file link keeplink.
TEST_F(OwnDirTest, RemoveTreeAtLeavesWhatLinksLeadTo) {
  fs::create_directories(t / "own/tree/a/b");
  testing::WriteFileWithMode(t / "own/tree/a/b/f", "x");
  fs::create_directories(t / "outside");
  testing::WriteFileWithMode(t / "outside/keep", "kept");
  fs::create_directory_symlink(t / "outside", t / "own/tree/a/out");
  fs::create_symlink(t / "outside/keep", t / "own/tree/keeplink");
  auto root = OpenOwnDir(t / "own");
  ASSERT_TRUE(root);
  ASSERT_TRUE(RemoveTreeAt(root->get(), "tree"));
  EXPECT_FALSE(fs::exists(t / "own/tree"));
  EXPECT_EQ(testing::ReadWholeFile(t / "outside/keep"), "kept");
  EXPECT_TRUE(RemoveTreeAt(root->get(), "tree")) << "a missing name is no error";
}

}  // namespace
}  // namespace quorlan
