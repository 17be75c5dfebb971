// The update, repair and provisioning jobs and the dashboard archive against
// a loopback release storage, with the router's fixed paths under a
// temporary root and the real tools (sh, tar) running the installer.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "manager/fixture.h"
#include "selfupdate/release_storage.h"
#include "selfupdate/tgz.h"
#include "standin.h"
#include "support/files.h"
#include "support/gzip.h"

namespace quorlan::manager::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorlan::testing::ReleaseStorage;
using quorlan::testing::ScopedEnv;
using quorlan::testing::TarEntry;
using quorlan::testing::Tgz;

std::string readFile(const std::string& path) { return quorlan::testing::ReadWholeFile(path); }

void writeFile(const std::string& path, const std::string& data, unsigned mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  quorlan::testing::WriteFileWithMode(path, data, mode);
}

unsigned modeOf(const std::string& path) { return quorlan::testing::FileMode(path); }

ContextPtr ctx(Clock::duration d = 30s) { return Context::WithTimeout(Context::Background(), d); }

// A manager whose fixed system paths live under <tmp>/root, with the real
// process runner, a release storage and a core file of its own.
struct UpdateFixture {
  explicit UpdateFixture(platform::Edition edition = platform::Edition::OpenWrt) : f(edition) {
    f.seams.runner = nullptr;
    f.seams.sysRoot = root();
    f.seams.miniInstall = false;
    f.seams.applyAgent = [this](const ContextPtr&, const selfupdate::Manifest&) -> Result<std::string> {
      ++agentApplied;
      return std::string("9.9.9");
    };
    fs::create_directories(root() + "/tmp");
  }
  std::string root() const { return f.dir / "root"; }
  std::string core() const { return f.dir / "core/mihomo"; }
  Manager& Build(bool withCore = true, const std::string& ui = "") {
    if (withCore) {
      fs::create_directories(f.dir / "core");
      fs::copy_file(QUORLAN_STANDIN_BIN, core(), fs::copy_options::overwrite_existing);
    }
    f.m = Manager::New(*f.st, core(), ui, f.seams);
    return *f.m;
  }
  // Publishes a signed manifest listing every file the storage serves.
  void Manifest(const std::string& version, const std::string& core) {
    storage.Publish("{\"version\":\"" + version + "\",\"mihomo_version\":\"" + core + "\"}");
  }
  void ServeCore(const std::string& version) {
    storage.Put(selfupdate::CoreFileName(version), quorlan::testing::Gzipped(readFile(QUORLAN_STANDIN_BIN)));
  }
  // Whether the storage was asked for <base>/<name>.
  bool Requested(const std::string& name) const {
    const auto paths = storage.Paths();
    return std::find(paths.begin(), paths.end(), std::string(ReleaseStorage::kPrefix) + "/" + name) != paths.end();
  }
  void InstallPackage(const std::string& version) {
    writeFile(root() + "/etc/init.d/quorlan", "#!/bin/sh\necho \"$1\" >>\"$(dirname \"$0\")/../../calls\"\n", 0755);
    writeFile(root() + "/usr/share/quorlan/VERSION", version + "\n");
  }

  ReleaseStorage storage;  // before the fixture: the fixture keeps its base
  Fixture f;
  std::atomic<int> agentApplied{0};
};

// ---- the update check

