// The update, repair and provisioning jobs and the dashboard archive against
// a loopback release storage, with the router's fixed paths under a
// temporary root and the real tools (sh, tar) running the installer.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "logx/log.h"
#include "manager/fixture.h"
#include "manager/update/installer_dir.h"
#include "selfupdate/release_storage.h"
#include "selfupdate/tgz.h"
#include "standin.h"
#include "support/files.h"
#include "support/gzip.h"
#include "support/other_user.h"

namespace quorlan::manager::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorlan::testing::ReleaseStorage;
using quorlan::testing::ScopedEnv;
using quorlan::testing::TarEntry;
using quorlan::testing::Tgz;

// Returns the whole file as a string, so files can be compared byte for byte with what the storage
// served.
std::string readFile(const std::string& path) { return quorlan::testing::ReadWholeFile(path); }

// Creates the parent directories first, since tests write under the temporary root where /etc,
// /usr/share and the like do not exist yet. The helper sets the mode, 0644 unless one is given.
void writeFile(const std::string& path, const std::string& data, unsigned mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  quorlan::testing::WriteFileWithMode(path, data, mode);
}

// Permission bits, compared with octal literals such as 0755u and 0700u.
unsigned modeOf(const std::string& path) { return quorlan::testing::FileMode(path); }

// A fresh timeout context per call, 30 s by default, so a hanging request ends the call instead of
// the test run.
ContextPtr ctx(Clock::duration d = 30s) { return Context::WithTimeout(Context::Background(), d); }

// A manager whose fixed system paths live under <tmp>/root, with the real
// process runner, a release storage and a core file of its own.
struct UpdateFixture {
  // Every fixed system path of the manager resolves under root(). applyAgent is replaced by a
  // counter that reports 9.9.9, so no test replaces its own executable; tests read agentApplied
  // instead. root/tmp is made here because installer directories and job markers are created in
  // it.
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
    // The manifest names only the agent version and the core version; some tests need an empty
    // core version.
    storage.Publish("{\"version\":\"" + version + "\",\"mihomo_version\":\"" + core + "\"}");
  }
  void ServeCore(const std::string& version) {
    storage.Put(selfupdate::CoreFileName(version), quorlan::testing::Gzipped(readFile(QUORLAN_STANDIN_BIN)));
  }
  // Whether the storage was asked for <base>/<name>.
  bool Requested(const std::string& name) const {
    // Paths records each request as kPrefix, a slash and the file name.
    const auto paths = storage.Paths();
    return std::find(paths.begin(), paths.end(), std::string(ReleaseStorage::kPrefix) + "/" + name) != paths.end();
  }
  // The init script appends its first argument to root/calls: $0 is root/etc/init.d/quorlan, so
  // its dirname/../.. is the root. VERSION is the installed package's stamp that the checks
  // compare.
  void InstallPackage(const std::string& version) {
    writeFile(root() + "/etc/init.d/quorlan", "#!/bin/sh\necho \"$1\" >>\"$(dirname \"$0\")/../../calls\"\n", 0755);
    writeFile(root() + "/usr/share/quorlan/VERSION", version + "\n");
  }

  ReleaseStorage storage;  // before the fixture: the fixture keeps its base
  Fixture f;
  // Counts calls of the applyAgent seam.
  std::atomic<int> agentApplied{0};
};

// ---- the update check

TEST(UpdateCheck, PerEdition) {
  {
    // On the NAS, UpdateCheck fails at once with its localized message, before any request.
    UpdateFixture u(platform::Edition::FnOS);
    u.Manifest("9.9.9", "v1.99.0");
    auto info = u.Build().UpdateCheck(ctx());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().what(), "飞牛版暂不支持在线更新：请下载新版 .fpk，在应用中心「手动安装」覆盖安装");
    EXPECT_TRUE(u.storage.Paths().empty()) << "no request on the NAS";
  }
  {
    // On the server, the agent update is offered but the core update never is, though Newer says
    // the release has a newer core; the package fields stay empty.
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
    EXPECT_TRUE(info->Core.Newer) << "but its front ends learn that the release holds a newer core";
    EXPECT_EQ(info->Package.Latest, "");
    EXPECT_FALSE(info->Package.Available);
    EXPECT_FALSE(info->Package.Newer);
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

    // A file at the core's path under root/rom marks the core as the firmware's. It is no longer
    // offered and ApplyCoreUpdate refuses with a localized message, while Newer stays true.
    writeFile(u.root() + "/rom" + u.core(), "firmware core");
    info = m.UpdateCheck(ctx());
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->Core.Available) << "a core in /rom is the firmware's";
    EXPECT_TRUE(info->Core.Newer);
    auto applied = m.ApplyCoreUpdate(ctx());
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().what(), "核心由固件提供，无法从软件内更新");

    // Without version.json, the check fails with the storage's HTTP status.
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

// The server edition refuses a full update with a message naming the command-line upgrade and
// install.sh, and refuses the core update too, both before any request. On the router, a core
// download delayed by 1500 ms holds the update while a full update is tried.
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
  // The loop above waited for the request for the core file, so the first update is in progress
  // when this call comes.
  auto second = m.ApplyFullUpdate(ctx());
  first.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().what(), "update already in progress");
  // Build was called with no ui, so InstallDashboard has no directory to fill.
  EXPECT_EQ(m.InstallDashboard(ctx()).error().what(), "no dashboard directory configured");
}

// ---- the full update and the detached package installer

