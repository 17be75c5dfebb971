// The line reader over a pipe, and the answers it turns into yes or no.
#include <gtest/gtest.h>

#include <unistd.h>

#include "cmd/agent/server/term_input.h"

namespace quorlan::agent::server {
namespace {

using namespace std::chrono_literals;

// A pipe whose read end feeds a LineReader; the write end closes first so
// that a pending read ends.
class PipeInput : public ::testing::Test {
 protected:
  // Index 0 of the pipe is the read end handed to the LineReader and index 1 is the write end used
  // by type(); a failed pipe() aborts the test before any member is used.
  void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
  // The reader is destroyed before its descriptor is closed, so it never touches a closed or
  // reused file descriptor.
  void TearDown() override {
    closeWriter();
    reader_.reset();
    ::close(fds_[0]);
  }
  // The reader is built on first use, so a test can write to the pipe or close it before the
  // reader exists. Every later call returns the same instance, which is how text buffered by one
  // read reaches the next.
  LineReader& reader() {
    if (!reader_) reader_ = std::make_unique<LineReader>(fds_[0]);
    return *reader_;
  }
  // One write() must take the whole text; a short write fails the test rather than leaving the
  // reader waiting for bytes that never come.
  void type(const std::string& text) { ASSERT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  // Resetting to -1 makes a second call a no-op, so TearDown can call this after a test has
  // already closed the writer.
  void closeWriter() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
  std::unique_ptr<LineReader> reader_;
};

// Traced endings: "\r\n" and even "\r\r\n" lose every carriage return, surrounding spaces are
// kept, "\n\n" yields an empty line, and a final line without a newline still arrives once the
// writer is closed. After that, each ReadLine fails with kEndOfInput, and ReadLineWithin returns
// at once with a value (no time-out) that holds no line.
TEST_F(PipeInput, LinesEndingsAndTheEnd) {
  type("plain\nwindows\r\ntwo\r\r\n  spaced  \n\nlast without newline");
  closeWriter();
  const char* want[] = {"plain", "windows", "two", "  spaced  ", "", "last without newline"};
  for (const char* line : want) {
    auto got = reader().ReadLine();
    ASSERT_TRUE(got) << line;
    EXPECT_EQ(*got, line);
  }
  for (int i = 0; i < 3; ++i) {
    auto end = reader().ReadLine();
    ASSERT_FALSE(end);
    EXPECT_TRUE(Is(end.error(), kEndOfInput)) << "every later read ends at once";
  }
  auto within = reader().ReadLineWithin(10s);
  ASSERT_TRUE(within.has_value());
  EXPECT_FALSE(*within);
}

TEST_F(PipeInput, EndRightAway) {
  closeWriter();
  auto end = reader().ReadLine();
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), kEndOfInput));
}

// An empty outer result from ReadLineWithin means a time-out. The read it started stays pending
// and hands its line to the following ReadLine. Two lines written together are each delivered
// exactly once, the first to ReadLineWithin and the second to ReadLine.
TEST_F(PipeInput, TimedOutConfirmationLeavesItsReadToTheNextPrompt) {
  EXPECT_FALSE(reader().ReadLineWithin(50ms).has_value()) << "nothing typed yet";
  type("y\n");
  auto next = reader().ReadLine();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "y") << "the answer typed after the time-out goes to the next read";
  type("second\nthird\n");
  auto second = reader().ReadLineWithin(5s);
  ASSERT_TRUE(second.has_value() && *second);
  EXPECT_EQ(**second, "second");
  EXPECT_EQ(*reader().ReadLine(), "third") << "read once, never twice";
}

// The write runs on its own thread so it can block until ReadLine drains the pipe. A line of
// kMaxLine + 10 characters comes back as kMaxLine characters, then the remaining 10.
TEST_F(PipeInput, LongLinesComeInBoundedPieces) {
  std::string big(LineReader::kMaxLine + 10, 'x');
  std::thread writer([&] { type(big + "\n"); });
  auto first = reader().ReadLine();
  writer.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), LineReader::kMaxLine);
  EXPECT_EQ(*reader().ReadLine(), std::string(10, 'x'));
}

// Surrounding whitespace is trimmed and case is ignored. Only whole answers count: prefixes
// ("ye"), longer words ("yess"), inner spaces, digits and empty input are all no.
TEST(TermInput, Answers) {
  for (const char* yes : {"y", "Y", "yes", " YES ", "是", "好", "确认", "y\t"}) EXPECT_TRUE(isYes(yes)) << yes;
  for (const char* no : {"", "n", "no", "yess", "ye", "否", "y y", "1"}) EXPECT_FALSE(isYes(no)) << no;
}

TEST(TermInput, SizeFromTheEnvironment) {
  // Builds a lookup that returns the mapped value, or an empty string for an unset name.
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
  };
  // With nothing set, or with the pair 10x8, the answer is the 80x24 default; 21x9 is accepted as
  // given.
  EXPECT_EQ(envSize(env({})), std::make_pair(80, 24));
  EXPECT_EQ(envSize(env({{"COLUMNS", "10"}, {"LINES", "8"}})), std::make_pair(80, 24));
  EXPECT_EQ(envSize(env({{"COLUMNS", "21"}, {"LINES", "9"}})), std::make_pair(21, 9));
  // A trailing letter or a minus sign makes a value unusable, and the whole default is returned.
  EXPECT_EQ(envSize(env({{"COLUMNS", "120x"}, {"LINES", "-40"}})), std::make_pair(80, 24));
  EXPECT_EQ(envSize(env({{"COLUMNS", "200"}, {"LINES", "60"}})), std::make_pair(200, 60));
}

}  // namespace
}  // namespace quorlan::agent::server
