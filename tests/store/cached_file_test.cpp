// A value read from a file is made again whenever the file changed, however
// it changed, and only then.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "store/cached_file.h"
#include "store/store.h"
#include "support/tempdir.h"

namespace quorlan::store {
namespace {

using quorlan::testing::TempDir;

// Rewrites `path` in place (same inode), keeping its modification time, as a
// file system with a coarse clock would leave it.
void rewriteInPlaceKeepingMtime(const std::string& path, const std::string& text) {
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Replaces `path` through a side file and a rename, as the store writes,
// with the old file's modification time.
void replaceKeepingMtime(const std::string& path, const std::string& text) {
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const std::string side = path + ".new";
  ASSERT_TRUE(WriteFile(side, text, 0600));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, side.c_str(), times, 0), 0);
  ASSERT_EQ(::rename(side.c_str(), path.c_str()), 0);
}

struct Fixture {
  TempDir dir;
  std::string path = dir / "record";
  int loads = 0;
  bool loaderFails = false;
  CachedFile<std::string> cache{path, [this]() -> std::optional<std::string> {
                                  ++loads;
                                  if (loaderFails) return std::nullopt;
                                  auto text = ReadFile(path);
                                  if (!text) return std::nullopt;
                                  return *text;
                                }};

  // A look with the clock `ahead` seconds past the real one: the files the
  // test just wrote count as settled from 2 s on.
  std::optional<std::string> get(time_t ahead = 10) {
    timespec now = WallNow();
    now.tv_sec += ahead;
    return cache.Get(StatStamp(dir.path()), now);
  }
};

TEST(CachedFile, SeesEveryKindOfChange) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"created", [](const std::string&) {}, "one"},  // the file starts absent below
      {"same size rewritten in place, mtime kept", [](const std::string& p) { rewriteInPlaceKeepingMtime(p, "two"); },
       "two"},
      {"same size replaced by rename, mtime kept", [](const std::string& p) { replaceKeepingMtime(p, "six"); }, "six"},
      {"grown in place", [](const std::string& p) { ASSERT_TRUE(WriteFile(p, "three", 0600)); }, "three"},
      {"removed", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (std::string(c.name) == "created") {
      EXPECT_EQ(f.get(), std::nullopt);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(WriteFile(f.path, "one", 0600));
    } else {
      ASSERT_TRUE(WriteFile(f.path, "one", 0600));
      EXPECT_EQ(f.get(), "one");
      // A change at a later tick of the file system's clock than the stamp
      // the cache holds (the cache trusts only stamps 2 s old).
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      c.change(f.path);
    }
    EXPECT_EQ(f.get(), c.want);
    EXPECT_EQ(f.get(), c.want);
  }
}

TEST(CachedFile, ReadsOnlyWhatChanged) {
  struct Case {
    const char* name;
    bool present;
    bool loaderFails;
    time_t ahead;    // clock offset of the looks
    int wantLoads;   // after three looks
  };
  const Case cases[] = {
      {"settled present file", true, false, 10, 1},
      {"settled absent file", false, false, 10, 1},
      {"file written this second", true, false, 0, 3},
      {"directory changed this second", false, false, 0, 3},
      {"loader fails", true, true, 10, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.loaderFails = c.loaderFails;
    if (c.present) {
      ASSERT_TRUE(WriteFile(f.path, "one", 0600));
    }
    for (int i = 0; i < 3; ++i) f.get(c.ahead);
    EXPECT_EQ(f.loads, c.wantLoads);
  }
}

TEST(CachedFile, AbsentFileSeenOnceAnotherEntryOfTheDirectoryChanges) {
  Fixture f;
  EXPECT_EQ(f.get(), std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(WriteFile(f.dir / "other", "x", 0600));
  EXPECT_EQ(f.get(), std::nullopt);
  EXPECT_EQ(f.loads, 2);
}

}  // namespace
}  // namespace quorlan::store