// Stand-ins of the router's tools on the search path: each records its
// arguments; opkg also keeps a copy of the package it was given and notes
// the owner and mode of the package and of its directory.
struct RouterTools {
  explicit RouterTools(const std::string& dir, bool withOpkg) : path("PATH", dir + ":" + std::string(::getenv("PATH"))) {
    fs::create_directories(dir);
    if (withOpkg) {
      writeFile(dir + "/opkg",
                "#!/bin/sh\necho \"opkg $*\" >>" + dir + "/log\ncp \"$3\" " + dir + "/installed\n"
                "stat -c '%u %a' \"$3\" \"$(dirname \"$3\")\" >>" + dir + "/package-stat\n",
                0755);
    }
    writeFile(dir + "/ubus", "#!/bin/sh\nexit 1\n", 0755);
  }
  // Puts PATH back when the tools go out of scope.
  ScopedEnv path;
};

// The private directories of package updates below the root's /tmp.
std::vector<std::string> installerDirs(const std::string& root) {
  std::vector<std::string> dirs;
  for (const auto& e : fs::directory_iterator(root + "/tmp")) {
    // symlink_status keeps a link named quorlan-update.* out of the list, even one pointing at a
    // directory.
    if (e.path().filename().string().starts_with("quorlan-update.") && fs::is_directory(e.symlink_status())) {
      dirs.push_back(e.path());
    }
  }
  return dirs;
}

// The single installer directory, "" when there is none or more than one.
std::string installerDir(const std::string& root) {
  auto dirs = installerDirs(root);
  // More or fewer than one directory fails the test, and the caller then gets "".
  EXPECT_EQ(dirs.size(), 1u);
  return dirs.size() == 1 ? dirs[0] : "";
}

// Waits until no process holds the installer's log open (the script and
// everything it started have ended) and returns the log.
std::string waitForInstaller(const std::string& dir) {
  const std::string log = dir + "/quorlan-update.log";
  for (int i = 0; i < 400; ++i) {
    // O_NOFOLLOW keeps a link at the log's path from being opened. The installer holds a lock on
    // its log while it works, so LOCK_NB succeeds only once every holder is gone. A missing log
    // leaves the loop and counts as a failure. The wait is up to 400 × 50 ms = 20 s.
    int fd = ::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) break;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (free) return readFile(log);
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "the installer in " << dir << " did not end";
  return readFile(log);
}

// What an installer run leaves: a root-only directory with its log alone.
void expectOnlyTheLog(const std::string& dir) {
  // The directory is 0700 and the log 0600; the downloaded package and the script are gone.
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/quorlan-update.log"), 0600u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"quorlan-update.log"});
}

// A core whose bytes are not the ones the signed manifest lists is never
// run, not even for its version check.
TEST(CoreUpdate, ADownloadThatDiffersFromTheManifestIsNeverRun) {
  // The genuine core creates the file ran when executed, so that file's existence shows whether
  // any download was run.
  UpdateFixture u;
  auto& m = u.Build();
  writeFile(u.core(), "#!/bin/sh\necho old core\n", 0755);
  const std::string ran = u.f.dir / "ran";
  const std::string genuine = "#!/bin/sh\n: >'" + ran + "'\necho Mihomo Meta v1.99.0\n";
  u.storage.Put(selfupdate::CoreFileName("v1.99.0"), quorlan::testing::Gzipped(genuine));
  u.Manifest(platform::kVersion, "v1.99.0");
  // A core that runs as well, of the same size: only the digest tells.
  std::string other = genuine;
  // "v1.99.0" and "v1.98.0" have the same length, and the assertion below checks that the
  // compressed sizes match too. Swap serves these bytes while the manifest keeps the genuine
  // digest.
  other.replace(other.find("v1.99.0"), 7, "v1.98.0");
  const std::string otherGz = quorlan::testing::Gzipped(other);
  ASSERT_EQ(otherGz.size(), quorlan::testing::Gzipped(genuine).size());
  u.storage.Swap(selfupdate::CoreFileName("v1.99.0"), otherGz);

  auto refused = m.ApplyCoreUpdate(ctx());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().what().find("SHA-256 does not match the release manifest"), std::string::npos)
      << refused.error().what();
  // The refusal leaves neither the download nor its unpacked form, and the old core in place.
  EXPECT_FALSE(fs::exists(ran)) << "the download was run";
  EXPECT_EQ(readFile(u.core()), "#!/bin/sh\necho old core\n");
  EXPECT_FALSE(fs::exists(u.core() + ".new"));
  EXPECT_FALSE(fs::exists(u.core() + ".new.gz"));

  // Without a signature, the manifest itself is refused and the core still never runs.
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
  // The installed core answers v1.19.2, newer than the release's v1.18.0.
  const std::string installedCore = "#!/bin/sh\necho Mihomo Meta v1.19.2 linux amd64\n";
  writeFile(u.core(), installedCore, 0755);

  // Nothing is offered: the agent 1.0.0 is older than the running version, the core v1.18.0 is
  // older than v1.19.2, and the package stamp 1.1.0 is newer than the release's 1.0.0.
  auto info = m.UpdateCheck(ctx());
  ASSERT_TRUE(info) << info.error().what();
  EXPECT_EQ(info->Agent.Latest, "1.0.0");
  EXPECT_FALSE(info->Agent.Available);
  EXPECT_EQ(info->Core.Current, "v1.19.2");
  EXPECT_FALSE(info->Core.Available);
  EXPECT_FALSE(info->Package.Available);

  // A full update with nothing newer succeeds doing nothing: no agent, no installer, core
  // untouched.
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
  // The refusal comes before the core file is requested.
  for (const auto& path : u.storage.Paths()) EXPECT_EQ(path.find("mihomo"), std::string::npos) << path;

  // force=true installs the older release anyway, both for the core and for the full update, which
  // then also replaces the agent and starts the installer.
  ASSERT_TRUE(m.ApplyCoreUpdate(ctx(), true));
  EXPECT_EQ(readFile(u.core()), readFile(QUORLAN_STANDIN_BIN));
  auto forced = m.ApplyFullUpdate(ctx(), true);
  ASSERT_TRUE(forced) << forced.error().what();
  EXPECT_TRUE(forced->agentReplaced);
  EXPECT_TRUE(forced->installerStarted);
  EXPECT_EQ(u.agentApplied.load(), 1);
  const std::string log = waitForInstaller(installerDir(u.root()));
  EXPECT_NE(log.find("quorlan package update finished"), std::string::npos) << log;
}

