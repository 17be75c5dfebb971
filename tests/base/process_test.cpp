/*
 * Tests process launching. SystemRunner::Run runs a Command to completion and returns its captured
 * streams, its exit status and flags for time-out, cancellation and truncation. Spawn starts a
 * child from a SpawnSpec and leaves reading and reaping to the caller. Shell scripts and /proc let
 * the tests see the child's signal mask, process group and inherited descriptors, and whether a
 * whole group was killed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <thread>

#include "base/process.h"

namespace quorlan {
namespace {

using namespace std::chrono_literals;

// Runs the script through /bin/sh -c, so tests can use background jobs, redirection and loops.
Command sh(std::string script) {
  Command c;
  c.argv = {"/bin/sh", "-c", std::move(script)};
  return c;
}

// Running or sleeping; a killed process may linger as a zombie until its
// new parent reaps it, which counts as gone.
bool processAlive(pid_t pid) {
  // A missing stat file means the pid is gone. The format skips the pid and command name and reads
  // the state letter.
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return false;
  char state = 0;
  int scanned = std::fscanf(f, "%*d %*s %c", &state);
  std::fclose(f);
  return scanned == 1 && state != 'Z' && state != 'X';
}

TEST(Runner, CapturesStreamsAndExitStatus) {
  SystemRunner runner;
  // A non-zero exit still gives a successful Result with exitCode 3; the Result fails only when
  // starting fails, as the missing-executable test shows.
  auto r = runner.Run(Context::Background(), sh("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->StatusText(), "exit status 3");

  Command combined = sh("echo a; echo b >&2");
  // combineOutput sends stderr into out, so both lines arrive there in the order written.
  combined.combineOutput = true;
  r = runner.Run(Context::Background(), combined);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a\nb\n");
  EXPECT_TRUE(r->Success());
}

TEST(Runner, FeedsStdin) {
  SystemRunner runner;
  Command c = sh("cat");
  // Input must be written while output is read; otherwise cat and the runner would block on each
  // other's full pipe.
  c.input = std::string(200000, 'x');  // more than a pipe buffer
  auto r = runner.Run(Context::Background(), c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 200000u);
}

TEST(Runner, MissingExecutableIsAStartError) {
  SystemRunner runner;
  Command c;
  c.argv = {"quorlan-no-such-tool"};
  auto r = runner.Run(Context::Background(), c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "exec: \"quorlan-no-such-tool\": executable file not found in $PATH");
}

TEST(Runner, TimeLimitKillsTheWholeGroup) {
  SystemRunner runner;
  // The grandchild writes its pid, then both sleep; the limit must end both.
  Command c = sh("sleep 30 & echo $!; wait");
  c.timeout = 300ms;
  auto start = Clock::now();
  auto r = runner.Run(Context::Background(), c);
  ASSERT_TRUE(r);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->StatusText(), "signal: killed");
  // The grandchild's pid is the only output line. The loop then allows about one second (100 × 10
  // ms) for the killed process to vanish.
  pid_t grandchild = std::stoi(r->out);
  for (int i = 0; i < 100 && processAlive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(processAlive(grandchild));
}

TEST(Runner, ContextEndKillsTheChild) {
  SystemRunner runner;
  // Cancelling after 100 ms ends the 30 s sleep. The Result still succeeds, with canceled set and
  // timedOut clear.
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  auto r = runner.Run(ctx, sh("sleep 30"));
  canceller.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->canceled);
  EXPECT_FALSE(r->timedOut);
}

TEST(Runner, OutputIsBounded) {
  SystemRunner runner;
  Command head = sh("i=0; while [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done");
  // With a 100-byte limit the first 100 bytes are kept and truncated is set. keepTail keeps the
  // last 100 instead, so the output ends with the final line.
  head.outputLimit = 100;
  auto r = runner.Run(Context::Background(), head);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 100u);
  EXPECT_TRUE(r->out.starts_with("line0\n"));
  EXPECT_TRUE(r->truncated);

  Command tail = head;
  tail.keepTail = true;
  r = runner.Run(Context::Background(), tail);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 100u);
  EXPECT_TRUE(r->out.ends_with("line1999\n"));
}

TEST(Spawn, ChildGetsAnEmptySignalMaskAndItsOwnGroup) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // SIGTERM is blocked in this thread only around Spawn. An all-zero SigBlk in the child therefore
  // shows Spawn clears the inherited mask. ps prints the shell's group id, which equals its pid
  // when it leads its own group.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  SpawnSpec spec;
  spec.argv = {"/bin/sh", "-c", "grep -E '^SigBlk' /proc/self/status; ps -o pgid= -p $$"};
  spec.combineOutput = true;
  auto child = Spawn(spec);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(child);
  std::string out;
  char buf[512];
  // Reads to end of file before waitpid, so the child can never stall on a full pipe.
  for (ssize_t n; (n = ::read(child->stdoutFd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(child->stdoutFd);
  int status = 0;
  waitpid(child->pid, &status, 0);
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find(std::to_string(child->pid)), std::string::npos) << out;
}

TEST(Spawn, ChildInheritsOnlyItsThreeStandardStreams) {
  int devnull = ::open("/dev/null", O_RDONLY);
  // A descriptor at 100 or above without close-on-exec; its absence from the child's list shows
  // the runner closes such descriptors.
  int leaked = ::fcntl(devnull, F_DUPFD, 100);  // no close-on-exec flag
  ::close(devnull);
  ASSERT_GE(leaked, 100);
  SystemRunner runner;
  auto r = runner.Run(Context::Background(), sh("ls /proc/self/fd"));
  ::close(leaked);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.find(std::to_string(leaked)), std::string::npos) << r->out;
  // ls holds one more descriptor of its own: the directory it lists.
  EXPECT_LE(std::count(r->out.begin(), r->out.end(), '\n'), 4) << r->out;
}

// A detached job's log: both streams go to the descriptor given, which the
// child shares (its file position too), and the caller's copy stays open.
TEST(Spawn, OutputToAGivenDescriptor) {
  char path[] = "/tmp/quorlan-spawn-XXXXXX";
  int made = ::mkstemp(path);
  ASSERT_GE(made, 0);
  ::unlink(path);
  int fd = ::fcntl(made, F_DUPFD_CLOEXEC, 100);  // far from any number ls may use
  ::close(made);
  ASSERT_GE(fd, 100);
  SpawnSpec spec;
  spec.argv = {"/bin/sh", "-c", "echo out; echo err >&2; ls /proc/self/fd"};
  spec.captureOutput = false;
  spec.outputFd = fd;
  auto child = Spawn(spec);
  ASSERT_TRUE(child) << child.error().what();
  EXPECT_EQ(child->stdoutFd, -1);
  EXPECT_EQ(child->stderrFd, -1);
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string text(4096, '\0');
  // pread from offset 0 reads everything the child wrote, whatever file position the shared
  // descriptor now has.
  ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  ::close(fd);
  ASSERT_GT(n, 0);
  text.resize(static_cast<size_t>(n));
  EXPECT_TRUE(text.starts_with("out\nerr\n")) << text;
  EXPECT_EQ(text.find(std::to_string(fd) + "\n"), std::string::npos) << "only 0, 1, 2 (and ls's own): " << text;
}

}  // namespace
}  // namespace quorlan