TEST(UpdateCheck, PerEdition) {
  {
    UpdateFixture u(platform::Edition::FnOS);
    u.Manifest("9.9.9", "v1.99.0");
    auto info = u.Build().UpdateCheck(ctx());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().what(), "飞牛版暂不支持在线更新：请下载新版 .fpk，在应用中心「手动安装」覆盖安装");
    EXPECT_TRUE(u.storage.Paths().empty()) << "no request on the NAS";
  }
  {
    UpdateFixture u(platform::Edition::Server);
    u.Manifest("9.9.9", "v1.99.0");
    auto info = u.Build().UpdateCheck(ctx());
    ASSERT_TRUE(info) << info.error().what();
    EXPECT_EQ(info->Agent.Current, platform::kVersion);
    EXPECT_EQ(info->Agent.Latest, "9.9.9");
    EXPECT_TRUE(info->Agent.Available);
    EXPECT_FALSE(info->Core.Current.empty());
    EXPECT_EQ(info->Core.Latest, "v1.99.0");
    EXPECT_FALSE(info->Core.Available) << "the server never updates its core online";
    EXPECT_EQ(info->Package.Latest, "");
    EXPECT_FALSE(info->Package.Available);
  }
  {
    UpdateFixture u;
    u.Manifest(platform::kVersion, "v1.99.0");
    u.InstallPackage("1.0.0");
    auto& m = u.Build();
    auto info = m.UpdateCheck(ctx());
    ASSERT_TRUE(info) << info.error().what();
    EXPECT_FALSE(info->Agent.Available);
    EXPECT_TRUE(info->Core.Available);
    EXPECT_EQ(info->Package.Current, "1.0.0");
    EXPECT_TRUE(info->Package.Available);

    writeFile(u.root() + "/rom" + u.core(), "firmware core");
    info = m.UpdateCheck(ctx());
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->Core.Available) << "a core in /rom is the firmware's";
    auto applied = m.ApplyCoreUpdate(ctx());
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().what(), "核心由固件提供，无法从软件内更新");

    u.storage.Remove("version.json");
    EXPECT_EQ(m.UpdateCheck(ctx()).error().what(), "version check: http 404");
  }
}

// ---- core updates

TEST(CoreUpdate, ReplacesTheCoreAfterItsSanityRun) {
  UpdateFixture u;
  auto& m = u.Build();
  writeFile(u.core(), "#!/bin/sh\necho old core\n", 0755);
  u.Manifest(platform::kVersion, "");
  EXPECT_EQ(m.ApplyCoreUpdate(ctx()).error().what(), "manifest has no core version");

  u.Manifest(platform::kVersion, "v1.99.0");
  u.storage.Put(selfupdate::CoreFileName("v1.99.0"), quorlan::testing::Gzipped("#!/bin/sh\necho no version here\n"));
  auto bad = m.ApplyCoreUpdate(ctx());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().what().starts_with("downloaded core failed sanity check: ")) << bad.error().what();
  EXPECT_EQ(readFile(u.core()), "#!/bin/sh\necho old core\n");
  EXPECT_FALSE(fs::exists(u.core() + ".new"));

  u.ServeCore("v1.99.0");
  ASSERT_TRUE(m.ApplyCoreUpdate(ctx()));
  EXPECT_EQ(readFile(u.core()), readFile(QUORLAN_STANDIN_BIN));
  EXPECT_EQ(modeOf(u.core()), 0755u);
}

TEST(CoreUpdate, RefusedOffRoutersAndWhileAnotherUpdateRuns) {
  {
    UpdateFixture u(platform::Edition::Server);
    u.Manifest("9.9.9", "v1.99.0");
    auto& m = u.Build();
    auto full = m.ApplyFullUpdate(ctx());
    ASSERT_FALSE(full);
    EXPECT_NE(full.error().what().find("quorlan upgrade"), std::string::npos) << full.error().what();
    EXPECT_NE(full.error().what().find("install.sh"), std::string::npos);
    EXPECT_FALSE(m.ApplyCoreUpdate(ctx()));
    EXPECT_TRUE(u.storage.Paths().empty());
  }
  UpdateFixture u;
  u.Manifest(platform::kVersion, "v1.99.0");
  fakes::Reply slow = fakes::Reply::Make(200, quorlan::testing::Gzipped(readFile(QUORLAN_STANDIN_BIN)), "application/gzip");
  slow.delayMs = 1500;
  u.storage.Set(selfupdate::CoreFileName("v1.99.0"), slow);
  auto& m = u.Build();
  std::thread first([&] { EXPECT_TRUE(m.ApplyCoreUpdate(ctx())); });
  while (!u.Requested(selfupdate::CoreFileName("v1.99.0"))) std::this_thread::sleep_for(10ms);
  auto second = m.ApplyFullUpdate(ctx());
  first.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().what(), "update already in progress");
  EXPECT_EQ(m.InstallDashboard(ctx()).error().what(), "no dashboard directory configured");
}

// ---- the full update and the detached package installer

// Stand-ins of the router's tools on the search path: each records its
// arguments.
struct RouterTools {
  explicit RouterTools(const std::string& dir, bool withOpkg) : path("PATH", dir + ":" + std::string(::getenv("PATH"))) {
    fs::create_directories(dir);
    if (withOpkg) writeFile(dir + "/opkg", "#!/bin/sh\necho \"opkg $*\" >>" + dir + "/log\n", 0755);
    writeFile(dir + "/ubus", "#!/bin/sh\nexit 1\n", 0755);
  }
  ScopedEnv path;
};