// The side files of a core download killed half-way go at the next start.
TEST(CoreUpdate, APartialDownloadIsRemovedAtStart) {
  // CleanStaleTemp removes core.new and core.new.gz and leaves the core itself.
  UpdateFixture u;
  auto& m = u.Build();
  writeFile(u.core() + ".new", "half a core", 0755);
  writeFile(u.core() + ".new.gz", "half a download");
  m.CleanStaleTemp();
  EXPECT_FALSE(fs::exists(u.core() + ".new"));
  EXPECT_FALSE(fs::exists(u.core() + ".new.gz"));
  EXPECT_EQ(readFile(u.core()), readFile(QUORLAN_STANDIN_BIN));
}

// A full update on a router with opkg: the agent goes through the seam, the core is replaced, and
// the package is handed to a detached installer.
TEST(FullUpdate, AgentCoreAndPackageWithOpkg) {
  UpdateFixture u;
  RouterTools tools(u.f.dir / "bin", true);
  u.Manifest("9.9.9", "v1.99.0");
  u.ServeCore("v1.99.0");
  u.storage.Put("luci-app-quorlan_all.ipk", quorlan::testing::Gzipped("ipk"));
  u.InstallPackage("1.0.0");
  writeFile(u.root() + "/etc/config/quorlan", "config quorlan 'main'\n");
  // The package brings its default configuration; the user's comes back.
  writeFile(u.f.dir / "bin/opkg", readFile(u.f.dir / "bin/opkg") + "echo default >" + u.root() + "/etc/config/quorlan\n", 0755);
  auto& m = u.Build();
  // Written after Build, so the check below shows that the update replaced it.
  writeFile(u.core(), "#!/bin/sh\nexit 1\n", 0755);

  auto done = m.ApplyFullUpdate(ctx());
  ASSERT_TRUE(done) << done.error().what();
  EXPECT_TRUE(done->agentReplaced);
  EXPECT_TRUE(done->installerStarted);
  EXPECT_EQ(u.agentApplied.load(), 1);
  EXPECT_EQ(readFile(u.core()), readFile(QUORLAN_STANDIN_BIN));

  const std::string dir = installerDir(u.root());
  std::string log = waitForInstaller(dir);
  EXPECT_NE(log.find("quorlan package update finished"), std::string::npos) << log;
  // opkg is run once, with the package copied into the installer's private directory.
  EXPECT_EQ(readFile(u.f.dir / "bin/log"), "opkg install --force-reinstall " + dir + "/quorlan-pkg.ipk\n");
  EXPECT_EQ(readFile(u.f.dir / "bin/installed"), quorlan::testing::Gzipped("ipk"));
  // The init script was asked to enable and then restart the service, and no .quorlan-run-install
  // marker remains.
  EXPECT_EQ(readFile(u.root() + "/calls"), "enable\nrestart\n");
  EXPECT_FALSE(fs::exists(u.root() + "/tmp/.quorlan-run-install"));
  EXPECT_EQ(readFile(u.root() + "/etc/config/quorlan"), "config quorlan 'main'\n");
  expectOnlyTheLog(dir);
}

