// Reinstalling the latest release and removing the installation: both hand
// over to shell scripts with the terminal attached.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "cmd/agent/server/commands.h"
#include "cmd/agent/server/display.h"
#include "cmd/agent/server/host.h"
#include "cmd/agent/server/texts.h"
#include "endpoints/endpoints.h"

extern char** environ;

namespace quorlan::agent::server {

namespace {

// The server edition's install script on the release storage.
constexpr const char* kUninstallScript = "/opt/quorlan/uninstall.sh";

// Runs argv with our standard streams, or with `stdinPath` as its input,
// and optionally its output sent to standard error; its exit status, or -1
// when it could not start.
int runAttached(const std::vector<std::string>& argv, const std::string& stdinPath = "", bool outToStderr = false) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stdinPath.empty()) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdinPath.c_str(), O_RDONLY, 0);
  if (outToStderr) posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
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

}  // namespace

Result<void> srvUpgrade(APIClient& api, const Words& args) {
  if (auto root = needRoot(); !root) return root;
  const bool force = !args.empty() && (args[0] == "--force" || args[0] == "-f");
  if (!force) {
    auto check = api.Call("GET", "/api/update/check");
    if (!check) {
      printProgress(trf(kVersionCheckFailed, check.error().what()));
    } else if (auto agent = check->find("agent"); agent != check->end() && agent->is_object()) {
      std::string current = printable(jsonStr(*agent, "current"));
      if (!jsonBool(*agent, "available")) {
        printOut(trf(kUpToDate, current));
        return {};
      }
      printOut(trf(kNewVersion, printable(jsonStr(*agent, "latest")), current));
    }
  }
  // The release directory may be replaced at run time like every outside
  // endpoint.
  if (auto loaded = endpoints::Load(); !loaded) return loaded;
  PrivateDir dir;
  if (dir.path().empty()) return Fail(PathError("mkdtemp", "quorlan-upgrade", errno));
  const std::string script = dir.path() + "/install.sh";
  const std::string scriptURL = endpoints::ServerReleaseBase() + "/install.sh";
  int got = -1;
  if (onSearchPath("curl")) {
    got = runAttached({"curl", "-fsSL", "--retry", "3", "--connect-timeout", "20", "-o", script, scriptURL},
                      "", true);
  } else if (onSearchPath("wget")) {
    got = runAttached({"wget", "-q", "-T", "20", "-O", script, scriptURL}, "", true);
  } else {
    return Fail(Error(tr(kNeedDownloader)));
  }
  if (auto downloaded = statusResult(got, "download"); !downloaded) {
    return Fail(Error(trf(kDownloadFailed, downloaded.error().what())));
  }
  // The script downloads the rest of the release from the same directory.
  ::setenv("QUORLAN_RELEASE_BASE", endpoints::ServerReleaseBase().c_str(), 1);
  return statusResult(runAttached({"sh", "-s"}, script), "install.sh");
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
