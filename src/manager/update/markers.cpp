// The once-per-boot markers of the router's background jobs.

#include "manager/update/markers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "logx/log.h"

namespace quorlan::manager {

bool OwnMarker(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1) return true;
  // rmdir for a planted directory; unlink removes a link, not its target.
  const int removed = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (removed == 0) {
    logx::Warnf("marker {}: not our own file (owner {}); removed and ignored", path, st.st_uid);
  } else {
    logx::Warnf("marker {}: not our own file (owner {}); ignored, cannot remove it: {}", path, st.st_uid,
                ErrnoText(errno));
  }
  return false;
}

}  // namespace quorlan::manager