// The inner archive carries the VERSION stamp and a uci-defaults script that appends "ran" to
// root/defaults-ran when run from root/etc/uci-defaults.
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
  // PATH keeps the host's directories after bin, so an opkg on this machine would be found and
  // used instead of the unpacking path.
  if (::system("command -v opkg >/dev/null 2>&1") == 0) GTEST_SKIP() << "this machine has opkg";
  u.Manifest(platform::kVersion, "");
  u.storage.Put("luci-app-quorlan_all.ipk", ipkWith(platform::kVersion));
  u.InstallPackage("1.0.0");
  for (const char* svc : {"rpcd", "firewall"}) {
    writeFile(u.root() + "/etc/init.d/" + svc, std::string("#!/bin/sh\necho \"") + svc + " $1\" >>\"$(dirname \"$0\")/../../svc\"\n", 0755);
  }
  // LuCI's caches, which the installer must remove.
  writeFile(u.root() + "/tmp/luci-indexcache", "x");
  writeFile(u.root() + "/tmp/luci-modulecache", "x");
  auto& m = u.Build();
  auto done = m.ApplyFullUpdate(ctx());
  ASSERT_TRUE(done) << done.error().what();
  // The manifest's version equals the running one, so only the package is updated.
  EXPECT_FALSE(done->agentReplaced);
  EXPECT_TRUE(done->installerStarted);
  std::string dir = installerDir(u.root());
  std::string log = waitForInstaller(dir);
  expectOnlyTheLog(dir);
  EXPECT_EQ(readFile(u.root() + "/usr/share/quorlan/VERSION"), std::string(platform::kVersion) + "\n") << log;
  EXPECT_EQ(readFile(u.root() + "/svc"), "rpcd restart\nrpcd reload\nfirewall reload\n");
  // The uci-defaults script ran once and was deleted afterwards, and the caches are gone.
  EXPECT_EQ(readFile(u.root() + "/defaults-ran"), "ran\n");
  EXPECT_FALSE(fs::exists(u.root() + "/etc/uci-defaults/99-quorlan-firewall"));
  EXPECT_FALSE(fs::exists(u.root() + "/tmp/luci-indexcache"));
  EXPECT_FALSE(fs::exists(u.root() + "/tmp/luci-modulecache"));

  // A package that does not unpack drops the version stamp so that the
  // package is offered again.
  u.storage.Put("luci-app-quorlan_all.ipk", quorlan::testing::Gzipped("not a tar"));
  writeFile(u.root() + "/usr/share/quorlan/VERSION", "1.0.0\n");
  ASSERT_TRUE(m.ApplyFullUpdate(ctx()));
  EXPECT_FALSE(fs::exists(dir)) << "a new update clears the previous one's output";
  dir = installerDir(u.root());
  log = waitForInstaller(dir);
  EXPECT_NE(log.find("quorlan package update: extraction FAILED"), std::string::npos) << log;
  // The stamp is gone after the failed extraction.
  EXPECT_FALSE(fs::exists(u.root() + "/usr/share/quorlan/VERSION"));
}

// The installer a router runs detached: plain sh, and clean for shellcheck.
TEST(PackageInstaller, ScriptIsPlainShell) {
  // Skipped where shellcheck is missing. The script is produced for a sample directory name and
  // checked as POSIX sh, and its first two lines are pinned.
  if (::system("command -v shellcheck >/dev/null 2>&1") != 0) GTEST_SKIP() << "no shellcheck";
  quorlan::testing::TempDir dir;
  writeFile(dir / "quorlan-update.sh", InstallerScript("", "/tmp/quorlan-update.AbC123"));
  EXPECT_EQ(::system(("shellcheck -s sh " + (dir / "quorlan-update.sh")).c_str()), 0);
  EXPECT_TRUE(InstallerScript("", "/tmp/quorlan-update.AbC123").starts_with("#!/bin/sh\n# quorlan detached package updater"));
}

// ---- files another local user planted in /tmp

using quorlan::testing::Nobody;
using quorlan::testing::RunAs;

// Makes the root's /tmp what every router has: world-writable and sticky. It
// belongs to nobody, so that the kernel's guard against following another
// user's links there (fs.protected_symlinks) does not hide what the agent
// does itself.
bool shareTmp(UpdateFixture& u) {
  // 0711 on the test directory lets nobody reach root/tmp without listing its parent; root/tmp is
  // then nobody's, world-writable and sticky.
  return ::chmod(u.f.dir.path().c_str(), 0711) == 0 && ::chown((u.root() + "/tmp").c_str(), Nobody().uid, Nobody().gid) == 0 &&
         ::chmod((u.root() + "/tmp").c_str(), 01777) == 0;
}

// As nobody: a file with `text` (mode 0666) or, with `target`, a link to it.
bool plantAsNobody(const std::string& path, const std::string& text, const std::string& target = "") {
  // The lambda runs as nobody. O_EXCL makes a name that already exists a failure, and fchmod sets
  // 0666 whatever the umask took away at open.
  return RunAs(Nobody(), [&] {
    if (!target.empty()) return ::symlink(target.c_str(), path.c_str()) == 0;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    bool ok = fd >= 0 && ::fchmod(fd, 0666) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    return ok;
  });
}

// Runs as root, since it changes owners and acts as nobody. A package, the log (as a link to a
// root-owned file) and the configuration copy (as a file or as a link) are placed in /tmp before
// the update.
TEST(PackageInstaller, FilesPlantedInTmpAreNeitherUsedNorWrittenThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  for (bool keepAsLink : {false, true}) {
    SCOPED_TRACE(keepAsLink ? "configuration copy planted as a link" : "configuration copy planted as a file");
    UpdateFixture u;
    RouterTools tools(u.f.dir / "bin", true);
    u.Manifest(platform::kVersion, "");
    const std::string genuine = quorlan::testing::Gzipped("genuine package");
    u.storage.Put("luci-app-quorlan_all.ipk", genuine);
    u.InstallPackage("1.0.0");
    // /etc/config exists without a quorlan file, so a file there afterwards could only have come
    // from /tmp.
    fs::create_directories(u.root() + "/etc/config");  // and no /etc/config/quorlan
    const std::string rootFile = u.f.dir / "root-file";
    writeFile(rootFile, "root's own\n", 0600);
    const std::string evilConfig = u.f.dir / "evil-config";
    writeFile(evilConfig, "config quorlan 'evil'\n", 0644);
    ASSERT_TRUE(shareTmp(u));
    const std::string tmp = u.root() + "/tmp";
    ASSERT_TRUE(plantAsNobody(tmp + "/quorlan-pkg.ipk", "attacker's package"));
    ASSERT_TRUE(plantAsNobody(tmp + "/quorlan-update.log", "", rootFile));
    ASSERT_TRUE(plantAsNobody(tmp + "/quorlan-config.keep", "config quorlan 'evil'\n", keepAsLink ? evilConfig : ""));
    auto& m = u.Build();

    auto done = m.ApplyFullUpdate(ctx());
    ASSERT_TRUE(done) << done.error().what();
    ASSERT_TRUE(done->installerStarted);
    const auto dirs = installerDirs(u.root());
    if (!dirs.empty()) waitForInstaller(dirs[0]);
    // The package the installer got is the downloaded one, in a file and a
    // directory only root can change.
    EXPECT_EQ(readFile(u.f.dir / "bin/installed"), genuine);
    // "0 644" is the package and "0 700" its directory, both owned by uid 0.
    EXPECT_EQ(readFile(u.f.dir / "bin/package-stat"), "0 644\n0 700\n");
    EXPECT_EQ(readFile(rootFile), "root's own\n") << "the log is never written through a planted link";
    EXPECT_FALSE(fs::exists(u.root() + "/etc/config/quorlan")) << "nothing from /tmp becomes the configuration";
    // The service was still enabled and restarted.
    EXPECT_EQ(readFile(u.root() + "/calls"), "enable\nrestart\n");
  }
}

