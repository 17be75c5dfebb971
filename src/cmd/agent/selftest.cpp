// `quorlan-agent selftest`: sign in and render the configuration in-process,
// without a core, a listener or a background loop.
#include <cstdio>

#include "base/json.h"
#include "cmd/agent/daemon.h"
#include "cmd/agent/entry.h"
#include "cmd/agent/flagset.h"
#include "logx/log.h"
#include "manager/manager.h"
#include "platform/platform.h"
#include "store/store.h"

namespace quorlan::agent {

using namespace std::chrono_literals;

int SelfTest(const std::vector<std::string>& args) {
  // dir defaults to QUORLAN_DIR, or to the store's default directory when that variable is unset.
  std::string email, password, dir;
  FlagSet flags("selftest");
  flags.String(&email, "email", "", "account email");
  flags.String(&password, "password", "", "account password");
  flags.String(&dir, "dir", platform::EnvOr("QUORLAN_DIR", store::kDefaultDir), "state directory");
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::Help: return 0;
    case FlagSet::Outcome::Error: return 2;
    case FlagSet::Outcome::Ok: break;
  }
  // Both credentials are required, and since their defaults are empty, a missing one is caught
  // here.
  if (email.empty() || password.empty()) {
    std::fprintf(stderr, "usage: quorlan-agent selftest -email <email> -password <password>\n");
    return 2;
  }
  auto st = store::Store::New(dir);
  if (!st) {
    logx::Errorf("store: {}", st.error());
    return 1;
  }
  // The endpoint overrides are loaded before the manager is created, in the same order as in the
  // daemon.
  if (auto outside = InitOutsideWorld(); !outside) {
    logx::Errorf("endpoints: {}", outside.error());
    return 1;
  }
  // The manager is given an empty core path and an empty dashboard directory.
  auto mgr = manager::Manager::New(*st, "", "");
  // The whole login has 180 seconds, and a failure exits 1.
  if (auto in = mgr->Login(Context::WithTimeout(Context::Background(), 180s), email, password); !in) {
    logx::Errorf("selftest login: {}", in.error());
    return 1;
  }
  // Prints the status as JSON indented by two spaces, followed by the path of the written
  // configuration.
  std::string status = JsonText(manager::ToJson(mgr->Status(Context::Background())), {.indent = 2});
  std::printf("%s\nconfig written to %s\n", status.c_str(), mgr->ConfigPath().c_str());
  return 0;
}

}  // namespace quorlan::agent
