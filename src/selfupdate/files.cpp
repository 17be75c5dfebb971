/*
 * OutFile owns one descriptor, opened without following a final symlink and given its mode with
 * fchmod so the umask has no effect. Its destructor closes the descriptor and unlinks the path
 * unless keep_ is set. The expected order is one of the Create functions, Write, Close, then
 * RenameOver or Keep. Moving hands the descriptor over and marks the source kept, so only one
 * object ever unlinks. MakeDirs, DirName and BaseName are path helpers for these steps.
 */
#include "selfupdate/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/random.h"

namespace quorlan::selfupdate::detail {

Result<OutFile> OutFile::Create(const std::string& path, unsigned mode, bool exclusive) {
  // Exclusive mode fails on any existing entry, a symlink included; otherwise an existing file is
  // truncated, while O_NOFOLLOW makes a final symlink fail.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  // open's mode is filtered by the umask, so the exact mode is set on the descriptor; on failure
  // the path is unlinked along with closing.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(PathError("chmod", path, err));
  }
  return OutFile(path, fd);
}

Result<OutFile> OutFile::CreateFresh(const std::string& path, unsigned mode) {
  // ENOENT means there is nothing to clear; unlink removes a symlink itself, never its target.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
  return Create(path, mode, true);
}

Result<OutFile> OutFile::CreateBeside(const std::string& dest, unsigned mode) {
  auto random = RandomHex(6);
  if (!random) return Fail(random.error());
  std::string dir = DirName(dest);
  // For dest "/a/b/core" this is "/a/b/.core.<random>.new", in the same directory so the later
  // rename stays on one filesystem.
  return Create(dir + "/." + BaseName(dest) + "." + *random + ".new", mode, true);
}

// The source's fd_ becomes -1 and keep_ true, so its destructor neither closes nor unlinks what
// now belongs to this object.
OutFile::OutFile(OutFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_), keep_(other.keep_) {
  other.fd_ = -1;
  other.keep_ = true;
}

OutFile::~OutFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!keep_ && !path_.empty()) ::unlink(path_.c_str());
}

Result<void> OutFile::Write(std::string_view data) {
  while (!data.empty()) {
    // write may accept fewer bytes than asked; the loop resumes after the accepted prefix and
    // retries on EINTR.
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("write", path_, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> OutFile::Close(bool sync) {
  // fd_ is cleared first so the destructor never closes it a second time; keep_ stays false, so a
  // failed Close still gets the file unlinked.
  int fd = fd_;
  fd_ = -1;
  if (sync && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(PathError("sync", path_, err));
  }
  if (::close(fd) != 0) return Fail(PathError("close", path_, errno));
  return {};
}

Result<void> OutFile::RenameOver(const std::string& dest) {
  if (::rename(path_.c_str(), dest.c_str()) != 0) return Fail(PathError("rename", dest, errno));
  // Set right after the rename, because path_ still holds the side name and the destructor must
  // not unlink it; a failed directory sync below leaves the rename in place and is not reported.
  keep_ = true;
  // The rename itself must survive a power cut before the caller relies on it.
  int dirFd = ::open(DirName(dest).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

Result<void> MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  std::filesystem::path built;
  // "/a/b" yields "/", "a", "b", so built is "/", then "/a", then "/a/b"; EEXIST lets existing
  // levels pass.
  for (const auto& part : p) {
    built /= part;
    if (::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST) return Fail(PathError("mkdir", built.string(), errno));
  }
  struct stat st{};
  // EEXIST is also returned for a non-directory, so the final stat confirms the result really is a
  // directory.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail("mkdir {}: not a directory", dir);
  return {};
}

// "a/b" gives "a", "b" gives ".", "/b" gives "/", and "a/" gives "a".
std::string DirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  // "a/b" gives "b"; "a/" gives an empty name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace quorlan::selfupdate::detail