// Covers each background job, with a marker placed by nobody either as a file or as a link to a
// root file. The job must still do its work, and the marker must end up a regular root-owned file
// with the job's own text. The link's target must stay unchanged, and a "not our own file" line
// must be logged.
TEST(JobMarkers, AForeignMarkerNeitherSuppressesTheJobNorStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Each job's marker, what the job writes into it, and one attempt of the
  // job; true when it did its work.
  struct Job {
    const char* marker;
    std::string written;
    std::function<bool(UpdateFixture&)> run;
  };
  // The texts each job writes: the running version for the package sync, the core version for the
  // core repair, and "1" for the dashboard sync.
  const Job jobs[] = {
      {"/tmp/.quorlan-pkg-sync", platform::kVersion,
       [](UpdateFixture& u) {
         u.Manifest(platform::kVersion, "");
         u.storage.Put("luci-app-quorlan_all.ipk", quorlan::testing::Gzipped("ipk"));
         u.InstallPackage("1.0.0");
         u.Build().syncPackageOnce(ctx());
         auto dirs = installerDirs(u.root());
         if (!dirs.empty()) waitForInstaller(dirs[0]);
         return fs::exists(u.f.dir / "bin/installed");
       }},
      {"/tmp/.quorlan-core-repair", "v1.99.0",
       [](UpdateFixture& u) {
         u.Manifest(platform::kVersion, "v1.99.0");
         u.ServeCore("v1.99.0");
         auto& m = u.Build();
         // A core that exits 126 at every start, which the repair replaces.
         writeFile(u.core(), "#!/bin/sh\nexit 126\n", 0755);
         m.repairCoreOnce(ctx());
         return readFile(u.core()) == readFile(QUORLAN_STANDIN_BIN);
       }},
      {"/tmp/.quorlan-dash-sync", "1",
       [](UpdateFixture& u) {
         const std::string flash = u.f.dir / "flash/dashboard.tgz";
         ScopedEnv tgz("QUORLAN_DASH_TGZ", flash);
         // The sleep seam returns at once unless the context has ended, so the sync task does not
         // wait.
         u.f.seams.sleep = [](const ContextPtr& c, Clock::duration) { return !c->Done(); };
         u.Manifest(platform::kVersion, "");
         u.storage.Put("dashboard.tgz", quorlan::testing::DashboardTgz("v1"));
         auto& m = u.Build(true, u.f.dir / "ui/dashboard");
         auto stop = Context::WithCancel(Context::Background());
         m.StartDashboardSync(stop);
         m.Loops().JoinAll();  // the task ends by itself once it has downloaded or found the marker
         stop->Cancel();
         return fs::exists(flash);
       }},
  };
  for (const auto& job : jobs) {
    for (bool asLink : {false, true}) {
      SCOPED_TRACE(std::string(job.marker) + (asLink ? " planted as a link" : " planted as a file"));
      UpdateFixture u;
      RouterTools tools(u.f.dir / "bin", true);
      const std::string rootFile = u.f.dir / "root-file";
      writeFile(rootFile, "x", 0644);
      ASSERT_TRUE(shareTmp(u));
      const std::string marker = u.root() + job.marker;
      ASSERT_TRUE(plantAsNobody(marker, "x", asLink ? rootFile : ""));
      EXPECT_TRUE(job.run(u)) << "the job ran";
      // lstat checks the marker's own type, not what a link points to.
      struct stat st{};
      ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0) << "the marker is root's own file now";
      EXPECT_EQ(readFile(marker), job.written);
      EXPECT_EQ(readFile(rootFile), "x");
      bool logged = false;
      for (const auto& line : logx::Recent()) logged |= line.find(marker + ": not our own file") != std::string::npos;
      EXPECT_TRUE(logged);
    }
  }
}

// No ipk is published, so the manifest does not list it. The failure leaves no installer directory
// and no run-install marker.
TEST(PackageInstaller, AFailedJobLeavesNothingBehind) {
  UpdateFixture u;
  RouterTools tools(u.f.dir / "bin", true);
  u.Manifest(platform::kVersion, "");
  u.InstallPackage("1.0.0");
  writeFile(u.root() + "/etc/config/quorlan", "config quorlan 'main'\n");
  auto& m = u.Build();
  auto failed = m.ApplyFullUpdate(ctx());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "package update: download package: the release manifest does not list luci-app-quorlan_all.ipk");
  EXPECT_TRUE(installerDirs(u.root()).empty());
  EXPECT_FALSE(fs::exists(u.root() + "/tmp/.quorlan-run-install"));
}

