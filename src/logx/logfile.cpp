#include "logx/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace quorlan::logx {

int OpenLogFile(const std::string& path) {
  // O_NONBLOCK: opening a planted FIFO fails at once instead of waiting for
  // a reader; it is cleared again for the regular file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat st{};
  // A hard link passes O_NOFOLLOW: the link count gives it away.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
      ::fcntl(fd, F_SETFL, O_APPEND) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void RotateLogFile(const std::string& path, int fd) {
  // rename replaces a link at the ".old" path itself, never its target.
  if (std::rename(path.c_str(), (path + ".old").c_str()) != 0) (void)::ftruncate(fd, 0);
}

}  // namespace quorlan::logx