std::string waitForLog(const std::string& path, const std::string& line) {
  for (int i = 0; i < 200; ++i) {
    std::string text = readFile(path);
    if (text.find(line) != std::string::npos) return text;
    std::this_thread::sleep_for(50ms);
  }
  return readFile(path);
}

// A core whose bytes are not the ones the signed manifest lists is never
// run, not even for its version check.
TEST(CoreUpdate, ADownloadThatDiffersFromTheManifestIsNeverRun) {
  UpdateFixture u;
  auto& m = u.Build();
  writeFile(u.core(), "#!/bin/sh\necho old core\n", 0755);
  const std::string ran = u.f.dir / "ran";
  const std::string genuine = "#!/bin/sh\n: >'" + ran + "'\necho Mihomo Meta v1.99.0\n";
  u.storage.Put(selfupdate::CoreFileName("v1.99.0"), quorlan::testing::Gzipped(genuine));
  u.Manifest(platform::kVersion, "v1.99.0");
  // A core that runs as well, of the same size: only the digest tells.
  std::string other = genuine;
  other.replace(other.find("v1.99.0"), 7, "v1.98.0");
  const std::string otherGz = quorlan::testing::Gzipped(other);
  ASSERT_EQ(otherGz.size(), quorlan::testing::Gzipped(genuine).size());
  u.storage.Swap(selfupdate::CoreFileName("v1.99.0"), otherGz);

  auto refused = m.ApplyCoreUpdate(ctx());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().what().find("SHA-256 does not match the release manifest"), std::string::npos)
      << refused.error().what();
  EXPECT_FALSE(fs::exists(ran)) << "the download was run";
  EXPECT_EQ(readFile(u.core()), "#!/bin/sh\necho old core\n");
  EXPECT_FALSE(fs::exists(u.core() + ".new"));
  EXPECT_FALSE(fs::exists(u.core() + ".new.gz"));

  u.storage.SignWith(nullptr);
  u.storage.Put(selfupdate::CoreFileName("v1.99.0"), quorlan::testing::Gzipped(genuine));
  auto unsigned_ = m.ApplyCoreUpdate(ctx());
  ASSERT_FALSE(unsigned_);
  EXPECT_EQ(unsigned_.error().what(), "version check: manifest signature missing");
  EXPECT_FALSE(fs::exists(ran));
}

// A release older than what runs is not offered and not installed; a
// deliberate reinstall says `force`.
TEST(UpdateVersions, AnOlderReleaseNeedsForce) {
  UpdateFixture u;
  RouterTools tools(u.f.dir / "bin", true);
  u.ServeCore("v1.18.0");
  u.storage.Put("luci-app-quorlan_all.ipk", quorlan::testing::Gzipped("ipk"));
  u.Manifest("1.0.0", "v1.18.0");  // this agent is 1.1.49, the core v1.19.2
  u.InstallPackage("1.1.0");
  auto& m = u.Build();
  const std::string installedCore = "#!/bin/sh\necho Mihomo Meta v1.19.2 linux amd64\n";
  writeFile(u.core(), installedCore, 0755);

  auto info = m.UpdateCheck(ctx());
  ASSERT_TRUE(info) << info.error().what();
  EXPECT_EQ(info->Agent.Latest, "1.0.0");
  EXPECT_FALSE(info->Agent.Available);
  EXPECT_EQ(info->Core.Current, "v1.19.2");
  EXPECT_FALSE(info->Core.Available);
  EXPECT_FALSE(info->Package.Available);

  auto none = m.ApplyFullUpdate(ctx());
  ASSERT_TRUE(none) << none.error().what();
  EXPECT_FALSE(none->agentReplaced);
  EXPECT_FALSE(none->installerStarted);
  EXPECT_EQ(u.agentApplied.load(), 0);
  EXPECT_EQ(readFile(u.core()), installedCore);
  auto core = m.ApplyCoreUpdate(ctx());
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().what(), "core update: the release's v1.18.0 is not newer than the installed v1.19.2 (force reinstalls it)");
  EXPECT_EQ(readFile(u.core()), installedCore);
  for (const auto& path : u.storage.Paths()) EXPECT_EQ(path.find("mihomo"), std::string::npos) << path;

  ASSERT_TRUE(m.ApplyCoreUpdate(ctx(), true));
  EXPECT_EQ(readFile(u.core()), readFile(QUORLAN_STANDIN_BIN));
  auto forced = m.ApplyFullUpdate(ctx(), true);
  ASSERT_TRUE(forced) << forced.error().what();
  EXPECT_TRUE(forced->agentReplaced);
  EXPECT_TRUE(forced->installerStarted);
  EXPECT_EQ(u.agentApplied.load(), 1);
  waitForLog(u.root() + "/tmp/quorlan-update.log", "quorlan package update finished");
}

