// File primitives of the state directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/random.h"
#include "store/store.h"

namespace quorlan::store {

namespace {

// Loops because write may take fewer bytes than given; an interrupted call is retried, and any
// other failure is reported with `path`.
Result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A leftover file may carry wider permission bits than wanted; never let a
// secret inherit them.
void narrowMode(int fd, unsigned mode) {
  struct stat st{};
  // Only permission bits are compared, and only bits beyond `mode` cause a change: an old 0644
  // file opened for 0600 gives 0644 & ~0600 = 044, so it is set to 0600, while a 0400 file is left
  // alone. A failing fstat or fchmod is not reported.
  if (fstat(fd, &st) == 0 && (st.st_mode & 0777 & ~mode) != 0) fchmod(fd, mode);
}

}  // namespace

// Reads to end of file in 64 KiB chunks with no size cap, retrying interrupted reads; errno is
// kept before close can change it.
Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<void> WriteFile(const std::string& path, std::string_view bytes, unsigned mode) {
  // The open mode only applies when the file is created; an existing file keeps its bits, which
  // narrowMode then trims. O_TRUNC writes in place, so a failed write leaves the file short.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  narrowMode(fd, mode);
  auto written = writeAll(fd, bytes, path);
  if (::close(fd) != 0 && written) return Fail(PathError("close", path, errno));
  return written;
}

Result<void> ReplaceFile(const std::string& path, std::string_view bytes, unsigned mode) {
  // A fresh, unguessable name created exclusively: nothing planted beside
  // the file is opened, and the rename replaces a planted link itself.
  std::string tmp;
  int fd = -1;
  // Up to three names are tried: only EEXIST leads to another, any other open failure stops at
  // once, and three collisions end with EEXIST.
  for (int tries = 0; fd < 0 && tries < 3; ++tries) {
    auto suffix = RandomHex(8);
    if (!suffix) return Fail(suffix.error());
    tmp = path + "." + *suffix + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return Fail(PathError("open", tmp, errno));
  }
  if (fd < 0) return Fail(PathError("open", tmp, EEXIST));
  Result<void> result = writeAll(fd, bytes, tmp);
  if (::close(fd) != 0 && result) result = Fail(PathError("close", tmp, errno));
  if (result && ::rename(tmp.c_str(), path.c_str()) != 0) {
    result = Fail(Error(fmt::format("rename {} {}: {}", tmp, path, ErrnoText(errno))));
  }
  // Any failure, a failed rename included, removes the temporary file; after a successful rename
  // it no longer exists under that name.
  if (!result) ::unlink(tmp.c_str());
  return result;
}

Result<std::string> ReadOwnFileHead(const std::string& path, size_t limit) {
  // O_NONBLOCK: a planted FIFO must not hang the reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  struct stat st{};
  // The checks run on the opened descriptor, so they hold for the file actually read even if the
  // path is changed after open.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return Fail(Error(fmt::format("open {}: not a regular file of this user", path)));
  }
  // Sized to `limit` up front and cut to what was read: a 100-byte file read with limit 4096
  // returns 100 bytes, a larger file its first 4096.
  std::string data(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd, data.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return data;
}

Result<void> MkdirAll(const std::string& path, unsigned mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  size_t slash = path.find_last_of('/');
  // Parents are made first, down from the longest existing prefix; a slash at index 0 ends the
  // recursion at the root. EEXIST is accepted in case another caller made the directory in
  // between.
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MkdirAll(path.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(PathError("mkdir", path, errno));
  return {};
}

Result<void> writeFileAtomic(const std::string& dir, const std::string& name, std::string_view bytes, unsigned mode) {
  const std::string tmp = dir + "/" + name + ".tmp";
  const std::string final = dir + "/" + name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", tmp, errno));
  narrowMode(fd, mode);
  Result<void> result = writeAll(fd, bytes, tmp);
  // The data is flushed before the rename so the final name does not come to point at contents
  // held only in memory.
  if (result && ::fsync(fd) != 0) result = Fail(PathError("sync", tmp, errno));
  if (::close(fd) != 0 && result) result = Fail(PathError("close", tmp, errno));
  if (result && ::rename(tmp.c_str(), final.c_str()) != 0) {
    result = Fail(Error(fmt::format("rename {} {}: {}", tmp, final, ErrnoText(errno))));
  }
  if (!result) {
    ::unlink(tmp.c_str());
    return result;
  }
  // The rename is durable only once the directory entry is flushed too.
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

}  // namespace quorlan::store
