// The project's scripts: the leftover guard of the test command, the demo's
// JSON printer, and the demo itself in private namespaces.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "../core/helpers.h"
#include "base/process.h"

namespace quorlan {
namespace {

using namespace std::chrono_literals;
using core::testing::TempDir;
namespace t = core::testing;

const std::string kScripts = std::string(QUORLAN_SOURCE_DIR) + "/scripts";

Outcome RunScript(std::vector<std::string> argv, std::chrono::seconds limit = 30s) {
  Command cmd;
  cmd.argv = std::move(argv);
  cmd.dir = QUORLAN_SOURCE_DIR;
  cmd.combineOutput = true;
  cmd.timeout = limit;
  auto r = DefaultRunner().Run(Context::Background(), cmd);
  EXPECT_TRUE(r) << r.error().what();
  return r ? *r : Outcome{};
}

// The test command's guard: a run that leaves one of the build's stand-in
// cores or agents running fails, and the leftovers are ended.
TEST(TestCommand, FailsOnLeftoverProcesses) {
  TempDir build;
  std::filesystem::create_directories(build / "src");
  const std::string agent = build / "src/quorlan-agent";  // a sleeper under the agent's name
  std::filesystem::copy_file("/bin/sleep", agent);
  auto run = [&](std::vector<std::string> command) {
    command.insert(command.begin(), {kScripts + "/no-leftovers", build.path()});
    return RunScript(command);
  };
  // One that was running before the command is not the command's.
  SpawnSpec spec;
  spec.argv = {agent, "30"};
  spec.captureOutput = false;
  auto earlier = Spawn(spec);
  ASSERT_TRUE(earlier);
  std::shared_ptr<void> cleanup(nullptr, [&](void*) {
    kill(earlier->pid, SIGKILL);
    waitpid(earlier->pid, nullptr, 0);
    for (pid_t p : t::LiveWithArg(agent)) kill(p, SIGKILL);
  });

  EXPECT_EQ(run({"true"}).exitCode, 0);
  EXPECT_EQ(run({"false"}).exitCode, 1) << "the command's own failure stands";
  Outcome left = run({"bash", "-c", "\"$0\" 30 & echo started $!", agent});
  EXPECT_EQ(left.exitCode, 1) << left.out;
  EXPECT_NE(left.out.find("left running after the run"), std::string::npos) << left.out;
  EXPECT_NE(left.out.find(agent + " 30"), std::string::npos) << left.out;
  EXPECT_TRUE(t::WaitUntil([&] { return t::LiveWithArg(agent) == std::vector<pid_t>{earlier->pid}; }, 5s))
      << "the leftover is ended, the earlier one still runs";
}

// A reply longer than a pipe holds, cut to a few lines, passes under
// pipefail: the cut does not end the pipe while the printer still writes.
TEST(Demo, JSONPrinterCutsLongRepliesWithinThePipe) {
  std::string script =
      "set -o pipefail\n"
      "python3 -c 'import json; print(json.dumps({\"k%05d\" % i: \"x\" * 60 for i in range(4000)}))' |"
      " scripts/json-pretty 3\n";
  Outcome o = RunScript({"bash", "-c", script});
  EXPECT_EQ(o.exitCode, 0) << o.out;
  EXPECT_EQ(o.out, "{\n  \"k00000\": \"" + std::string(60, 'x') + "\",\n  \"k00001\": \"" + std::string(60, 'x') +
                       "\",\n");
  EXPECT_EQ(RunScript({"bash", "-c", "echo '{\"a\": [1]}' | scripts/json-pretty"}).out,
            "{\n  \"a\": [\n    1\n  ]\n}\n");
}

// The demo end to end, on this build tree, in its private namespaces: it
// passes, and a page is fetched through the core's proxy port.
TEST(Demo, RunsAndFetchesThroughTheProxyPort) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: private mount and network namespaces";
  Command cmd;
  cmd.argv = {"unshare", "--mount", "--net", "--propagation", "private", "--", "bash", "scripts/demo-inside"};
  cmd.dir = QUORLAN_SOURCE_DIR;
  cmd.extraEnv = {std::string("QUORLAN_DEMO_BUILD=") + QUORLAN_BUILD_DIR};
  cmd.combineOutput = true;
  cmd.timeout = 240s;
  auto r = DefaultRunner().Run(Context::Background(), cmd);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->exitCode, 0) << r->out;
  EXPECT_NE(r->out.find("\nhello from a loopback web server\n"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("(HTTP)"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("daemon exited with status 0"), std::string::npos) << r->out;
  // Every step went through the command line.
  for (const char* step : {"✓ Signed in as demo@example.com\n", "✓ Connected\n", "\nConnection    ● connected\n",
                           "* marks the main group.", "✓ Mode: global\n", "✓ Saved\n", "\nProxy stopped\n",
                           "-x http://127.0.0.1:7899 "}) {
    EXPECT_NE(r->out.find(step), std::string::npos) << step << "\n" << r->out;
  }
}

}  // namespace
}  // namespace quorlan