// The side files of a core download killed half-way go at the next start.
TEST(CoreUpdate, APartialDownloadIsRemovedAtStart) {
  UpdateFixture u;
  auto& m = u.Build();
  writeFile(u.core() + ".new", "half a core", 0755);
  writeFile(u.core() + ".new.gz", "half a download");
  m.CleanStaleTemp();
  EXPECT_FALSE(fs::exists(u.core() + ".new"));
  EXPECT_FALSE(fs::exists(u.core() + ".new.gz"));
  EXPECT_EQ(readFile(u.core()), readFile(QUORLAN_STANDIN_BIN));
}

TEST(FullUpdate, AgentCoreAndPackageWithOpkg) {
  UpdateFixture u;
  RouterTools tools(u.f.dir / "bin", true);
  u.Manifest("9.9.9", "v1.99.0");
  u.ServeCore("v1.99.0");
  u.storage.Put("luci-app-quorlan_all.ipk", quorlan::testing::Gzipped("ipk"));
  u.InstallPackage("1.0.0");
  writeFile(u.root() + "/etc/config/quorlan", "config quorlan 'main'\n");
  auto& m = u.Build();
  writeFile(u.core(), "#!/bin/sh\nexit 1\n", 0755);

  auto done = m.ApplyFullUpdate(ctx());
  ASSERT_TRUE(done) << done.error().what();
  EXPECT_TRUE(done->agentReplaced);
  EXPECT_TRUE(done->installerStarted);
  EXPECT_EQ(u.agentApplied.load(), 1);
  EXPECT_EQ(readFile(u.core()), readFile(QUORLAN_STANDIN_BIN));
  EXPECT_EQ(modeOf(u.root() + "/tmp/quorlan-update.sh"), 0755u);
  EXPECT_EQ(readFile(u.root() + "/tmp/quorlan-config.keep"), "config quorlan 'main'\n");

  std::string log = waitForLog(u.root() + "/tmp/quorlan-update.log", "quorlan package update finished");
  EXPECT_NE(log.find("quorlan package update finished"), std::string::npos) << log;
  EXPECT_EQ(readFile(u.f.dir / "bin/log"), "opkg install --force-reinstall " + u.root() + "/tmp/quorlan-pkg.ipk\n");
  EXPECT_EQ(readFile(u.root() + "/calls"), "enable\nrestart\n");
  for (const char* gone : {"/tmp/quorlan-config.keep", "/tmp/quorlan-pkg.ipk", "/tmp/.quorlan-run-install"}) {
    EXPECT_FALSE(fs::exists(u.root() + gone)) << gone;
  }
  EXPECT_EQ(readFile(u.root() + "/etc/config/quorlan"), "config quorlan 'main'\n");
}

std::string ipkWith(const std::string& version) {
  std::string data = Tgz({{"usr/share/quorlan/VERSION", TarEntry::File, version + "\n"},
                          {"etc/uci-defaults/99-quorlan-firewall", TarEntry::File, "echo ran >>\"$(dirname \"$0\")/../../defaults-ran\"\n"}});
  std::string ipk;
  {
    // An ipk is a tar.gz holding data.tar.gz (and control files).
    ipk = Tgz({{"debian-binary", TarEntry::File, "2.0\n"}, {"data.tar.gz", TarEntry::File, data}});
  }
  return ipk;
}

