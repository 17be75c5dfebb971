// A manager on a temporary state directory with a stored plan, the
// stand-in core and a firewall that finds no tools.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "endpoints/endpoints.h"
#include "fakes/panel_fake.h"
#include "manager/manager.h"
#include "store/store.h"
#include "support/ports.h"
#include "support/tempdir.h"

namespace quorlan::manager::testing {

inline constexpr const char* kPlan =
    "proxies:\n"
    "  - {name: 香港 01, type: ss, server: 203.0.113.7, port: 443, cipher: aes-128-gcm, password: pw}\n"
    "  - {name: 日本 02, type: trojan, server: 203.0.113.8, port: 443, password: pw}\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [香港 01, 日本 02]}\n"
    "rules:\n"
    "  - MATCH,Proxy\n";

// Records the system commands the manager runs (modprobe, mknod, ...).
class RecordingRunner : public Runner {
 public:
  Result<Outcome> Run(const ContextPtr&, const Command& cmd) override {
    std::lock_guard lock(mu);
    commands.push_back(cmd.argv);
    Outcome o;
    o.exitCode = 1;
    return o;
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> commands;
};

struct Fixture {
  explicit Fixture(platform::Edition edition = platform::Edition::OpenWrt, std::string settings = "{}")
      : desired("QUORLAN_DESIRED", dir / "desired") {
    auto opened = store::Store::New(dir / "state");
    EXPECT_TRUE(opened);
    st = std::make_unique<store::Store>(*opened);
    port = quorlan::testing::FreeTCPPort();
    if (settings == "{}") settings = "{\"controller_port\":" + std::to_string(port) + "}";
    EXPECT_TRUE(store::WriteFile(dir / "state/settings.json", settings, 0600));
    EXPECT_TRUE(store::WriteFile(dir / "tun", "", 0600));
    // A core run as root would otherwise create utun and a route in table
    // 493 in this machine's own namespace.
    EXPECT_TRUE(store::WriteFile(dir / "state/standin.env", "MIHOMO_STANDIN_NO_TUN=1\n", 0600));
    seams.fwTools.onPath = [](const std::string&) { return false; };
    seams.edition = edition;
    seams.runner = &runner;
    seams.tunDevice = dir / "tun";
    // Connects on the NAS and server editions fetch missing geodata: from a
    // closed loopback port unless a test serves a release storage.
    if (endpoints::Current().releaseBase == endpoints::BuiltIn().releaseBase) {
      endpoints::Endpoints e = endpoints::Current();
      e.releaseBase = "https://127.0.0.1:9/openwrt/latest";
      endpoints::Set(e);
    }
  }
  ~Fixture() {
    if (m) m->Shutdown();
  }

  Manager& Build(std::string core = QUORLAN_STANDIN_BIN) {
    m = Manager::New(*st, std::move(core), "", seams);
    return *m;
  }
  std::string Config() const { return store::ReadFile(dir / "state/run/config.yaml").value_or(""); }

  // The stand-in core refuses, from now on, every configuration holding
  // `word` ("" takes the refusal back).
  void CoreRefuses(const std::string& word) {
    std::string lines = "MIHOMO_STANDIN_NO_TUN=1\n";
    if (!word.empty()) lines += "MIHOMO_STANDIN_REJECT_IF=" + word + "\n";
    EXPECT_TRUE(store::WriteFile(dir / "state/standin.env", lines, 0600));
  }

  // The pid of the core the supervisor runs for this state directory (-1: none).
  pid_t CorePid() const {
    const std::string want = dir / "state/run/config.yaml";
    DIR* d = ::opendir("/proc");
    if (!d) return -1;
    pid_t found = -1;
    while (dirent* e = ::readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      // A process that ends while it is read gives an error, read as empty.
      const std::string cmd = store::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
      if (cmd.find("mihomo-standin") != std::string::npos && cmd.find(want) != std::string::npos) found = pid;
    }
    ::closedir(d);
    return found;
  }

  // Points the panel client at the loopback panel fake, with timers short
  // enough for tests.
  void UsePanel(const fakes::PanelFake& panel) {
    domains::Config cfg;
    cfg.APIBases = {panel.Base()};
    cfg.SubscribeBases = {panel.Base()};
    cfg.SubscribePath = panel.Opts().subscribePath;
    seams.apiCfg = cfg;
    apiclient::ClientTimers timers;
    timers.perBase = std::chrono::seconds(3);
    timers.recheckDelay = std::chrono::milliseconds(50);
    timers.request = std::chrono::seconds(5);
    timers.noResponse = std::chrono::seconds(3);
    timers.stall = std::chrono::seconds(3);
    seams.apiTimers = timers;
  }

  quorlan::testing::TempDir dir;
  quorlan::testing::ScopedEnv desired;
  std::unique_ptr<store::Store> st;
  RecordingRunner runner;
  Seams seams;
  int port = 0;
  std::unique_ptr<Manager> m;
};

}  // namespace quorlan::manager::testing