// Directories that earlier updates left: removed at start unless an installer
// still works in one or it holds only a finished installer's output; never
// anything that is not our own private directory.
TEST(PackageInstaller, StaleDirectoriesOfEarlierUpdates) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  UpdateFixture u;
  const std::string tmp = u.root() + "/tmp";
  // Creates a directory under root/tmp with the given mode, holding the given files.
  auto makeDir = [&](const std::string& name, unsigned mode, const std::vector<std::string>& files) {
    const std::string dir = tmp + "/" + name;
    fs::create_directories(dir);
    ::chmod(dir.c_str(), mode);
    for (const auto& f : files) writeFile(dir + "/" + f, "output\n", 0600);
    return dir;
  };
  // Killed (package left, no lock on the log) and empty are removed at start. Finished holds only
  // a log, and running has its log locked. Wide is 0755, foreign belongs to nobody, and the link
  // points at victim; these stay untouched.
  const std::string killed = makeDir("quorlan-update.killed", 0700, {"quorlan-update.log", "quorlan-pkg.ipk"});
  const std::string empty = makeDir("quorlan-update.empty", 0700, {});
  const std::string finished = makeDir("quorlan-update.finished", 0700, {"quorlan-update.log"});
  const std::string running = makeDir("quorlan-update.running", 0700, {"quorlan-update.log", "quorlan-pkg.ipk"});
  const std::string wide = makeDir("quorlan-update.wide", 0755, {"quorlan-pkg.ipk"});
  const std::string foreign = makeDir("quorlan-update.foreign", 0700, {"quorlan-pkg.ipk"});
  ASSERT_EQ(::chown(foreign.c_str(), Nobody().uid, Nobody().gid), 0);
  const std::string victim = makeDir("victim", 0700, {"quorlan-pkg.ipk"});
  fs::create_directory_symlink(victim, tmp + "/quorlan-update.link");
  // Holding an exclusive lock on the log stands for an installer at work.
  int held = ::open((running + "/quorlan-update.log").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);  // an installer at work holds it

  auto& m = u.Build();
  m.CleanStaleTemp();
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(empty));
  for (const auto& kept : {finished, running, wide, foreign, victim + "/quorlan-pkg.ipk"}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(tmp + "/quorlan-update.link"));

  // A new update clears the finished output too, but not a running installer's.
  RemoveStaleInstallerDirs(tmp, false);
  EXPECT_FALSE(fs::exists(finished));
  EXPECT_TRUE(fs::exists(running + "/quorlan-pkg.ipk"));
  ::close(held);
  // Once the lock is released, the next call removes the running directory as well.
  RemoveStaleInstallerDirs(tmp, false);
  EXPECT_FALSE(fs::exists(running));
}

// ---- the background jobs' single attempts

TEST(PackageSync, SkipsAndRetries) {
  // installed "" means no package, and manifest "-" means no manifest. retry is what
  // syncPackageOnce returns, requested is whether the storage saw any request, and started is
  // whether an installer directory appeared.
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
  // "behind" (1.0.0 against the running version) downloads, starts an installer and writes the
  // running version to the marker. A marker from this boot, the placeholder 0.1.0, a current
  // package or no package skip before any request. A manifest for another version is fetched but
  // not acted on, and a missing manifest asks for a retry.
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
    EXPECT_EQ(installerDirs(u.root()).size(), c.started ? 1u : 0u);
    if (c.started) {
      EXPECT_EQ(readFile(u.root() + "/tmp/.quorlan-pkg-sync"), platform::kVersion);
      waitForInstaller(installerDir(u.root()));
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

  // A core exiting 126 is replaced, and the marker records the release's core version.
  writeFile(u.core(), "#!/bin/sh\nexit 126\n", 0755);
  EXPECT_FALSE(m.repairCoreOnce(ctx()));
  EXPECT_EQ(readFile(u.core()), readFile(QUORLAN_STANDIN_BIN));
  EXPECT_EQ(readFile(u.root() + "/tmp/.quorlan-core-repair"), "v1.99.0");

  // The marker stops a second repair in the same boot: no requests.
  writeFile(u.core(), "#!/bin/sh\nexit 126\n", 0755);
  u.storage.Server().ClearRequests();
  EXPECT_FALSE(m.repairCoreOnce(ctx()));
  EXPECT_TRUE(u.storage.Paths().empty()) << "once per boot";

  fs::remove(u.root() + "/tmp/.quorlan-core-repair");
  u.storage.Remove("version.json");
  // With neither marker nor manifest, the attempt fails and returns true to be tried again.
  EXPECT_TRUE(m.repairCoreOnce(ctx())) << "a missing manifest asks for a retry";
}

// ---- provisioning on the NAS and the server edition

TEST(CoreProvision, DownloadsAMissingCoreAndGeodataOnConnect) {
  // The server edition with no core: Connect provisions one, then starts it.
  UpdateFixture u(platform::Edition::Server);
  u.Manifest("9.9.9", "v1.99.0");
  u.ServeCore("v1.99.0");
  u.storage.Put("geodata/geoip.metadb", "geoip");
  // geosite's body is 1000 bytes, but the connection closes after 600.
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
  // geoip lands in the state directory, and the cut geosite is dropped while Connect still
  // succeeds.
  EXPECT_EQ(readFile(u.f.dir / "state/geoip.metadb"), "geoip");
  EXPECT_FALSE(fs::exists(u.f.dir / "state/geosite.dat")) << "a short geodata body is dropped, not fatal";
  m.Disconnect();
}

// provisionCore on the NAS: failures carry localized messages, and concurrent callers share one
// download.
TEST(CoreProvision, FailuresAndASecondCallerWaiting) {
  UpdateFixture u(platform::Edition::FnOS);
  auto& m = u.Build(false);
  u.storage.Remove("version.json");
  auto failed = m.provisionCore(ctx());
  ASSERT_FALSE(failed);
  // The manifest error is wrapped after a localized prefix.
  EXPECT_EQ(failed.error().what(), "下载内核失败（获取版本信息）: version check: http 404");
  u.Manifest("9.9.9", "");
  EXPECT_EQ(m.provisionCore(ctx()).error().what(), "下载内核失败：版本信息里没有内核版本");

  u.Manifest("9.9.9", "v1.99.0");
  fakes::Reply slow = fakes::Reply::Make(200, quorlan::testing::Gzipped(readFile(QUORLAN_STANDIN_BIN)), "application/gzip");
  // The core reply is held back 2000 ms while a first caller downloads.
  slow.delayMs = 2000;
  u.storage.Set(selfupdate::CoreFileName("v1.99.0"), slow);
  u.storage.Server().ClearRequests();
  std::thread first([&] { EXPECT_TRUE(m.provisionCore(ctx())); });
  while (!u.Requested(selfupdate::CoreFileName("v1.99.0"))) std::this_thread::sleep_for(10ms);
  // A 700 ms deadline ends before the download does, so this caller gets a localized busy message;
  // the next caller, with 30 s, waits and succeeds.
  auto waiting = m.provisionCore(ctx(700ms));
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().what(), "内核正在下载，请稍后再试");
  EXPECT_TRUE(m.provisionCore(ctx())) << "a caller with time left waits for the download";
  first.join();
  const auto paths = u.storage.Paths();
  // A single .gz request shows that the callers shared the first download.
  EXPECT_EQ(std::count_if(paths.begin(), paths.end(), [](const std::string& p) { return p.ends_with(".gz"); }), 1)
      << "one download only";
}