TEST(FullUpdate, PackageWithoutOpkgUnpacksItself) {
  UpdateFixture u;
  RouterTools tools(u.f.dir / "bin", false);
  if (::system("command -v opkg >/dev/null 2>&1") == 0) GTEST_SKIP() << "this machine has opkg";
  u.Manifest(platform::kVersion, "");
  u.storage.Put("luci-app-quorlan_all.ipk", ipkWith(platform::kVersion));
  u.InstallPackage("1.0.0");
  for (const char* svc : {"rpcd", "firewall"}) {
    writeFile(u.root() + "/etc/init.d/" + svc, std::string("#!/bin/sh\necho \"") + svc + " $1\" >>\"$(dirname \"$0\")/../../svc\"\n", 0755);
  }
  writeFile(u.root() + "/tmp/luci-indexcache", "x");
  writeFile(u.root() + "/tmp/luci-modulecache", "x");
  auto& m = u.Build();
  auto done = m.ApplyFullUpdate(ctx());
  ASSERT_TRUE(done) << done.error().what();
  EXPECT_FALSE(done->agentReplaced);
  EXPECT_TRUE(done->installerStarted);
  std::string log = waitForLog(u.root() + "/tmp/quorlan-update.log", "quorlan package update finished");
  EXPECT_EQ(readFile(u.root() + "/usr/share/quorlan/VERSION"), std::string(platform::kVersion) + "\n") << log;
  EXPECT_EQ(readFile(u.root() + "/svc"), "rpcd restart\nrpcd reload\nfirewall reload\n");
  EXPECT_EQ(readFile(u.root() + "/defaults-ran"), "ran\n");
  EXPECT_FALSE(fs::exists(u.root() + "/etc/uci-defaults/99-quorlan-firewall"));
  EXPECT_FALSE(fs::exists(u.root() + "/tmp/luci-indexcache"));
  EXPECT_FALSE(fs::exists(u.root() + "/tmp/luci-modulecache"));

  // A package that does not unpack drops the version stamp so that the
  // package is offered again.
  u.storage.Put("luci-app-quorlan_all.ipk", quorlan::testing::Gzipped("not a tar"));
  writeFile(u.root() + "/usr/share/quorlan/VERSION", "1.0.0\n");
  fs::remove(u.root() + "/tmp/quorlan-update.log");
  ASSERT_TRUE(m.ApplyFullUpdate(ctx()));
  log = waitForLog(u.root() + "/tmp/quorlan-update.log", "quorlan package update finished");
  EXPECT_NE(log.find("quorlan package update: extraction FAILED"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(u.root() + "/usr/share/quorlan/VERSION"));
}

// The installer a router runs detached: plain sh, and clean for shellcheck.
TEST(PackageInstaller, ScriptIsPlainShell) {
  if (::system("command -v shellcheck >/dev/null 2>&1") != 0) GTEST_SKIP() << "no shellcheck";
  quorlan::testing::TempDir dir;
  writeFile(dir / "quorlan-update.sh", InstallerScript(""));
  EXPECT_EQ(::system(("shellcheck -s sh " + (dir / "quorlan-update.sh")).c_str()), 0);
  EXPECT_TRUE(InstallerScript("").starts_with("#!/bin/sh\n# quorlan detached package updater"));
}

// ---- the background jobs' single attempts

TEST(PackageSync, SkipsAndRetries) {
  struct Case {
    const char* name;
    std::string installed;  // "" = no package
    bool marker;
    std::string manifest;   // version in the manifest; "-" = no manifest
    bool retry;
    bool requested;
    bool started;
  } cases[] = {
      {"no package", "", false, platform::kVersion, false, false, false},
      {"package current", platform::kVersion, false, platform::kVersion, false, false, false},
      {"placeholder 0.1.0", "0.1.0", false, platform::kVersion, false, false, false},
      {"tried this boot", "1.0.0", true, platform::kVersion, false, false, false},
      {"manifest missing", "1.0.0", false, "-", true, true, false},
      {"release is not ours", "1.0.0", false, "9.9.9", false, true, false},
      {"behind", "1.0.0", false, platform::kVersion, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFixture u;
    RouterTools tools(u.f.dir / "bin", true);
    if (!c.installed.empty()) u.InstallPackage(c.installed);
    if (c.marker) writeFile(u.root() + "/tmp/.quorlan-pkg-sync", "x");
    if (c.manifest != "-") u.Manifest(c.manifest, "");
    u.storage.Put("luci-app-quorlan_all.ipk", quorlan::testing::Gzipped("ipk"));
    auto& m = u.Build();
    EXPECT_EQ(m.syncPackageOnce(ctx()), c.retry);
    EXPECT_EQ(!u.storage.Paths().empty(), c.requested);
    EXPECT_EQ(fs::exists(u.root() + "/tmp/quorlan-update.sh"), c.started);
    if (c.started) {
      EXPECT_EQ(readFile(u.root() + "/tmp/.quorlan-pkg-sync"), platform::kVersion);
      waitForLog(u.root() + "/tmp/quorlan-update.log", "quorlan package update finished");
    }
  }
}

TEST(CoreRepair, ReplacesACoreThatDoesNotRunHere) {
  UpdateFixture u;
  u.Manifest(platform::kVersion, "v1.99.0");
  u.ServeCore("v1.99.0");
  auto& m = u.Build();
  EXPECT_FALSE(m.repairCoreOnce(ctx()));
  EXPECT_TRUE(u.storage.Paths().empty()) << "a core that runs is left alone";

  writeFile(u.core(), "#!/bin/sh\nexit 126\n", 0755);
  EXPECT_FALSE(m.repairCoreOnce(ctx()));
  EXPECT_EQ(readFile(u.core()), readFile(QUORLAN_STANDIN_BIN));
  EXPECT_EQ(readFile(u.root() + "/tmp/.quorlan-core-repair"), "v1.99.0");

  writeFile(u.core(), "#!/bin/sh\nexit 126\n", 0755);
  u.storage.Server().ClearRequests();
  EXPECT_FALSE(m.repairCoreOnce(ctx()));
  EXPECT_TRUE(u.storage.Paths().empty()) << "once per boot";

  fs::remove(u.root() + "/tmp/.quorlan-core-repair");
  u.storage.Remove("version.json");
  EXPECT_TRUE(m.repairCoreOnce(ctx())) << "a missing manifest asks for a retry";
}

// ---- provisioning on the NAS and the server edition

TEST(CoreProvision, DownloadsAMissingCoreAndGeodataOnConnect) {
  UpdateFixture u(platform::Edition::Server);
  u.Manifest("9.9.9", "v1.99.0");
  u.ServeCore("v1.99.0");
  u.storage.Put("geodata/geoip.metadb", "geoip");
  fakes::Reply cut = fakes::Reply::Make(200, std::string(1000, 'g'), "application/octet-stream");
  cut.closeAfter = 600;
  u.storage.Set("geodata/geosite.dat", cut);
  ASSERT_TRUE(u.f.st->SaveSubscription(kPlan));
  auto& m = u.Build(false);
  ASSERT_FALSE(fs::exists(u.core()));
  auto connected = m.Connect();
  ASSERT_TRUE(connected) << connected.error().what();
  EXPECT_EQ(readFile(u.core()), readFile(QUORLAN_STANDIN_BIN));
  EXPECT_EQ(modeOf(u.core()), 0755u);
  EXPECT_TRUE(m.Supervisor().Running());
  EXPECT_EQ(readFile(u.f.dir / "state/geoip.metadb"), "geoip");
  EXPECT_FALSE(fs::exists(u.f.dir / "state/geosite.dat")) << "a short geodata body is dropped, not fatal";
  m.Disconnect();
}

TEST(CoreProvision, FailuresAndASecondCallerWaiting) {
  UpdateFixture u(platform::Edition::FnOS);
  auto& m = u.Build(false);
  u.storage.Remove("version.json");
  auto failed = m.provisionCore(ctx());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "下载内核失败（获取版本信息）: version check: http 404");
  u.Manifest("9.9.9", "");
  EXPECT_EQ(m.provisionCore(ctx()).error().what(), "下载内核失败：版本信息里没有内核版本");

  u.Manifest("9.9.9", "v1.99.0");
  fakes::Reply slow = fakes::Reply::Make(200, quorlan::testing::Gzipped(readFile(QUORLAN_STANDIN_BIN)), "application/gzip");
  slow.delayMs = 2000;
  u.storage.Set(selfupdate::CoreFileName("v1.99.0"), slow);
  u.storage.Server().ClearRequests();
  std::thread first([&] { EXPECT_TRUE(m.provisionCore(ctx())); });
  while (!u.Requested(selfupdate::CoreFileName("v1.99.0"))) std::this_thread::sleep_for(10ms);
  auto waiting = m.provisionCore(ctx(700ms));
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().what(), "内核正在下载，请稍后再试");
  EXPECT_TRUE(m.provisionCore(ctx())) << "a caller with time left waits for the download";
  first.join();
  const auto paths = u.storage.Paths();
  EXPECT_EQ(std::count_if(paths.begin(), paths.end(), [](const std::string& p) { return p.ends_with(".gz"); }), 1)
      << "one download only";
}

