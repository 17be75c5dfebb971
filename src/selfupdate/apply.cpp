// Replacing the agent's own executable, and clearing what a download killed
// half-way left.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/process.h"
#include "base/text.h"
#include "logx/log.h"
#include "selfupdate/fetch.h"
#include "selfupdate/files.h"
#include "selfupdate/selfupdate.h"

namespace quorlan::selfupdate {

using namespace std::chrono_literals;

namespace {

// The agent's own executable, links resolved.
Result<std::string> ownExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return Fail(PathError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

// Removes `path` only when it is a regular file of this user: never a
// link, a directory or somebody else's file.
void removeOwnFile(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  if (::unlink(path.c_str()) == 0) logx::Infof("removed the partial download {}", path);
}

}  // namespace

Result<std::string> Apply(const ContextPtr& ctx, const Manifest& manifest) {
  auto exe = ownExecutable();
  if (!exe) return Fail(exe.error());
  return ApplyTo(ctx, *exe, manifest);
}

void RemovePartialDownloads(const std::string& corePath) {
  if (!corePath.empty()) {
    removeOwnFile(corePath + ".new");
    removeOwnFile(corePath + ".new.gz");
  }
  if (auto exe = ownExecutable()) removeOwnFile(*exe + ".new");
}

Result<std::string> ApplyTo(const ContextPtr& ctx, const std::string& exePath, const Manifest& manifest) {
  const std::string name = AgentFileName();
  auto entry = detail::Listed(manifest, name, kFileMax);
  if (!entry) return FailWrap(entry.error(), "download update");
  const std::string side = exePath + ".new";
  auto file = detail::OutFile::CreateFresh(side, 0755);
  if (!file) return Fail(file.error());
  auto got = detail::GetListed(ctx, detail::ReleaseURL(name), name, *entry,
                               [&](std::string_view chunk) { return file->Write(chunk); });
  if (!got) return Fail(got.error());
  if (got->status != 200) return Fail("download update: http {}", got->status);
  if (auto ok = file->Close(); !ok) return Fail(ok.error());

  // Run only now: the bytes are the ones the signed manifest lists.
  Command cmd;
  cmd.argv = {side, "version"};
  cmd.timeout = 15s;
  cmd.outputLimit = 4096;
  auto ran = DefaultRunner().Run(ctx, cmd);
  std::string version;
  if (!ran) return Fail("downloaded binary failed sanity check: {}", ran.error().what());
  if (!ran->Success()) return Fail("downloaded binary failed sanity check: {}", ran->StatusText());
  version = std::string(TrimSpace(ran->out));
  if (version.empty()) return Fail("downloaded binary failed sanity check: it printed no version");

  if (auto renamed = file->RenameOver(exePath); !renamed) return Fail(renamed.error());
  logx::Infof("self-update: installed version {}", version);
  return version;
}

}  // namespace quorlan::selfupdate
