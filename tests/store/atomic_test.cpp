#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "base/process.h"
#include "store/store.h"
#include "support/tempdir.h"

namespace quorlan::store {
namespace {

using namespace std::chrono_literals;
using quorlan::testing::TempDir;

// A record is whole when its length prefix matches its body.
bool wholeRecord(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  return std::stoul(text.substr(0, colon)) == text.size() - colon - 1;
}

TEST(WriteFileAtomic, KilledWriterLeavesOnlyWholeFiles) {
  for (int trial = 0; trial < 5; ++trial) {
    TempDir dir;
    SpawnSpec spec;
    spec.argv = {ATOMIC_WRITER, dir.path()};
    spec.captureOutput = false;
    auto child = Spawn(spec);
    ASSERT_TRUE(child);
    // Let the writer get going (it may start slowly on a loaded machine),
    // then kill it at a different point of its loop each trial.
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir / "f3"); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 11 * trial));
    ::kill(child->pid, SIGKILL);
    int status = 0;
    waitpid(child->pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    int finals = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      std::string name = entry.path().filename();
      if (name.ends_with(".tmp")) continue;  // a temporary may be partial; it is never read
      auto text = ReadFile(entry.path());
      ASSERT_TRUE(text);
      EXPECT_TRUE(wholeRecord(*text)) << name << " holds a partial record of " << text->size() << " bytes";
      ++finals;
    }
    EXPECT_GT(finals, 0);
  }
}

TEST(WriteFileAtomic, ReplacesWithModeAndLeavesNoTemporary) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "s.json", "old", 0644));
  ASSERT_TRUE(writeFileAtomic(dir.path(), "s.json", "new", 0600));
  EXPECT_EQ(*ReadFile(dir / "s.json"), "new");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "s.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "s.json.tmp"));
}

TEST(WriteFileAtomic, FailedRenameRemovesTheTemporaryAndKeepsTheOld) {
  TempDir dir;
  // A directory under the final name makes the rename fail.
  std::filesystem::create_directories(dir / "d/inner");
  auto r = writeFileAtomic(dir.path(), "d", "new", 0600);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().what().find("rename"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "d.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "d/inner"));
}

}  // namespace
}  // namespace quorlan::store