// ---- the dashboard archive

TEST(DashboardArchive, InstallExtractOnDemandAndRAMCache) {
  // QUORLAN_DASH_TGZ places the flash copy of the archive in the test directory.
  UpdateFixture u;
  const std::string ui = u.f.dir / "ui/dashboard";
  const std::string flash = u.f.dir / "flash/dashboard.tgz";
  ScopedEnv tgz("QUORLAN_DASH_TGZ", flash);
  u.storage.Put("dashboard.tgz", quorlan::testing::DashboardTgz("v1", "dist"));
  u.Manifest(platform::kVersion, "");
  auto& m = u.Build(true, ui);
  EXPECT_FALSE(m.DashboardInstalled());
  // Before InstallDashboard there is no archive to extract.
  EXPECT_EQ(m.EnsureDashboardExtracted().error().what(), "dashboard archive not downloaded yet");

  ASSERT_TRUE(m.InstallDashboard(ctx()));
  EXPECT_EQ(readFile(ui + "/index.html"), "<html>v1</html>");
  // With no freeSpace seam set, unlike the next test, the archive stays on flash.
  EXPECT_TRUE(fs::exists(flash)) << "enough flash: the archive stays there";

  // After a reboot the directory in RAM is gone; the first request extracts
  // the archive on flash without a download.
  fs::remove_all(ui);
  u.storage.Server().ClearRequests();
  // DashboardInstalled follows the archive on flash, not the extracted directory.
  EXPECT_TRUE(m.DashboardInstalled());
  ASSERT_TRUE(m.EnsureDashboardExtracted());
  EXPECT_EQ(readFile(ui + "/index.html"), "<html>v1</html>");
  // No requests were made: extraction used the flash copy.
  EXPECT_TRUE(u.storage.Paths().empty());
}

TEST(DashboardArchive, ShortFlashKeepsTheArchiveInRAMUntilExtracted) {
  UpdateFixture u;
  const std::string ui = u.f.dir / "ui/dashboard";
  const std::string flash = u.f.dir / "flash/dashboard.tgz";
  ScopedEnv tgz("QUORLAN_DASH_TGZ", flash);
  // 5u << 20 is 5 MiB free, which counts as short here.
  u.f.seams.freeSpace = [](const std::string&) { return std::optional<uint64_t>(5u << 20); };
  // A stale copy is already on flash.
  writeFile(flash, quorlan::testing::DashboardTgz("stale"));
  u.storage.Put("dashboard.tgz", quorlan::testing::DashboardTgz("v2"));
  u.Manifest(platform::kVersion, "");
  auto& m = u.Build(true, ui);
  ASSERT_TRUE(m.InstallDashboard(ctx()));
  EXPECT_EQ(readFile(ui + "/index.html"), "<html>v2</html>");
  EXPECT_FALSE(fs::exists(flash)) << "the stale flash copy must not win later";
  // The archive was kept under root/var/run/quorlan and removed after extraction.
  EXPECT_FALSE(fs::exists(u.root() + "/var/run/quorlan/dashboard.tgz")) << "RAM freed after extraction";
  EXPECT_EQ(modeOf(u.root() + "/var/run/quorlan"), 0700u) << "the runtime directory is root's alone";
  EXPECT_FALSE(fs::exists(u.root() + "/tmp/quorlan"));
}

