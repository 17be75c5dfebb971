// The main of every test program: the process-wide log keeps its ring and
// its stderr mirror but writes no file, so a test run leaves nothing in the
// host's /tmp. Tests that check the log file name their own.
#include <gtest/gtest.h>

#include "logx/log.h"

int main(int argc, char** argv) {
  quorlan::logx::SetFile("");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