// ---- the dashboard archive

TEST(DashboardArchive, InstallExtractOnDemandAndRAMCache) {
  UpdateFixture u;
  const std::string ui = u.f.dir / "ui/dashboard";
  const std::string flash = u.f.dir / "flash/dashboard.tgz";
  ScopedEnv tgz("QUORLAN_DASH_TGZ", flash);
  u.storage.Put("dashboard.tgz", quorlan::testing::DashboardTgz("v1", "dist"));
  u.Manifest(platform::kVersion, "");
  auto& m = u.Build(true, ui);
  EXPECT_FALSE(m.DashboardInstalled());
  EXPECT_EQ(m.EnsureDashboardExtracted().error().what(), "dashboard archive not downloaded yet");

  ASSERT_TRUE(m.InstallDashboard(ctx()));
  EXPECT_EQ(readFile(ui + "/index.html"), "<html>v1</html>");
  EXPECT_TRUE(fs::exists(flash)) << "enough flash: the archive stays there";

  // After a reboot the directory in RAM is gone; the first request extracts
  // the archive on flash without a download.
  fs::remove_all(ui);
  u.storage.Server().ClearRequests();
  EXPECT_TRUE(m.DashboardInstalled());
  ASSERT_TRUE(m.EnsureDashboardExtracted());
  EXPECT_EQ(readFile(ui + "/index.html"), "<html>v1</html>");
  EXPECT_TRUE(u.storage.Paths().empty());
}

