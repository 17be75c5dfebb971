// Reinstalling the latest release and removing the installation: both hand
// over to shell scripts with the terminal attached. The install script runs
// only after the release's signed sums vouched for it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "cmd/agent/server/commands.h"
#include "cmd/agent/server/display.h"
#include "cmd/agent/server/release_check.h"
#include "cmd/agent/server/texts.h"
#include "endpoints/endpoints.h"
#include "selfupdate/files.h"
#include "selfupdate/version.h"

extern char** environ;

namespace quorlan::agent::server {

namespace {

constexpr const char* kUninstallScript = "/opt/quorlan/uninstall.sh";
// The three small files of the installer, whole.
constexpr auto kDownloadTimeout = std::chrono::minutes(5);

// Runs argv with our standard streams, or with `stdinPath` as its input;
// its exit status, or -1 when it could not start.
int runAttached(const std::vector<std::string>& argv, const std::string& stdinPath = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stdinPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdinPath.c_str(), O_RDONLY | O_NOFOLLOW, 0);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

Result<void> statusResult(int code, const std::string& what) {
  if (code == 0) return {};
  if (code < 0) return Fail("{}: cannot start", what);
  return Fail("{}: exit status {}", what, code);
}

// A new file (never one that was there, nor through a link) holding `text`.
Result<void> writeNewFile(const std::string& path, std::string_view text) {
  auto file = selfupdate::detail::OutFile::Create(path, 0600, true);
  if (!file) return Fail(file.error());
  if (auto wrote = file->Write(text); !wrote) return wrote;
  if (auto closed = file->Close(false); !closed) return closed;
  file->Keep();
  return {};
}

// A private directory removed when the upgrade ends.
class PrivateDir {
 public:
  PrivateDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorlan-upgrade-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;  // mkdtemp makes it 0700
  }
  ~PrivateDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The report's row `name` when it is an object, else an empty object.
Json reportRow(const Json& report, const char* name) {
  auto row = report.find(name);
  return row != report.end() && row->is_object() ? *row : Json::object();
}

// What the daemon's update report asks of an upgrade: nothing (up to date),
// the installer, or the installer with --force. The installer compares the
// agent's version alone, so a newer core of the installed release is taken
// by reinstalling it; never when the release's agent is older than ours.
enum class UpgradeRun { None, Install, Reinstall };

UpgradeRun upgradeNeeded(const Json& report) {
  const Json agent = reportRow(report, "agent");
  const Json core = reportRow(report, "core");
  const std::string current = printable(jsonStr(agent, "current"));
  if (jsonBool(agent, "available")) {
    printOut(trf(kNewVersion, printable(jsonStr(agent, "latest")), current));
    return UpgradeRun::Install;
  }
  const auto agentOrder = selfupdate::CompareVersions(jsonStr(agent, "latest"), jsonStr(agent, "current"));
  if (jsonBool(core, "newer") && agentOrder == std::strong_ordering::equal) {
    printOut(trf(kNewCore, printable(jsonStr(core, "latest")), printable(jsonStr(core, "current"))));
    return UpgradeRun::Reinstall;
  }
  printOut(trf(kUpToDate, current));
  return UpgradeRun::None;
}

}  // namespace

Result<void> srvUpgrade(APIClient& api, const Words& args) {
  if (auto root = needRoot(); !root) return root;
  bool force = !args.empty() && (args[0] == "--force" || args[0] == "-f");
  if (!force) {
    auto check = api.Call("GET", "/api/update/check");
    if (!check) {
      printProgress(trf(kVersionCheckFailed, check.error().what()));
    } else if (check->is_object() && reportRow(*check, "agent").contains("current")) {
      const UpgradeRun needed = upgradeNeeded(*check);
      if (needed == UpgradeRun::None) return {};
      force = needed == UpgradeRun::Reinstall;
    }
  }
  // The release directory may be replaced at run time like every outside
  // endpoint.
  if (auto loaded = endpoints::Load(); !loaded) return loaded;
  const std::string base = endpoints::ServerReleaseBase();
  auto files = FetchInstallerFiles(Context::WithTimeout(Context::Background(), kDownloadTimeout), base);
  if (!files) return Fail(Error(trf(kDownloadFailed, files.error().what())));
  if (auto verified = VerifyInstaller(*files); !verified) {
    return Fail(Error(trf(kInstallerRefused, verified.error().what())));
  }
  PrivateDir dir;
  if (dir.path().empty()) return Fail(PathError("mkdtemp", "quorlan-upgrade", errno));
  const std::string script = dir.path() + "/install.sh";
  const std::string key = dir.path() + "/release-key.pem";
  if (auto written = writeNewFile(script, files->script); !written) return written;
  if (auto written = writeNewFile(key, endpoints::ReleaseKeyPEM()); !written) return written;
  // The script downloads the rest of the release from the same directory
  // and checks it against the key the script itself was checked with.
  ::setenv("QUORLAN_RELEASE_BASE", base.c_str(), 1);
  ::setenv("QUORLAN_RELEASE_KEY", key.c_str(), 1);
  std::vector<std::string> argv = {"/bin/sh", "-s"};
  if (force) argv.insert(argv.end(), {"--", "--force"});
  return statusResult(runAttached(argv, script), "install.sh");
}

Result<void> srvUninstall(APIClient&, const Words& args) {
  if (auto root = needRoot(); !root) return root;
  struct stat st{};
  if (::stat(kUninstallScript, &st) != 0) return Fail(Error(trf(kNotFound, kUninstallScript)));
  std::vector<std::string> argv = {"/bin/sh", kUninstallScript};
  argv.insert(argv.end(), args.begin(), args.end());
  return statusResult(runAttached(argv), "uninstall.sh");
}

}  // namespace quorlan::agent::server
