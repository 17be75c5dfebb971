// Steps taken by another, unprivileged account of the machine ("nobody"), in
// a shared world-writable directory like /tmp. Needs root.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace quorlan::testing {

struct Account {
  uid_t uid;
  gid_t gid;
};

inline Account Nobody() {
  if (const struct passwd* pw = ::getpwnam("nobody")) return {pw->pw_uid, pw->pw_gid};
  return {65534, 65534};
}

// Runs `step` in a forked child that has become `who`; true when the step
// returned true.
inline bool RunAs(Account who, const std::function<bool()>& step) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0) ::_exit(2);
    ::_exit(step() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Makes `<parent>/shared`, world-writable with the sticky bit like /tmp,
// and returns its path; `parent` is opened for traversal. The directory
// belongs to `owner`: the kernel's guard against following another user's
// links in sticky directories (fs.protected_symlinks) leaves alone links of
// the directory's owner, so a test sees what the code does itself, whatever
// that setting is on the machine.
inline std::string SharedStickyDir(const std::string& parent, Account owner) {
  const std::string dir = parent + "/shared";
  if (::chmod(parent.c_str(), 0711) != 0 || ::mkdir(dir.c_str(), 0700) != 0 ||
      ::chown(dir.c_str(), owner.uid, owner.gid) != 0 || ::chmod(dir.c_str(), 01777) != 0) {
    return "";
  }
  return dir;
}

}  // namespace quorlan::testing