TEST(DashboardArchive, ShortFlashKeepsTheArchiveInRAMUntilExtracted) {
  UpdateFixture u;
  const std::string ui = u.f.dir / "ui/dashboard";
  const std::string flash = u.f.dir / "flash/dashboard.tgz";
  ScopedEnv tgz("QUORLAN_DASH_TGZ", flash);
  u.f.seams.freeSpace = [](const std::string&) { return std::optional<uint64_t>(5u << 20); };
  writeFile(flash, quorlan::testing::DashboardTgz("stale"));
  u.storage.Put("dashboard.tgz", quorlan::testing::DashboardTgz("v2"));
  u.Manifest(platform::kVersion, "");
  auto& m = u.Build(true, ui);
  ASSERT_TRUE(m.InstallDashboard(ctx()));
  EXPECT_EQ(readFile(ui + "/index.html"), "<html>v2</html>");
  EXPECT_FALSE(fs::exists(flash)) << "the stale flash copy must not win later";
  EXPECT_FALSE(fs::exists(u.root() + "/tmp/quorlan/dashboard.tgz")) << "RAM freed after extraction";
}

TEST(DashboardArchive, SyncDownloadsOnceAndNeverExtracts) {
  UpdateFixture u;
  const std::string ui = u.f.dir / "ui/dashboard";
  ScopedEnv tgz("QUORLAN_DASH_TGZ", u.f.dir / "flash/dashboard.tgz");
  u.f.seams.sleep = [](const ContextPtr& c, Clock::duration) { return !c->Done(); };
  u.storage.Put("dashboard.tgz", quorlan::testing::DashboardTgz("v3"));
  u.Manifest(platform::kVersion, "");
  auto& m = u.Build(true, ui);
  auto stop = Context::WithCancel(Context::Background());
  m.StartDashboardSync(stop);
  for (int i = 0; i < 200 && !fs::exists(u.root() + "/tmp/.quorlan-dash-sync"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(readFile(u.root() + "/tmp/.quorlan-dash-sync"), "1");
  EXPECT_TRUE(fs::exists(u.f.dir / "flash/dashboard.tgz"));
  EXPECT_FALSE(fs::exists(ui + "/index.html"));
  stop->Cancel();
  m.Loops().JoinAll();

  // With the marker there, a new daemon's task ends without a request.
  fs::remove(u.f.dir / "flash/dashboard.tgz");
  u.storage.Server().ClearRequests();
  u.f.m.reset();
  auto& again = u.Build(true, ui);
  auto stop2 = Context::WithCancel(Context::Background());
  again.StartDashboardSync(stop2);
  std::this_thread::sleep_for(200ms);
  stop2->Cancel();
  again.Loops().JoinAll();
  EXPECT_TRUE(u.storage.Paths().empty());
}

}  // namespace
}  // namespace quorlan::manager::testing
