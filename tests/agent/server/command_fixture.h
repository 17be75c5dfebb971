// A command of the server command line run against the scripted daemon,
// with its standard output and standard error captured.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "agent/server/fake_daemon.h"
#include "agent/server/lang.h"
#include "cmd/agent/server/commands.h"
#include "cmd/agent/server/options.h"
#include "support/tempdir.h"

namespace quorlan::agent::server::testing {

class CommandTest : public ::testing::Test {
 protected:
  quorlan::testing::TempDir dir;
  std::string sock = dir / "quorlan.sock";
  FakeDaemon daemon{sock};
  APIClient api{sock};
  ScopedLang en{"en"};

  // Global options a command set (--json, --yes) do not reach the next test.
  void TearDown() override {
    GlobalOptions fresh;
    fresh.lang = Options().lang;
    Options() = fresh;
  }

  // The command's outcome, its standard output and standard error.
  struct Run {
    Result<void> result;
    std::string out, err;
  };
  Run run(Result<void> (*command)(APIClient&, const Words&), const Words& args) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Result<void> result = command(api, args);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {std::move(result), out, err};
  }
};

}  // namespace quorlan::agent::server::testing
