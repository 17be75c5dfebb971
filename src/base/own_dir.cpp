/*
 * Opens directories and files under the ownership rules by walking descriptors from "/" one name
 * at a time. OpenOwnDir cleans the path into names and repeats walkOnce: each pass checks every
 * directory on the way with checkOnTheWay, opens the next name without following links (making it
 * with 0700 when asked), and on a trusted link rebuilds the path from the link's target plus the
 * remaining names so the next pass restarts from "/". The last directory must pass the stricter
 * CheckOwnDir. OpenBeneath and RemoveTreeAt then work relative to such a descriptor without
 * following links, and OpenOwnFile checks one file's type, owner and link count on the opened
 * descriptor.
 */
#include "base/own_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace quorlan {

namespace {

// OpenOwnDir runs passes 0 through kMaxLinks, so 17 passes follow at most 16 links before failing
// with ELOOP.
constexpr int kMaxLinks = 16;      // links followed while opening one path
// The entry handed to RemoveTreeAt has depth 0, so a directory found at depth 64 is refused.
constexpr int kMaxTreeDepth = 64;  // directories below one RemoveTreeAt

// Compares with the effective uid, the one whose files the daemon creates.
bool trustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// The names of an absolute path, "." dropped and ".." taken back (the path
// is cleaned only after every link before it was resolved).
std::vector<std::string> namesOf(std::string_view path) {
  // Example: "/a/./b/../c" gives {a, c}, and "/../x" gives {x} because ".." at the root has
  // nothing to take back; empty names from "//" are skipped, and looping while i <= size keeps the
  // last name.
  std::vector<std::string> names;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view name = path.substr(i, j - i);
    if (name == "..") {
      if (!names.empty()) names.pop_back();
    } else if (!name.empty() && name != ".") {
      names.emplace_back(name);
    }
    i = j + 1;
  }
  return names;
}

// Rebuilds the first `count` names as a path; with names {run, q}, count 1 gives "/run" and count
// 0 gives "/".
std::string joined(const std::vector<std::string>& names, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < names.size(); ++i) out += "/" + names[i];
  return out.empty() ? "/" : out;
}

Error notOurs(std::string_view what, const struct stat& st) {
  // Prints only the permission bits as four octal digits, for example 1777 for a sticky
  // world-writable directory.
  return Error(fmt::format("{}: not a directory only this user may change (owner {}, mode {:04o})", what, st.st_uid,
                           st.st_mode & 07777));
}

// A directory on the way: root's or ours, and nobody else may rename what
// is in it.
Result<void> checkOnTheWay(int fd, std::string_view what) {
  // fstat on the descriptor checks the directory actually opened, not a name someone could swap
  // afterwards.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", what, errno));
  // Group or other write is allowed only with the sticky bit, which stops others from renaming
  // entries they do not own.
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
  if (!S_ISDIR(st.st_mode) || !trustedOwner(st.st_uid) || othersWrite) return Fail(notOurs(what, st));
  return {};
}

// One pass from "/" over `names`. A link of a trusted owner ends the pass
// with the path it leads to in `relinked`.
Result<UniqueFd> walkOnce(const std::vector<std::string>& names, bool create, std::vector<std::string>& relinked) {
  UniqueFd cur(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) return Fail(PathError("open", "/", errno));
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string here = joined(names, i);
    // Each directory is checked before its child is opened, so "/" and every directory on the way
    // are checked; the final one gets CheckOwnDir at the end instead.
    if (auto ok = checkOnTheWay(cur.get(), here); !ok) return Fail(ok.error());
    const char* name = names[i].c_str();
    // With O_NOFOLLOW a link here makes openat fail with ELOOP or ENOTDIR, which the branch below
    // recognises.
    int fd = ::openat(cur.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST is accepted when the name appears concurrently; the second openat still refuses a
      // link.
      if (::mkdirat(cur.get(), name, 0700) != 0 && errno != EEXIST) {
        return Fail(PathError("mkdir", joined(names, i + 1), errno));
      }
      fd = ::openat(cur.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd >= 0) {
      cur.reset(fd);
      continue;
    }
    // errno is saved because fstatat below may overwrite it.
    const int err = errno;
    struct stat link{};
    if ((err == ELOOP || err == ENOTDIR) && ::fstatat(cur.get(), name, &link, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(link.st_mode)) {
      if (!trustedOwner(link.st_uid)) {
        return Fail("{}: a link of another user (owner {})", joined(names, i + 1), link.st_uid);
      }
      // The directory itself is never reached through a link: whoever put
      // one there chose what is written and served.
      if (i + 1 == names.size()) return Fail("{}: a link, not a directory", joined(names, i + 1));
      char target[PATH_MAX];
      ssize_t n = ::readlinkat(cur.get(), name, target, sizeof(target));
      // A result filling the whole buffer may be cut off, so it is refused; the target is not
      // NUL-terminated, hence the explicit length n.
      if (n <= 0 || static_cast<size_t>(n) >= sizeof(target)) return Fail(PathError("readlink", joined(names, i + 1), errno));
      // A relative target is resolved against the directory holding the link. Example: names {var,
      // run, q} with run -> "../srv" at i = 1 gives "/var/../srv/q", which namesOf cleans to {srv,
      // q}.
      std::string next = target[0] == '/' ? std::string(target, static_cast<size_t>(n))
                                          : joined(names, i) + "/" + std::string(target, static_cast<size_t>(n));
      for (size_t k = i + 1; k < names.size(); ++k) next += "/" + names[k];
      relinked = namesOf(next);
      return UniqueFd();
    }
    return Fail(PathError("open", joined(names, i + 1), err));
  }
  // The final directory must be the effective user's exactly (root's is refused) and unwritable by
  // others even when sticky.
  if (auto ok = CheckOwnDir(cur.get(), joined(names, names.size())); !ok) return Fail(ok.error());
  return cur;
}

}  // namespace