// Every /ui/ request that finds no dashboard asks for an extraction: an
// archive that failed is not unpacked again until another takes its place.
TEST(DashboardArchive, AFailedArchiveIsTriedOnceUntilAnotherArrives) {
  UpdateFixture u;
  const std::string ui = u.f.dir / "ui/dashboard";
  const std::string flash = u.f.dir / "flash/dashboard.tgz";
  ScopedEnv tgz("QUORLAN_DASH_TGZ", flash);
  // An archive with no index.html.
  writeFile(flash, Tgz({{"readme", TarEntry::File, "no index"}}));
  int unpacked = 0;
  // Counts the "unpacking" steps; Unhook clears the hook when the test ends, even after a failed
  // assertion.
  selfupdate::SetDashboardStepHook([&](std::string_view step, const std::string&) { unpacked += step == "unpacking"; });
  struct Unhook {
    ~Unhook() { selfupdate::SetDashboardStepHook(nullptr); }
  } unhook;
  auto& m = u.Build(true, ui);
  for (int i = 0; i < 3; ++i) {
    auto failed = m.EnsureDashboardExtracted();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().what(), "dashboard archive has no index.html");
  }
  // Three calls, one unpack: the same failed archive is not unpacked again.
  EXPECT_EQ(unpacked, 1);

  writeFile(flash + ".new", quorlan::testing::DashboardTgz("fixed"));
  // A new archive is renamed over the failed one, and the next call unpacks again.
  fs::rename(flash + ".new", flash);
  ASSERT_TRUE(m.EnsureDashboardExtracted());
  EXPECT_EQ(unpacked, 2);
  EXPECT_EQ(readFile(ui + "/index.html"), "<html>fixed</html>");
}

// The archive earlier versions kept in /tmp/quorlan is used only when it is
// root's own regular file; then it is freed like the RAM copy.
TEST(DashboardArchive, LegacyRAMArchiveOnlyWhenItIsRootsOwn) {
  // Four cases: the legacy archive is used as root's own regular file with a single link. Owned by
  // nobody, replaced by a symlink, or given a second hard link, it is ignored.
  const quorlan::testing::Account nobody = quorlan::testing::Nobody();
  struct Case {
    const char* name;
    std::function<void(const std::string& legacy)> plant;
    bool used;
  } cases[] = {
      {"root's own", [](const std::string&) {}, true},
      {"another user's", [&](const std::string& legacy) { ASSERT_EQ(::chown(legacy.c_str(), nobody.uid, nobody.gid), 0); },
       false},
      {"a link to root's own file",
       [](const std::string& legacy) {
         fs::rename(legacy, legacy + ".real");
         fs::create_symlink(legacy + ".real", legacy);
       },
       false},
      {"a second link of a file", [](const std::string& legacy) { fs::create_hard_link(legacy, legacy + ".other"); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFixture u;
    const std::string ui = u.f.dir / "ui/dashboard";
    ScopedEnv tgz("QUORLAN_DASH_TGZ", u.f.dir / "flash/dashboard.tgz");
    const std::string legacy = u.root() + "/tmp/quorlan/dashboard.tgz";
    writeFile(legacy, quorlan::testing::DashboardTgz("legacy"));
    c.plant(legacy);
    auto& m = u.Build(true, ui);
    // DashboardInstalled and extraction agree with whether the legacy archive counts.
    EXPECT_EQ(m.DashboardInstalled(), c.used);
    auto extracted = m.EnsureDashboardExtracted();
    EXPECT_EQ(extracted.has_value(), c.used) << (extracted ? "" : extracted.error().what());
    if (c.used) {
      EXPECT_EQ(readFile(ui + "/index.html"), "<html>legacy</html>");
      EXPECT_FALSE(fs::exists(legacy)) << "RAM freed after extraction";
    } else {
      EXPECT_EQ(extracted.error().what(), "dashboard archive not downloaded yet");
      // An ignored archive leaves the dashboard directory uncreated.
      EXPECT_FALSE(fs::exists(ui));
    }
  }
}

// StartDashboardSync downloads the archive to flash, writes the marker "1" and does not extract.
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
  // Polls up to 200 × 20 ms = 4 s for the marker.
  for (int i = 0; i < 200 && !fs::exists(u.root() + "/tmp/.quorlan-dash-sync"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(readFile(u.root() + "/tmp/.quorlan-dash-sync"), "1");
  EXPECT_TRUE(fs::exists(u.f.dir / "flash/dashboard.tgz"));
  EXPECT_FALSE(fs::exists(ui + "/index.html"));
  stop->Cancel();
  // JoinAll after Cancel waits for the sync task to end before the next manager starts.
  m.Loops().JoinAll();

  // With the marker there, a new daemon's task ends without a request.
  fs::remove(u.f.dir / "flash/dashboard.tgz");
  u.storage.Server().ClearRequests();
  // The old manager is destroyed before Build makes the new one, so the two never run side by
  // side.
  u.f.m.reset();
  auto& again = u.Build(true, ui);
  auto stop2 = Context::WithCancel(Context::Background());
  again.StartDashboardSync(stop2);
  std::this_thread::sleep_for(200ms);
  stop2->Cancel();
  again.Loops().JoinAll();
  // With the marker left in root/tmp, the new task made no request, even though the flash archive
  // was removed.
  EXPECT_TRUE(u.storage.Paths().empty());
}

}  // namespace
}  // namespace quorlan::manager::testing
