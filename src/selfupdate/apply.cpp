// Replacing the agent's own executable.

#include <unistd.h>

#include <climits>

#include "base/process.h"
#include "base/text.h"
#include "logx/log.h"
#include "selfupdate/fetch.h"
#include "selfupdate/files.h"
#include "selfupdate/selfupdate.h"

namespace quorlan::selfupdate {

using namespace std::chrono_literals;

Result<std::string> Apply(const ContextPtr& ctx) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return Fail(PathError("readlink", "/proc/self/exe", errno));
  return ApplyTo(ctx, std::string(buf, static_cast<size_t>(n)));
}

Result<std::string> ApplyTo(const ContextPtr& ctx, const std::string& exePath) {
  const std::string side = exePath + ".new";
  auto file = detail::OutFile::Create(side, 0755);
  if (!file) return Fail(file.error());
  auto got = detail::Get(ctx, detail::ReleaseURL(AgentFileName()), kFileMax,
                         [&](std::string_view chunk) { return file->Write(chunk); });
  if (!got) return Fail(got.error());
  if (got->status != 200) return Fail("download update: http {}", got->status);
  if (auto ok = file->Close(); !ok) return Fail(ok.error());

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