Result<UniqueFd> OpenOwnDir(const std::string& path, bool create) {
  if (path.empty() || path.front() != '/') return Fail("{}: not an absolute path", path);
  std::vector<std::string> names = namesOf(path);
  for (int links = 0; links <= kMaxLinks; ++links) {
    std::vector<std::string> relinked;
    auto opened = walkOnce(names, create, relinked);
    // An empty but successful descriptor means a link was met, so the loop restarts from "/" with
    // the rebuilt names.
    if (!opened || opened->valid()) return opened;
    names = std::move(relinked);
  }
  return Fail(PathError("open", path, ELOOP));
}

Result<void> CheckOwnDir(int fd, std::string_view what) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", what, errno));
  // Stricter than checkOnTheWay: root ownership and the sticky bit do not excuse anything here.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(notOurs(what, st));
  }
  return {};
}

Result<UniqueFd> OpenBeneath(int dirFd, std::string_view relative, int flags) {
  // "." or ".." anywhere is refused, empty names from "a//b" or a leading "/" are skipped, so
  // "/etc/x" still opens etc/x beneath dirFd.
  std::vector<std::string_view> names;
  size_t i = 0;
  while (i <= relative.size()) {
    size_t j = relative.find('/', i);
    if (j == std::string_view::npos) j = relative.size();
    std::string_view name = relative.substr(i, j - i);
    if (name == "." || name == "..") return Fail("{}: not a plain relative name", relative);
    if (!name.empty()) names.push_back(name);
    i = j + 1;
  }
  if (names.empty()) return Fail("{}: not a plain relative name", relative);
  UniqueFd cur;
  // dirFd is only read, never stored in cur, so the caller keeps ownership of it.
  int at = dirFd;
  for (size_t k = 0; k < names.size(); ++k) {
    const std::string name(names[k]);
    const bool last = k + 1 == names.size();
    // Intermediate names must be directories; the last uses the caller's flags, and O_NOFOLLOW
    // makes a link at either place fail.
    const int how = last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int fd = ::openat(at, name.c_str(), how);
    if (fd < 0) return Fail(PathError("open", relative, errno));
    cur.reset(fd);
    at = fd;
  }
  return cur;
}

namespace {

Result<void> removeTree(int dirFd, const std::string& name, int depth) {
  struct stat st{};
  // AT_SYMLINK_NOFOLLOW reports a link as a link, so the branch below never descends through one.
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(PathError("stat", name, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    if (depth >= kMaxTreeDepth) return Fail("remove {}: deeper than {} directories", name, kMaxTreeDepth);
    // O_NOFOLLOW also refuses a link put in place after the fstatat above.
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(PathError("open", name, errno));
    // On success the DIR takes over fd and closedir closes it; on failure the descriptor is still
    // ours to close.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return Fail(PathError("open", name, errno));
    }
    // All names are read before any removal so the directory is not changed while its stream is
    // still being read.
    std::vector<std::string> entries;
    while (const dirent* e = ::readdir(dir)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") entries.emplace_back(n);
    }
    // After the first failure the remaining entries are skipped, but the directory is still
    // closed.
    Result<void> result;
    for (const auto& entry : entries) {
      if (result) result = removeTree(::dirfd(dir), entry, depth + 1);
    }
    ::closedir(dir);
    if (!result) return result;
  }
  // ENOENT is accepted because the entry may already have been removed by someone else.
  if (::unlinkat(dirFd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    return Fail(PathError("remove", name, errno));
  }
  return {};
}

}  // namespace

Result<void> RemoveTreeAt(int dirFd, const std::string& name) { return removeTree(dirFd, name, 0); }

Result<UniqueFd> OpenOwnFile(const std::string& path) {
  // O_NONBLOCK: a planted FIFO must not hang the reader.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  // A hard link to another user's file has st_nlink 2, so only single-link regular files of the
  // effective user pass; checks run on the opened descriptor.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    return Fail("{}: not a regular file of this user with a single link", path);
  }
  return fd;
}

}  // namespace quorlan
